// libFuzzer target: the AMI parser on arbitrary bytes. Beyond not crashing,
// the first byte chooses where the stream is cut in two, and the items read
// must not depend on that cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ami/ami_parser.h"

namespace {

struct Item {
  callvane::AmiParser::Result kind;
  std::string greeting;
  callvane::StringMap message;
  bool operator==(const Item&) const = default;
};

void drain(callvane::AmiParser& parser, std::vector<Item>& items) {
  while (true) {
    const auto kind = parser.next();
    if (kind == callvane::AmiParser::Result::NeedMore) return;
    Item item{kind, {}, {}};
    if (kind == callvane::AmiParser::Result::Greeting) item.greeting = parser.greeting();
    if (kind == callvane::AmiParser::Result::Message) item.message = parser.takeMessage().toMap();
    items.push_back(std::move(item));
    if (kind == callvane::AmiParser::Result::Error) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  callvane::AmiParser whole;
  std::vector<Item> once;
  whole.feed(bytes);
  drain(whole, once);

  callvane::AmiParser split;
  std::vector<Item> twice;
  split.feed(bytes.substr(0, std::min(cut, bytes.size())));
  drain(split, twice);
  split.feed(bytes.substr(std::min(cut, bytes.size())));
  drain(split, twice);

  // An error may be seen earlier or later depending on the cut; up to it the
  // items agree.
  const bool errored = !once.empty() && once.back().kind == callvane::AmiParser::Result::Error;
  const bool splitErrored = !twice.empty() && twice.back().kind == callvane::AmiParser::Result::Error;
  if (!errored && !splitErrored && once != twice) std::abort();
  return 0;
}
