// The push parser for what a NATS server sends after the handshake.
//
// It is fed the bytes read from the socket, chunk by chunk, and recognises
// +OK, -ERR, MSG and HMSG with their payloads, PING, PONG and INFO, calling the handler
// for each complete line. It does no I/O and keeps no reference into a chunk
// after parse() returns: a line or payload split across chunks is carried in
// its own buffers (reused, so steady traffic allocates nothing here).
//
// Arguments and payloads that lie inside one chunk are handed to the handler
// as views into that chunk, valid only during the call. One parser belongs to
// one reader thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace callvane::nats {

class ParserHandler {
 public:
  virtual ~ParserHandler() = default;
  // `hasReply` tells an absent reply from an empty one.
  virtual void onMsg(std::string_view subject, std::string_view reply, bool hasReply, std::uint64_t sid,
                     std::string_view payload) = 0;
  // A message with a header block (HMSG): `headers` is the block as sent,
  // from "NATS/1.0" through its empty line; `payload` follows it. A handler
  // that has no use for headers gets the payload through onMsg.
  virtual void onHMsg(std::string_view subject, std::string_view reply, bool hasReply, std::uint64_t sid,
                      std::string_view headers, std::string_view payload) {
    (void)headers;
    onMsg(subject, reply, hasReply, sid, payload);
  }
  virtual void onPing() = 0;
  virtual void onPong() = 0;
  virtual void onInfo(std::string_view json) = 0;
  virtual void onErr(std::string_view text) = 0;
};

class Parser {
 public:
  // Limits: a hostile or broken server must not make us allocate without
  // bound. The payload limit follows the server's announced max_payload.
  static constexpr std::size_t kDefaultMaxPayload = 64 * 1024 * 1024;  // nats-server's own ceiling
  static constexpr std::size_t kMaxControlLine = 1024 * 1024;          // INFO of a large cluster fits easily

  explicit Parser(ParserHandler& handler, std::size_t maxPayload = kDefaultMaxPayload)
      : handler_(handler), maxPayload_(maxPayload) {
    argBuf_.reserve(kScratch);
  }

  // Advances over `chunk`. An error ("nats: Parse Error [state]: '...'",
  // "nats: processMsgArgs ...", or a limit) leaves the parser unusable: the
  // connection is torn down and the next link starts a new parser.
  Error parse(std::string_view chunk);

  void setMaxPayload(std::size_t limit) { maxPayload_ = limit; }

  // State numbers, shown in parse errors.
  enum State : int {
    stStart = 0,
    stPlus,
    stPlusO,
    stPlusOk,
    stMinus,
    stMinusE,
    stMinusEr,
    stMinusErr,
    stMinusErrSpace,
    stErrArg,
    stM,
    stMs,
    stMsg,
    stMsgSpace,
    stMsgArg,
    stMsgPayload,
    stMsgEnd,
    stP,
    stPi,
    stPin,
    stPing,
    stPo,
    stPon,
    stPong,
    stI,
    stIn,
    stInf,
    stInfo,
    stInfoSpace,
    stInfoArg,
    stH,  // HMSG: after the H, the rest is read by the MSG states
  };
  State state() const { return state_; }

 private:
  static constexpr std::size_t kScratch = 1024;

  struct MsgArg {
    std::string_view subject;
    std::string_view reply;
    bool hasReply = false;
    std::uint64_t sid = 0;
    std::size_t size = 0;     // whole payload, header block included
    std::size_t headers = 0;  // HMSG: the header block's share of size
  };

  Error processMsgArgs(std::string_view arg);
  Error processHMsgArgs(std::string_view arg, const std::string_view* tokens, std::size_t count);
  void deliver(std::string_view payload);
  Error argByte(char b);
  void resetArgs();

  ParserHandler& handler_;
  std::size_t maxPayload_;
  State state_ = stStart;
  std::size_t as_ = 0;    // where the current argument or payload starts in the chunk
  std::size_t drop_ = 0;  // 1 when the argument's last byte so far is a CR
  MsgArg ma_;
  bool hmsg_ = false;  // the message being read is an HMSG
  bool hasArgBuf_ = false;  // argument carried over a chunk boundary
  std::string argBuf_;
  bool hasMsgBuf_ = false;  // payload carried over a chunk boundary
  std::string msgBuf_;
};

}  // namespace callvane::nats
