/*
 * Picks the handler for a path by trying the routes in the order they were added. Each attempt
 * walks pattern and path side by side, alternating literal runs with variable segments, and
 * collects the decoded variables on the way.
 */
#include "http/router.h"

#include "http/form.h"

namespace callvane::http {

// For "/calls/{id}/file" and "/calls/42/file", the literal "/calls/" moves both positions to 7,
// the variable takes "42" (p = 11, s = 9), and "/file" brings s to 14, the end of the path. On
// failure `vars` may hold values captured before the mismatch.
bool matchPattern(std::string_view pattern, Match match, std::string_view path,
                  std::vector<std::pair<std::string, std::string>>& vars) {
  vars.clear();
  std::size_t p = 0;  // position in pattern
  std::size_t s = 0;  // position in path
  while (p < pattern.size()) {
    if (pattern[p] == '{') {
      const auto close = pattern.find('}', p);
      if (close == std::string_view::npos) return false;
      const std::string_view name = pattern.substr(p + 1, close - p - 1);
      const auto slash = path.find('/', s);
      const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
      if (end == s) return false;  // a variable needs a non-empty segment
      // A segment whose escapes are malformed cannot name anything.
      auto value = percentDecode(path.substr(s, end - s), false);
      if (!value) return false;
      vars.emplace_back(std::string(name), std::move(*value));
      s = end;
      p = close + 1;
      continue;
    }
    const auto brace = pattern.find('{', p);
    const std::string_view literal = pattern.substr(p, brace == std::string_view::npos ? std::string_view::npos : brace - p);
    // `s` never passes the path's end, so substr cannot throw; a path that is too short yields a
    // shorter piece and fails the comparison.
    if (path.substr(s, literal.size()) != literal) return false;
    s += literal.size();
    p += literal.size();
  }
  // A prefix need not stop at a slash: "/rec" also matches "/records".
  return match == Match::Prefix || s == path.size();
}

void Router::add(std::string pattern, Match match, Runs runs, Handler handler) {
  routes_.push_back(Route{std::move(pattern), match, runs, std::move(handler)});
}

// A specific route must be added before a broader one that covers it. The returned pointer refers
// into `routes_`, so a later add() may invalidate it.
const Route* Router::find(std::string_view path, std::vector<std::pair<std::string, std::string>>& vars) const {
  for (const auto& route : routes_) {
    if (matchPattern(route.pattern, route.match, path, vars)) return &route;
  }
  // Removes what a partly matching last route left behind.
  vars.clear();
  return nullptr;
}

}  // namespace callvane::http
