// Command lines of the bench programs: "--name VALUE" (or "--name=VALUE")
// options, switches, --help, and a clear refusal of anything else. A bench
// run with a mistyped flag must say so rather than measure the wrong thing
// (or read "--help" as a count and run for minutes).
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace callvane::bench {

struct Option {
  std::string name;  // without the leading dashes
  std::string help;  // one line; the default is shown after it
  // Exactly one of these is set: a text, a whole number of at least `min`, a
  // decimal number greater than zero, or a switch.
  std::string* text = nullptr;
  long* number = nullptr;
  bool* flag = nullptr;
  double* decimal = nullptr;
  long min = 1;
};

inline void printUsage(std::FILE* out, std::string_view program, std::string_view about,
                       const std::vector<Option>& options) {
  std::fprintf(out, "usage: %.*s", static_cast<int>(program.size()), program.data());
  for (const Option& o : options) {
    std::fprintf(out, " [--%s%s]", o.name.c_str(), o.flag ? "" : " VALUE");
  }
  std::fprintf(out, " [--help]\n\n%.*s\n\n", static_cast<int>(about.size()), about.data());
  for (const Option& o : options) {
    std::string shown = o.text ? *o.text : o.number ? std::to_string(*o.number) : "";
    if (o.decimal) {
      char text[32];
      std::snprintf(text, sizeof text, "%g", *o.decimal);
      shown = text;
    }
    std::fprintf(out, "  --%-16s %s%s%s%s\n", o.name.c_str(), o.help.c_str(), o.flag ? "" : " (default ",
                 o.flag ? "" : shown.c_str(), o.flag ? "" : ")");
  }
}

// Fills the options from argv. --help or -h prints the usage and exits 0;
// an unknown argument, a missing value, a number that is not a whole
// number of at least the option's minimum or a decimal not above zero
// prints what is wrong and the usage on standard error and exits 2.
inline void parseCommandLine(int argc, char** argv, std::string_view about, const std::vector<Option>& options) {
  const std::string_view program = argc > 0 ? argv[0] : "bench";
  auto refuse = [&](const std::string& why) {
    std::fprintf(stderr, "%.*s: %s\n\n", static_cast<int>(program.size()), program.data(), why.c_str());
    printUsage(stderr, program, about, options);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout, program, about, options);
      std::exit(0);
    }
    if (arg.substr(0, 2) != "--") refuse("unexpected argument '" + std::string(arg) + "'");
    std::string_view name = arg.substr(2);
    std::string_view value;
    bool inlineValue = false;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    const Option* option = nullptr;
    for (const Option& o : options) {
      if (o.name == name) option = &o;
    }
    if (!option) refuse("unknown option '" + std::string(arg) + "'");
    if (option->flag) {
      if (inlineValue) refuse("--" + option->name + " takes no value");
      *option->flag = true;
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) refuse("--" + option->name + " needs a value");
      value = argv[++i];
    }
    if (option->text) {
      *option->text = std::string(value);
      continue;
    }
    if (option->decimal) {
      // strtod rather than from_chars: the latter's floating-point form is
      // missing from older standard libraries.
      const std::string copy(value);
      char* end = nullptr;
      const double number = std::strtod(copy.c_str(), &end);
      if (copy.empty() || end != copy.c_str() + copy.size() || !(number > 0)) {
        refuse("--" + option->name + " wants a number greater than 0, not '" + copy + "'");
      }
      *option->decimal = number;
      continue;
    }
    long number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size() || number < option->min) {
      refuse("--" + option->name + " wants a whole number of at least " + std::to_string(option->min) + ", not '" +
             std::string(value) + "'");
    }
    *option->number = number;
  }
}

}  // namespace callvane::bench
