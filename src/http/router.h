// Router: the HTTP server's route table, tried in order; the first route
// that matches the request's path handles it, whatever the method.
//
// A pattern is literal text with "{name}" parts; a "{name}" part matches
// one non-empty path segment (no "/"), whose percent-decoded text becomes
// the path variable `name`. An Exact route matches the whole path, a Prefix
// route any path that begins with what the pattern matches.
//
// Routes are added at set-up, before the server starts; afterwards the table
// is only read, from any number of I/O threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"

namespace callvane::http {

enum class Match { Exact, Prefix };

// Where a handler runs. Inline handlers run on the I/O thread that read the
// request and must not wait on anything slow; Blocking ones (downloads,
// commands that wait for the PBX) run on the server's worker threads.
enum class Runs { Inline, Blocking };

using Handler = std::function<void(Request&, const Reply&)>;

struct Route {
  std::string pattern;
  Match match;
  Runs runs;
  Handler handler;
};

class Router {
 public:
  void add(std::string pattern, Match match, Runs runs, Handler handler);

  // The route for `path` (not decoded), with its path variables; nullptr
  // when none matches.
  const Route* find(std::string_view path, std::vector<std::pair<std::string, std::string>>& vars) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// Whether `path` matches `pattern`; fills `vars` on a match.
bool matchPattern(std::string_view pattern, Match match, std::string_view path,
                  std::vector<std::pair<std::string, std::string>>& vars);

}  // namespace callvane::http
