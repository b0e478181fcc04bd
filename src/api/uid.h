// UIDGenerator: fresh random identifiers for the command API (conference
// room names are the first four characters of one). Any thread.
#pragma once

#include <string>

namespace callvane::api {

class UIDGenerator {
 public:
  virtual ~UIDGenerator() = default;
  // A random UUID (version 4) in its 36-character lower-case form.
  virtual std::string UID() = 0;
};

class RandomUIDGenerator final : public UIDGenerator {
 public:
  std::string UID() override;
};

}  // namespace callvane::api
