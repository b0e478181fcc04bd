// The toll-fraud guard and the record link: the two places where the
// commands depend on how the site is deployed rather than on the PBX.
#include "api/api.h"
#include "api/command_support.h"

namespace callvane::api {

namespace {

bool beginsWithAny(std::string_view number, const std::vector<std::string>& prefixes) {
  for (const auto& prefix : prefixes) {
    if (!prefix.empty() && support::startsWith(number, prefix)) return true;
  }
  return false;
}

}  // namespace

Error ApplicationInterface::checkDestination(const OriginateConfig& originate, std::string_view number) {
  static const Error kNotAllowed{ErrorKind::Invalid, "destination not allowed"};
  if (beginsWithAny(number, originate.denyPrefixes)) return kNotAllowed;
  if (!originate.allowPrefixes.empty() && !beginsWithAny(number, originate.allowPrefixes)) return kNotAllowed;
  return {};
}

std::string_view ApplicationInterface::dialledNumber(std::string_view device) {
  if (const auto slash = device.rfind('/'); slash != std::string_view::npos) device.remove_prefix(slash + 1);
  return device.substr(0, device.find('@'));
}

std::string ApplicationInterface::recordLink(std::string_view localAddress, std::string_view file) {
  std::string link;
  if (localAddress.find("://") == std::string_view::npos) link = "http://";
  link += localAddress;
  while (!link.empty() && link.back() == '/') link.pop_back();
  link += "/history/files/";
  link += support::pathEscape(file);
  return link;
}

}  // namespace callvane::api
