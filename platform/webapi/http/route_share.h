// How the HTTP threads are shared between the page and the module calls. A page request is
// cheap and a client can send them as fast as they are answered; a call spends most of its
// time in the runner and needs the threads again for its answer. Left to one queue, a flood
// of page requests crowds the calls out. So while calls are under way, only so many page
// requests are served at once; the others wait here, outside the threads' queue.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_ROUTE_SHARE_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_ROUTE_SHARE_H_

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace wexo::http {

class RouteShare {
 public:
  enum class Kind { kPage, kCall };

  // A request's place: held until its answer is written, given back when destroyed.
  class Slot {
   public:
    Slot(RouteShare& share, Kind kind) : share_(share), kind_(kind) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { share_.Leave(kind_); }

   private:
    RouteShare& share_;
    Kind kind_;
  };
  using Start = std::function<void(std::shared_ptr<Slot>)>;

  // `pagesBesideCalls`: the page requests served at once while a call is under way.
  explicit RouteShare(size_t pagesBesideCalls) : pagesBesideCalls_(pagesBesideCalls) {}
  RouteShare(const RouteShare&) = delete;
  RouteShare& operator=(const RouteShare&) = delete;

  // A call's slot: a call is always served at once.
  std::shared_ptr<Slot> Call();
  // Runs `start` with a page request's slot: at once when it may be served now, else posted
  // to `executor` when its turn comes.
  void Page(boost::asio::any_io_executor executor, Start start);

  size_t Waiting();

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    Start start;
  };
  void Leave(Kind kind);
  bool PageMayStart() const { return calls_ == 0 || pages_ < pagesBesideCalls_; }

  const size_t pagesBesideCalls_;
  std::mutex mutex_;
  size_t calls_ = 0;
  size_t pages_ = 0;
  std::deque<Waiter> waiting_;  // page requests, oldest first
};

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_ROUTE_SHARE_H_
