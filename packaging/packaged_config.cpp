// callvane-packaged-config: prints the config.json the Debian package ships.
//
//   callvane-packaged-config STATE_DIR LOG_DIR > config.json
//
// It starts from the same defaults as `callvane --create-default-config`, so
// the two never drift apart, and changes only what a packaged service needs:
// its files under STATE_DIR and LOG_DIR, and no AMI secret. A secret shipped
// in a package is the same on every host; with an empty one the first login
// fails with the PBX's own message until the operator sets theirs.
// The output is indented, one key a line, for people editing it by hand.
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "service/config.h"

namespace {

// Indents compact JSON: a line per member and array element, two spaces per
// level, empty objects and arrays kept as {} and [].
std::string indent(std::string_view compact) {
  std::string out;
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: callvane-packaged-config STATE_DIR LOG_DIR\n";
    return 2;
  }
  const std::filesystem::path stateDir = argv[1];
  callvane::Config config = callvane::defaultConfig();
  config.ami.password.clear();
  config.database.path = (stateDir / "history.db").string();
  // The service empties this directory at every start: it must be its own.
  config.files = (stateDir / "files").string();
  config.logPath = argv[2];
  std::cout << indent(callvane::encodeConfig(config));
  return std::cout.good() ? 0 : 1;
}
