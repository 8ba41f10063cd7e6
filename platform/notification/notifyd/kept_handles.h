// The curl handles a channel keeps between deliveries, each with its open connection (a push
// receiver's, a mail relay's SMTP session), so that the next delivery to the same place is sent
// without connecting again.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace wexo::notifyd {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Idle handles by key, the most recently used first; at most `most` of them, beyond which the
// longest idle is closed. Thread-safe: a handle taken is the taker's alone until it is kept.
class KeptHandles {
 public:
  explicit KeptHandles(size_t most) : most_(most) {}
  ~KeptHandles();
  KeptHandles(const KeptHandles&) = delete;
  KeptHandles& operator=(const KeptHandles&) = delete;

  // A kept handle of key (*kept true), else a new one (*kept false); null when out of memory.
  EasyHandle Take(const std::string& key, bool* kept = nullptr);
  // Keeps a handle whose last exchange ended well, for the next Take of key.
  void Keep(const std::string& key, EasyHandle handle);

 private:
  struct Idle {
    std::string key;
    CURL* handle;
  };
  const size_t most_;
  std::mutex mutex_;
  std::list<Idle> idle_;
};

}  // namespace wexo::notifyd
