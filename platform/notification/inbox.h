// A user's inbox: which of her notifications she has read, and deleting them. Every call
// touches only the user's own events: another user's id is treated as one that does not
// exist.
#ifndef WEXO_PLATFORM_NOTIFICATION_INBOX_H_
#define WEXO_PLATFORM_NOTIFICATION_INBOX_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace wexo::notification {

enum class InboxResult { kDone, kNotFound, kFailed };

// Marks one of the user's events read or unread (again marking it as it is already is done).
// kNotFound when the user has no event of that id; kFailed, nothing changed, when the store
// failed.
InboxResult MarkEvent(const std::string& user, int64_t id, bool read);

// Marks read the user's events of `package` ("" for all) with an id up to `upTo`, so that
// one that arrives meanwhile stays unread. How many were unread; -1 when the store failed.
int64_t MarkAllRead(const std::string& user, const std::string& package, int64_t upTo);

struct UnreadCounts {
  int64_t total = 0;
  std::map<std::string, int64_t> packages;  // only those with unread ones
};

// The user's unread events, in all and by package. False when the store failed (*out then
// holds what was counted before).
bool CountUnread(const std::string& user, UnreadCounts* out);

// Deletes those of `ids` that are the user's events; *deleted gets their ids, ascending. The
// deliveries of them not yet tried go too. False when the store failed (nothing deleted).
bool DeleteEvents(const std::string& user, const std::vector<int64_t>& ids,
                  std::vector<int64_t>* deleted);

// Deletes the user's events of `package` with an id up to `upTo`. How many; -1 when the store
// failed.
int64_t DeletePackageEvents(const std::string& user, const std::string& package, int64_t upTo);

// Which of `ids` are unread (the ids of a listing). False when the store failed.
bool UnreadAmong(const std::vector<int64_t>& ids, std::set<int64_t>* unread);

}  // namespace wexo::notification

#endif  // WEXO_PLATFORM_NOTIFICATION_INBOX_H_
