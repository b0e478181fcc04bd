/*
 * Asks a JetStream server to describe or create a stream, sending JSON requests through a Queue
 * and decoding the answers. streamInfo and createStream differ only in subject and body; both go
 * through infoRequest, which waits for the reply and hands it to decodeInfo. decodeInfo and
 * parsePubAck look for the server's error object before they read other fields, and report failure
 * through the result's ApiError. headerValue stands apart and searches header text the caller
 * already holds.
 */
#include "queue/jetstream.h"

#include <simdjson.h>

#include "common/json.h"

namespace callvane::queue {
namespace {

constexpr std::string_view kApiPrefix = "$JS.API.STREAM.";

ApiError fail(std::string text, int apiCode = 0) {
  return ApiError{Error(apiCode == 0 ? ErrorKind::Protocol : ErrorKind::Other, std::move(text)), apiCode};
}

// The {"error":{"code":..,"err_code":..,"description":..}} of an API answer.
std::optional<ApiError> apiError(simdjson::dom::object root) {
  simdjson::dom::object error;
  // An absent error, or one that is not an object, counts as no error.
  if (root["error"].get(error) != simdjson::SUCCESS) return std::nullopt;
  std::string_view description = "unknown error";
  std::int64_t code = 0, errCode = 0;
  if (error["description"].get(description) != simdjson::SUCCESS) description = "unknown error";
  if (error["code"].get(code) != simdjson::SUCCESS) code = 0;
  if (error["err_code"].get(errCode) != simdjson::SUCCESS) errCode = 0;
  // Both codes go into the text: description "stream not found" with code 404 and err_code 10059
  // reads "jetstream: stream not found (404/10059)". Only err_code becomes apiCode.
  ApiError out = fail("jetstream: " + std::string(description) + " (" + std::to_string(code) + "/" +
                          std::to_string(errCode) + ")",
                      static_cast<int>(errCode));
  // Replaces the kind chosen by fail, which would be Protocol for a server error that carries no
  // err_code.
  out.err.kind = errCode == kStreamNotFound ? ErrorKind::NotFound : ErrorKind::Other;
  return out;
}

ApiResult<StreamInfo> decodeInfo(std::string_view json) {
  ApiResult<StreamInfo> out;
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) {
    out.error = fail("jetstream: answer is not a JSON object");
    return out;
  }
  // Must precede the configuration check; otherwise an error answer would be reported as one
  // without a configuration and lose its code.
  if (auto error = apiError(root)) {
    out.error = *error;
    return out;
  }
  simdjson::dom::object config, state;
  if (root["config"].get(config) != simdjson::SUCCESS) {
    out.error = fail("jetstream: stream answer without a configuration");
    return out;
  }
  StreamInfo info;
  info.configJson = simdjson::minify(config);
  std::string_view name;
  // Copied, because the view points into memory owned by the local parser.
  if (config["name"].get(name) == simdjson::SUCCESS) info.config.name = std::string(name);
  simdjson::dom::array subjects;
  if (config["subjects"].get(subjects) == simdjson::SUCCESS) {
    for (simdjson::dom::element subject : subjects) {
      std::string_view text;
      if (subject.get(text) == simdjson::SUCCESS) info.config.subjects.emplace_back(text);
    }
  }
  std::int64_t number = 0;
  // A field that is missing or has another type leaves the StreamConfig default, such as 1
  // replica.
  if (config["num_replicas"].get(number) == simdjson::SUCCESS) info.config.replicas = static_cast<int>(number);
  if (config["duplicate_window"].get(number) == simdjson::SUCCESS) {
    info.config.duplicateWindow = std::chrono::nanoseconds(number);
  }
  if (root["state"].get(state) == simdjson::SUCCESS) {
    std::uint64_t n = 0;
    if (state["messages"].get(n) == simdjson::SUCCESS) info.messages = n;
    if (state["first_seq"].get(n) == simdjson::SUCCESS) info.firstSeq = n;
    if (state["last_seq"].get(n) == simdjson::SUCCESS) info.lastSeq = n;
  }
  out.value = std::move(info);
  return out;
}

ApiResult<StreamInfo> infoRequest(Queue& mq, const std::string& subject, std::string_view body,
                                  std::chrono::nanoseconds timeout) {
  auto answer = mq.Request(subject, body, timeout);
  if (!answer) {
    ApiResult<StreamInfo> out;
    // apiCode stays 0, which tells the caller that the failure did not come from a server answer.
    out.error.err = answer.error();
    return out;
  }
  return decodeInfo(*answer);
}

}  // namespace

std::string streamConfigJson(const StreamConfig& config) {
  JsonWriter w;
  w.beginObject().field("name", config.name).key("subjects").beginArray();
  for (const std::string& subject : config.subjects) w.string(subject);
  // duplicate_window is a count of nanoseconds, so the default of one hour goes out as
  // 3600000000000.
  w.endArray()
      .field("retention", "limits")
      .field("max_consumers", -1)
      .field("max_msgs", -1)
      .field("max_bytes", -1)
      .field("max_age", 0)
      .field("max_msgs_per_subject", -1)
      .field("max_msg_size", -1)
      .field("storage", "file")
      .field("discard", "old")
      .field("num_replicas", config.replicas)
      .key("duplicate_window")
      .number(config.duplicateWindow.count())
      .endObject();
  return w.take();
}

ApiResult<StreamInfo> streamInfo(Queue& mq, std::string_view name, std::chrono::nanoseconds timeout) {
  return infoRequest(mq, std::string(kApiPrefix) + "INFO." + std::string(name), "", timeout);
}

ApiResult<StreamInfo> createStream(Queue& mq, const StreamConfig& config, std::chrono::nanoseconds timeout) {
  return infoRequest(mq, std::string(kApiPrefix) + "CREATE." + config.name, streamConfigJson(config), timeout);
}

ApiResult<PubAck> parsePubAck(std::string_view json) {
  ApiResult<PubAck> out;
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) {
    out.error = fail("jetstream: acknowledgement is not a JSON object");
    return out;
  }
  if (auto error = apiError(root)) {
    out.error = *error;
    return out;
  }
  PubAck ack;
  std::string_view stream;
  if (root["stream"].get(stream) != simdjson::SUCCESS || root["seq"].get(ack.seq) != simdjson::SUCCESS) {
    out.error = fail("jetstream: acknowledgement without stream and sequence");
    return out;
  }
  ack.stream = std::string(stream);
  // The flag is optional in the answer; without it the message counts as newly stored.
  if (root["duplicate"].get(ack.duplicate) != simdjson::SUCCESS) ack.duplicate = false;
  out.value = std::move(ack);
  return out;
}

std::string headerValue(std::string_view block, std::string_view name) {
  // Starts at the first line end, so the version line is never matched. In
  // "NATS/1.0\r\nNats-Msg-Id: 7\r\n\r\n" the search moves from 8 to 10, the line ends at 24, its
  // colon is at offset 11 and the result is "7". Names compare case-sensitively, and a last line
  // without "\r\n" is ignored.
  std::size_t at = block.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const std::size_t end = block.find("\r\n", at);
    if (end == std::string_view::npos) break;
    const std::string_view line = block.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && line.substr(0, colon) == name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

}  // namespace callvane::queue
