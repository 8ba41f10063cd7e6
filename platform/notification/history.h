// A user's notifications as the page shows them: the history, newest first, and the ones a
// live page has not seen yet. Each is rendered for the user (render.h).
#ifndef WEXO_PLATFORM_NOTIFICATION_HISTORY_H_
#define WEXO_PLATFORM_NOTIFICATION_HISTORY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "notification/render.h"

namespace wexo::notification {

class Statement;

constexpr int kHistoryDefaultLimit = 20;
constexpr int kHistoryMaxLimit = 100;

struct HistoryPage {
  std::vector<Notification> list;
  bool more = false;  // older ones exist beyond the page
};

// The user's notifications of one package ("" for all), newest first (sent_time, then id),
// only those with id < before when before > 0, at most limit (clamped to 1..100). False when
// the store cannot be read.
bool ListHistory(const std::string& user, const std::string& package, int64_t before, int limit,
                 HistoryPage* out);

// The user's notifications for the page (those whose targets hold "desktop") with id > after,
// oldest first, at most limit. False when the store cannot be read.
bool ListLiveAfter(const std::string& user, int64_t after, int limit,
                   std::vector<Notification>* out);

// One new event of the store: who it is for, its id, and whether a page shows it.
struct NewEvent {
  std::string user;
  int64_t id = 0;
  bool desktop = false;
};

// The largest event id so far (0 when there is none); -1 when the store cannot be read.
int64_t LatestEventId();

// The events with id > after, oldest first, at most limit, each with its user and whether a
// live page shows it (targets hold "desktop"). False when the store cannot be read.
bool NewEventsAfter(int64_t after, int limit, std::vector<NewEvent>* out);

// The event of a selected row whose columns are id, sent_time, tag, user, package, extra_data
// and message, in that order.
LoggedEvent LoggedEventOfRow(Statement& select);

}  // namespace wexo::notification

#endif  // WEXO_PLATFORM_NOTIFICATION_HISTORY_H_
