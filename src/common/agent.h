#pragma once
// The avatar a viewer speaks for: the name and UUID of its last hello. Shared by the voice
// session (user name, comment) and the speaking reports (own avatar id).

#include <string>

#include "common/mutex.h"

namespace parlotta {

class AgentIdentity {
 public:
  void set(std::string name, std::string id) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    name_ = std::move(name);
    id_ = std::move(id);
  }
  std::string name() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return name_;
  }
  std::string id() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return id_;
  }

 private:
  mutable Mutex mutex_;
  std::string name_ GUARDED_BY(mutex_);
  std::string id_ GUARDED_BY(mutex_);
};

}  // namespace parlotta
