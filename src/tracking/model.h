// Model: the in-memory picture of the PBX that the processor builds from AMI
// events and the command API reads.
//
// Thread use: the processor's dispatcher thread is the only writer. `groups`
// is also read from other threads, always under `mu`.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/time.h"

namespace callvane {

// A call group: every channel that shares one Linkedid.
struct Group {
  std::string id;
  Time dieAfter;  // the garbage sweep drops the group once the event clock passes this
};

class Model {
 public:
  std::shared_ptr<Group> GetGroup(const std::string& id) const;
  void AddGroup(std::shared_ptr<Group> group);
  void DeleteGroup(const std::string& id);

  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Group>> groups;  // guarded by mu
};

}  // namespace callvane
