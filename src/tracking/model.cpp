#include "tracking/model.h"

#include <mutex>

namespace callvane {

std::shared_ptr<Group> Model::GetGroup(const std::string& id) const {
  std::shared_lock lock(mu);
  auto it = groups.find(id);
  return it == groups.end() ? nullptr : it->second;
}

void Model::AddGroup(std::shared_ptr<Group> group) {
  std::unique_lock lock(mu);
  const std::string id = group->id;
  groups.insert_or_assign(id, std::move(group));
}

void Model::DeleteGroup(const std::string& id) {
  std::unique_lock lock(mu);
  groups.erase(id);
}

}  // namespace callvane
