// The delivery loop: claims due deliveries, hands them to a bounded pool of workers that call
// the channels, and records each outcome. The outbox is touched by the loop's thread only.
#ifndef WEXO_PLATFORM_NOTIFICATION_NOTIFYD_DISPATCHER_H_
#define WEXO_PLATFORM_NOTIFICATION_NOTIFYD_DISPATCHER_H_

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "notification/notifyd/channel.h"
#include "notification/notifyd/settings.h"

namespace wexo::notifyd {

// Fills delivery->title, text and level before a channel sees it; runs on the loop's thread.
using Render = std::function<void(Delivery* delivery)>;

// The event as its recipient reads it in the language recorded when it was sent, as a pull
// renders it (the stored text when there is no template).
void RenderForRecipient(Delivery* delivery);

// The time (Unix seconds) at which the outbox says what is due.
using Now = std::function<int64_t()>;

// Works the outbox until `stop` becomes true, then lets the deliveries in flight end (each is
// bounded by its channel's timeouts) and returns. Channels are keyed by their outbox name
// ("mail", "mobile"); deliveries of a channel not given stay in the outbox. A digest (see
// outbox.h) is rendered item by item and composed (digest.h) before its channel sees it.
// `now` (the system's clock when null) decides what is due and stamps what is recorded.
void RunDispatcher(const DeliverySettings& settings,
                   const std::map<std::string, Channel*>& channels, const Render& render,
                   const std::atomic<bool>& stop, const Now& now = nullptr);

}  // namespace wexo::notifyd

#endif  // WEXO_PLATFORM_NOTIFICATION_NOTIFYD_DISPATCHER_H_
