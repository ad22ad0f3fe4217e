#pragma once
// The avatar a viewer speaks for: the name and UUID of its last hello. Shared by the voice
// session (user name, comment) and the speaking reports (own avatar id).

#include <mutex>
#include <string>

namespace parlotta {

class AgentIdentity {
 public:
  void set(std::string name, std::string id) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
    id_ = std::move(id);
  }
  std::string name() const {
    std::lock_guard lock(mutex_);
    return name_;
  }
  std::string id() const {
    std::lock_guard lock(mutex_);
    return id_;
  }

 private:
  mutable std::mutex mutex_;
  std::string name_;
  std::string id_;
};

}  // namespace parlotta
