// CommandInterface: how the HTTP server reaches the CRM commands.
//
// The command API implements it; the HTTP module only sees this header, so
// it does not link against the commands. Invoke may be called from any
// number of HTTP request threads at once.
#pragma once

#include <string>
#include <string_view>

namespace callvane::api {

class CommandInterface {
 public:
  virtual ~CommandInterface() = default;

  // Runs `command` (a subject such as "provider.v1.cmd.calls.hangup") with
  // `payload` as the request body and returns the reply bytes. An unknown
  // command yields the failure reply "Error: command not found".
  virtual std::string Invoke(std::string_view command, std::string_view payload) = 0;
};

}  // namespace callvane::api
