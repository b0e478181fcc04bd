/*
 * Splits the byte stream from a NATS server into protocol operations and calls the handler for
 * each complete one. Input may be cut at any byte, so a state machine remembers its place between
 * calls. Arguments and payloads that lie whole in one chunk are passed on as views into it; those
 * that cross a cut are collected in two buffers. An MSG or HMSG line first sets the subject, sid
 * and sizes, and the payload is then taken by length, not by scanning. Handlers get views that may
 * be overwritten once they return, so they must copy what they keep.
 */
#include "nats/parser.h"

#include <string>

#include "nats/errors.h"

namespace callvane::nats {
namespace {

char upper(char b) { return (b >= 'a' && b <= 'z') ? static_cast<char>(b - 'a' + 'A') : b; }
bool isBlank(char b) { return b == ' ' || b == '\t'; }

// Decimal digits only; anything else, or nothing, gives -1.
std::int64_t parseInt64(std::string_view d) {
  // The cap also refuses longer numbers that are only padded with leading zeros.
  if (d.empty() || d.size() > 18) return -1;  // 18 digits cannot overflow
  std::int64_t n = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// Must run after deliver, since the subject and reply may be views into argBuf_.
void Parser::resetArgs() {
  hasArgBuf_ = false;
  argBuf_.clear();
  hasMsgBuf_ = false;
  msgBuf_.clear();
}

// A byte inside an argument. Only a CR right before the LF ends the argument
// early; a CR followed by anything else belongs to it. The same rule holds
// whether the argument lies in one chunk or is carried in argBuf_, so the
// result never depends on where the stream was cut.
Error Parser::argByte(char b) {
  // Remembers whether the latest byte was a CR, even across chunks, so that the LF can cut it off.
  drop_ = b == '\r' ? 1 : 0;
  if (!hasArgBuf_) return {};
  // Bounds memory when a server sends an argument and no LF.
  if (argBuf_.size() >= kMaxControlLine) return error(Err::MaxControlLine);
  argBuf_.push_back(b);
  return {};
}

Error Parser::processMsgArgs(std::string_view arg) {
  // MSG: subject sid [reply] size; HMSG: subject sid [reply] header-size size.
  const std::size_t most = hmsg_ ? 5 : 4;
  std::string_view tokens[5];
  std::size_t count = 0;
  std::size_t i = 0;
  // CR is a separator too, because only a CR directly before the LF has been cut off by now.
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < arg.size()) {
    while (i < arg.size() && sep(arg[i])) ++i;
    if (i == arg.size()) break;
    std::size_t start = i;
    while (i < arg.size() && !sep(arg[i])) ++i;
    // One token too many sets a count that no case accepts, without writing past the array. For
    // MSG, "foo 1 bar 5 9" ends with count 5 and is refused.
    if (count == most) {
      count = most + 1;
      break;
    }
    tokens[count++] = arg.substr(start, i - start);
  }
  if (hmsg_) return processHMsgArgs(arg, tokens, count);
  std::string_view sizeToken;
  switch (count) {
    case 3:
      ma_.subject = tokens[0];
      ma_.reply = {};
      ma_.hasReply = false;
      sizeToken = tokens[2];
      break;
    case 4:
      ma_.subject = tokens[0];
      ma_.reply = tokens[2];
      ma_.hasReply = true;
      sizeToken = tokens[3];
      break;
    default:
      return protocolError("processMsgArgs Parse Error: '" + std::string(arg) + "'");
  }
  const std::int64_t sid = parseInt64(tokens[1]);
  if (sid < 0) return protocolError("processMsgArgs Bad or Missing Sid: '" + std::string(arg) + "'");
  const std::int64_t size = parseInt64(sizeToken);
  if (size < 0) return protocolError("processMsgArgs Bad or Missing Size: '" + std::string(arg) + "'");
  // Checked before the size is used to skip ahead or to reserve memory. A payload of exactly
  // maxPayload_ bytes is accepted.
  if (static_cast<std::uint64_t>(size) > maxPayload_) return error(Err::MaxPayload);
  ma_.sid = static_cast<std::uint64_t>(sid);
  ma_.size = static_cast<std::size_t>(size);
  return {};
}

Error Parser::processHMsgArgs(std::string_view arg, const std::string_view* tokens, std::size_t count) {
  std::string_view headerToken, sizeToken;
  switch (count) {
    case 4:
      ma_.subject = tokens[0];
      ma_.reply = {};
      ma_.hasReply = false;
      headerToken = tokens[2];
      sizeToken = tokens[3];
      break;
    case 5:
      ma_.subject = tokens[0];
      ma_.reply = tokens[2];
      ma_.hasReply = true;
      headerToken = tokens[3];
      sizeToken = tokens[4];
      break;
    default:
      return protocolError("processHeaderMsgArgs Parse Error: '" + std::string(arg) + "'");
  }
  const std::int64_t sid = parseInt64(tokens[1]);
  if (sid < 0) return protocolError("processHeaderMsgArgs Bad or Missing Sid: '" + std::string(arg) + "'");
  const std::int64_t headers = parseInt64(headerToken);
  const std::int64_t size = parseInt64(sizeToken);
  // The last number is the total, with the header block included: "foo 1 12 17" means 12 header
  // bytes and 5 payload bytes. Refusing headers > size keeps the split in deliver within the
  // payload.
  if (headers < 0 || size < 0 || headers > size) {
    return protocolError("processHeaderMsgArgs Bad or Missing Size: '" + std::string(arg) + "'");
  }
  if (static_cast<std::uint64_t>(size) > maxPayload_) return error(Err::MaxPayload);
  ma_.sid = static_cast<std::uint64_t>(sid);
  ma_.size = static_cast<std::size_t>(size);
  ma_.headers = static_cast<std::size_t>(headers);
  return {};
}

// The argument must be exactly ma_.size bytes, as both callers ensure; for HMSG the header block
// is its front part.
void Parser::deliver(std::string_view payload) {
  if (hmsg_) {
    handler_.onHMsg(ma_.subject, ma_.reply, ma_.hasReply, ma_.sid, payload.substr(0, ma_.headers),
                    payload.substr(ma_.headers));
  } else {
    handler_.onMsg(ma_.subject, ma_.reply, ma_.hasReply, ma_.sid, payload);
  }
}

// An error return leaves the state and buffers as they are, so the next call would go on from the
// middle of the failed operation.
Error Parser::parse(std::string_view buf) {
  std::size_t i = 0;
  // The argument that ends at the LF at index i.
  auto argument = [&]() -> std::string_view {
    // The carried copy already includes the trailing CR, so it is cut here as it would be from the
    // chunk.
    if (hasArgBuf_) return std::string_view(argBuf_).substr(0, argBuf_.size() - drop_);
    return buf.substr(as_, i - drop_ - as_);
  };
  for (; i < buf.size(); ++i) {
    const char b = buf[i];
    switch (state_) {
      case stStart:
        switch (upper(b)) {
          case '+':
            state_ = stPlus;
            break;
          case '-':
            state_ = stMinus;
            break;
          case 'I':
            state_ = stI;
            break;
          case 'M':
            // MSG and HMSG share the states from stM on, and this flag alone tells them apart; it
            // must be cleared here after an earlier HMSG.
            hmsg_ = false;
            state_ = stM;
            break;
          case 'H':
            state_ = stH;
            break;
          case 'P':
            state_ = stP;
            break;
          default:
            goto parseErr;
        }
        break;
      case stPlus:
        if (upper(b) != 'O') goto parseErr;
        state_ = stPlusO;
        break;
      case stPlusO:
        if (upper(b) != 'K') goto parseErr;
        state_ = stPlusOk;
        break;
      case stPlusOk:
        // Whatever stands between "+OK" and the LF is ignored, as it is for PING and PONG.
        if (b == '\n') {
          drop_ = 0;
          state_ = stStart;
        }
        break;
      case stMinus:
        if (upper(b) != 'E') goto parseErr;
        state_ = stMinusE;
        break;
      case stMinusE:
        if (upper(b) != 'R') goto parseErr;
        state_ = stMinusEr;
        break;
      case stMinusEr:
        if (upper(b) != 'R') goto parseErr;
        state_ = stMinusErr;
        break;
      case stMinusErr:
        if (!isBlank(b)) goto parseErr;
        state_ = stMinusErrSpace;
        break;
      case stMinusErrSpace:
        if (!isBlank(b)) {
          // Marks the argument's first byte. This index is good only in the current chunk; at a
          // cut the bytes move to argBuf_.
          as_ = i;
          state_ = stErrArg;
        }
        break;
      case stErrArg:
      case stInfoArg:
        if (b == '\n') {
          const std::string_view arg = argument();
          if (state_ == stErrArg) {
            handler_.onErr(arg);
          } else {
            handler_.onInfo(arg);
          }
          // The handler has returned, so the buffer can go at once, unlike after a message line.
          hasArgBuf_ = false;
          argBuf_.clear();
          drop_ = 0;
          as_ = i + 1;
          state_ = stStart;
        } else {
          if (Error e = argByte(b)) return e;
        }
        break;
      case stH:
        if (upper(b) != 'M') goto parseErr;
        hmsg_ = true;
        state_ = stM;
        break;
      case stM:
        if (upper(b) != 'S') goto parseErr;
        state_ = stMs;
        break;
      case stMs:
        if (upper(b) != 'G') goto parseErr;
        state_ = stMsg;
        break;
      case stMsg:
        if (!isBlank(b)) goto parseErr;
        state_ = stMsgSpace;
        break;
      case stMsgSpace:
        if (!isBlank(b)) {
          as_ = i;
          state_ = stMsgArg;
        }
        break;
      case stMsgArg:
        if (b == '\n') {
          // In "MSG foo 1 5\r\nhello\r\n" the argument starts at 4 and the LF is at 12, so the
          // view is "foo 1 5". The payload starts at 13, and the skip below leads to the CR at 18,
          // where it is delivered.
          if (Error e = processMsgArgs(argument())) return e;
          // argBuf_ is not cleared here: if the line was carried over, the subject and reply point
          // into it until delivery.
          drop_ = 0;
          as_ = i + 1;
          state_ = stMsgPayload;
          // Skip over the payload instead of scanning it; the loop's ++i
          // lands on the byte after it (normally CR), or past the chunk.
          i = as_ + ma_.size - 1;
        } else {
          if (Error e = argByte(b)) return e;
        }
        break;
      case stMsgPayload:
        if (hasMsgBuf_) {
          // Delivery waits for the byte after the payload, which is used up here. If the chunk
          // ended right after the payload, the next chunk's first byte sets it off.
          if (msgBuf_.size() >= ma_.size) {
            deliver(msgBuf_);
            resetArgs();
            state_ = stMsgEnd;
          } else {
            std::size_t toCopy = ma_.size - msgBuf_.size();
            const std::size_t avail = buf.size() - i;
            if (avail < toCopy) toCopy = avail;
            msgBuf_.append(buf.data() + i, toCopy);
            // The loop's ++i then lands just after the copied bytes. At least one byte is copied,
            // as both the rest of the chunk and the missing part are non-empty.
            i += toCopy - 1;
          }
        } else if (i - as_ >= ma_.size) {
          deliver(buf.substr(as_, ma_.size));
          resetArgs();
          state_ = stMsgEnd;
        }
        break;
      case stMsgEnd:
        // Bytes before the LF are passed over, so the next operation starts on a fresh line.
        if (b == '\n') {
          drop_ = 0;
          as_ = i + 1;
          state_ = stStart;
        }
        break;
      case stP:
        switch (upper(b)) {
          case 'I':
            state_ = stPi;
            break;
          case 'O':
            state_ = stPo;
            break;
          default:
            goto parseErr;
        }
        break;
      case stPi:
        if (upper(b) != 'N') goto parseErr;
        state_ = stPin;
        break;
      case stPin:
        if (upper(b) != 'G') goto parseErr;
        state_ = stPing;
        break;
      case stPing:
        if (b == '\n') {
          handler_.onPing();
          drop_ = 0;
          state_ = stStart;
        }
        break;
      case stPo:
        if (upper(b) != 'N') goto parseErr;
        state_ = stPon;
        break;
      case stPon:
        if (upper(b) != 'G') goto parseErr;
        state_ = stPong;
        break;
      case stPong:
        if (b == '\n') {
          handler_.onPong();
          drop_ = 0;
          state_ = stStart;
        }
        break;
      case stI:
        if (upper(b) != 'N') goto parseErr;
        state_ = stIn;
        break;
      case stIn:
        if (upper(b) != 'F') goto parseErr;
        state_ = stInf;
        break;
      case stInf:
        if (upper(b) != 'O') goto parseErr;
        state_ = stInfo;
        break;
      case stInfo:
        if (!isBlank(b)) goto parseErr;
        state_ = stInfoSpace;
        break;
      case stInfoSpace:
        if (!isBlank(b)) {
          as_ = i;
          state_ = stInfoArg;
        }
        break;
    }
  }

  // End of the chunk: carry a partial argument or payload over.
  if ((state_ == stErrArg || state_ == stMsgArg || state_ == stInfoArg) && !hasArgBuf_) {
    // With no carried argument, as_ was set in this chunk, so the subtraction cannot wrap.
    if (buf.size() - as_ > kMaxControlLine) return error(Err::MaxControlLine);
    hasArgBuf_ = true;
    argBuf_.assign(buf.data() + as_, buf.size() - as_);
  }
  if (state_ == stMsgPayload && !hasMsgBuf_) {
    if (!hasArgBuf_) {
      // The MSG line lay in this chunk: keep subject and reply, which point
      // into it, in our own buffer.
      argBuf_.clear();
      // Joined without a gap: "foo" and "bar" become "foobar", and the reply starts at 3. The
      // views are taken after both appends, because an append may move the buffer.
      argBuf_.append(ma_.subject);
      argBuf_.append(ma_.reply);
      hasArgBuf_ = true;
      ma_.subject = std::string_view(argBuf_).substr(0, ma_.subject.size());
      ma_.reply = std::string_view(argBuf_).substr(ma_.subject.size());
    }
    hasMsgBuf_ = true;
    msgBuf_.clear();
    // Reserving the whole size avoids repeated growth as the later chunks arrive.
    if (msgBuf_.capacity() < ma_.size) msgBuf_.reserve(ma_.size);
    // as_ equals the chunk's size when the cut falls right after the message line; the buffer then
    // starts empty.
    if (as_ < buf.size()) msgBuf_.append(buf.data() + as_, buf.size() - as_);
  }
  return {};

parseErr:
  // Gives the state's number and the rest of the chunk from the refused byte on.
  return protocolError("Parse Error [" + std::to_string(static_cast<int>(state_)) + "]: '" +
                       std::string(buf.substr(i)) + "'");
}

}  // namespace callvane::nats
