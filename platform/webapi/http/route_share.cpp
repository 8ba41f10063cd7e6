/*
 * Counts calls and page requests under way and queues pages that may not start yet. Each place is
 * a Slot whose destructor returns through Leave, which lets waiting pages in. Starts run outside
 * the mutex, since a slot dropped there locks it again.
 */
#include "webapi/http/route_share.h"

#include <boost/asio/post.hpp>

#include <utility>
#include <vector>

namespace wexo::http {

std::shared_ptr<RouteShare::Slot> RouteShare::Call() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
  }
  return std::make_shared<Slot>(*this, Kind::kCall);
}

void RouteShare::Page(boost::asio::any_io_executor executor, Start start) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_.empty() || !PageMayStart()) {
      waiting_.push_back({std::move(executor), std::move(start)});
      return;
    }
    ++pages_;
  }
  start(std::make_shared<Slot>(*this, Kind::kPage));
}

void RouteShare::Leave(Kind kind) {
  std::vector<Waiter> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --(kind == Kind::kCall ? calls_ : pages_);
    // When the last call leaves, the whole queue drains; otherwise pages enter up to the limit.
    // Each is counted under the lock, before its slot exists.
    while (!waiting_.empty() && PageMayStart()) {
      ++pages_;
      due.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  for (Waiter& waiter : due) {
    // Made here, the slot is given back even if the executor never runs the start.
    auto slot = std::make_shared<Slot>(*this, Kind::kPage);
    boost::asio::post(waiter.executor, [start = std::move(waiter.start), slot = std::move(slot)] {
      start(slot);
    });
  }
}

size_t RouteShare::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

}  // namespace wexo::http
