// Fuzz entry: what a client sends to the inbox routes (POST /webapi/notifications/mark_read,
// mark_unread, mark_all_read, delete), as the host's reader takes it for each route. Whatever
// it accepts must be what the runner is promised: ids in range, a bounded list, a package
// that can name one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webapi/http/inbox.h"
#include "webapi/http/live.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IdInRange(int64_t id) { return id >= 1 && id <= INT32_MAX; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexo::http;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (InboxAction action : {InboxAction::kMarkRead, InboxAction::kMarkUnread,
                             InboxAction::kMarkAllRead, InboxAction::kDelete}) {
    const auto request = ParseInboxRequest(action, bytes);
    if (!request) continue;
    for (int64_t id : request->ids) Check(IdInRange(id));
    Check(request->package.empty() || NamesPackage(request->package));
    switch (action) {
      case InboxAction::kMarkRead:
      case InboxAction::kMarkUnread:
        Check(request->ids.size() == 1 && request->package.empty());
        break;
      case InboxAction::kMarkAllRead:
        Check(request->ids.empty() && IdInRange(request->upTo));
        break;
      case InboxAction::kDelete:
        Check(request->ids.empty() ? !request->package.empty() && IdInRange(request->upTo)
                                   : request->ids.size() <= kMaxInboxIds &&
                                         request->package.empty());
        break;
    }
  }
  return 0;
}
