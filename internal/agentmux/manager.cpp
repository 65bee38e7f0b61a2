#include "internal/agentmux/manager.h"

#include <mutex>

namespace orvalis::agentmux {

std::shared_ptr<Conn> Manager::Get(std::string_view id) const {
  std::shared_lock lock(agents_lock_);
  auto it = agents_.find(id);
  return it == agents_.end() ? nullptr : it->second;
}

std::vector<std::string> Manager::List() const {
  std::shared_lock lock(agents_lock_);
  std::vector<std::string> ids;
  ids.reserve(agents_.size());
  for (const auto& [id, conn] : agents_) ids.push_back(id);
  return ids;
}

void Manager::Register(std::shared_ptr<Conn> conn) {
  std::shared_ptr<Conn> replaced;
  {
    std::unique_lock lock(agents_lock_);
    auto& slot = agents_[conn->ID()];
    replaced = std::move(slot);
    slot = std::move(conn);
  }
  if (replaced) replaced->Close();
}

void Manager::Unregister(std::string_view id) {
  std::shared_ptr<Conn> removed;
  {
    std::unique_lock lock(agents_lock_);
    auto it = agents_.find(id);
    if (it == agents_.end()) return;
    removed = std::move(it->second);
    agents_.erase(it);
  }
  removed->Close();
}

Manager& DefaultManager() {
  static auto* manager = new Manager();  // never destroyed: threads may outlive main
  return *manager;
}

}  // namespace orvalis::agentmux
