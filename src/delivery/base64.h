// Base64 in the standard alphabet with "=" padding: call notifications carry
// the event's JSON this way so the CRM receives the bytes untouched.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace callvane::delivery {

std::string base64Encode(std::string_view bytes);
// nullopt when `text` is not padded standard Base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace callvane::delivery
