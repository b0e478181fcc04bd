// A JetStream stream as callvane uses it: made sure of at start through the
// server's API request subjects ($JS.API.STREAM.INFO / CREATE) and fed with
// messages published as requests, each acknowledged by the stream.
#pragma once

#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "queue/queue.h"

namespace callvane::queue {

// The JetStream error code of a stream that does not exist.
inline constexpr int kStreamNotFound = 10059;
inline constexpr std::string_view kMsgIdHeader = "Nats-Msg-Id";

struct StreamConfig {
  std::string name;
  std::vector<std::string> subjects;
  int replicas = 1;
  // A repeat of a message id within this window is stored once.
  std::chrono::nanoseconds duplicateWindow = std::chrono::hours(1);
};

struct StreamInfo {
  StreamConfig config;
  std::string configJson;  // the configuration as the server reports it
  std::uint64_t messages = 0, firstSeq = 0, lastSeq = 0;
};

// A failed API request: the server's description, with its error code in
// `apiCode` (0 when the failure was not the server's answer: a time-out,
// no responders, a reply that does not decode).
struct ApiError {
  Error err;
  int apiCode = 0;
};

template <class T>
struct ApiResult {
  std::optional<T> value;
  ApiError error;
  explicit operator bool() const { return value.has_value(); }
};

// The configuration sent to create a stream: file storage, limits
// retention, every limit written out (unlimited, discard old).
std::string streamConfigJson(const StreamConfig& config);

ApiResult<StreamInfo> streamInfo(Queue& mq, std::string_view name, std::chrono::nanoseconds timeout);
ApiResult<StreamInfo> createStream(Queue& mq, const StreamConfig& config, std::chrono::nanoseconds timeout);

// The stream's answer to a published message.
struct PubAck {
  std::string stream;
  std::uint64_t seq = 0;
  bool duplicate = false;
};
// An {"error":...} answer or one that does not decode fails.
ApiResult<PubAck> parsePubAck(std::string_view json);

// The value of `name` in a header block (first occurrence), empty when absent.
std::string headerValue(std::string_view block, std::string_view name);

}  // namespace callvane::queue
