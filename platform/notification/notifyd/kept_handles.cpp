/*
 * Lends curl handles out and takes them back, ownership passing between the list's raw pointers
 * and the caller's EasyHandle.
 */
#include "notification/notifyd/kept_handles.h"

namespace wexo::notifyd {

KeptHandles::~KeptHandles() {
  for (Idle& idle : idle_) curl_easy_cleanup(idle.handle);
}

EasyHandle KeptHandles::Take(const std::string& key, bool* kept) {
  if (kept != nullptr) *kept = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto idle = idle_.begin(); idle != idle_.end(); ++idle) {
      if (idle->key == key) {
        EasyHandle handle(idle->handle);
        idle_.erase(idle);
        if (kept != nullptr) *kept = true;
        return handle;
      }
    }
  }
  return EasyHandle(curl_easy_init());
}

void KeptHandles::Keep(const std::string& key, EasyHandle handle) {
  if (!handle) return;
  // Outlives the lock below, so closing the evicted connection does not keep other threads waiting
  // on the mutex.
  EasyHandle dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_front({key, handle.release()});
    // One push needs at most one eviction; with most_ 0 that is the handle just added.
    if (idle_.size() > most_) {
      dropped.reset(idle_.back().handle);
      idle_.pop_back();
    }
  }
}

}  // namespace wexo::notifyd
