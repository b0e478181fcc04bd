/*
 * Builds the reply envelopes as JSON strings; data is put in raw, so callers must pass one
 * complete encoded JSON value, or the whole reply is broken.
 */
#include "api/response.h"

#include "common/json.h"

namespace callvane::api {

namespace {
constexpr std::string_view kSuccess = "Success";
}

std::string wrapSuccess() { return R"({"result":"Success"})"; }

std::string wrapData(std::string_view data) {
  JsonWriter out;
  out.beginObject().field("result", kSuccess).key("data").raw(data).endObject();
  return out.take();
}

std::string wrapError(std::string_view text) {
  std::string result = "Error: ";
  result.append(text);
  JsonWriter out;
  out.beginObject().field("result", result).endObject();
  return out.take();
}

std::string wrapPiece(std::int64_t no, std::int64_t total, std::string_view data) {
  JsonWriter out;
  out.beginObject().field("result", kSuccess);
  // Zero means not set: with no 1 and total 0, the reply has "no" but lacks "total".
  if (no != 0) out.field("no", no);
  if (total != 0) out.field("total", total);
  out.key("data").raw(data).endObject();
  return out.take();
}

}  // namespace callvane::api
