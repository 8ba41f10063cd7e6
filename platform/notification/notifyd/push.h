// The push channel ("mobile" in the outbox): an HTTP POST per paired device or browser
// subscription. A device whose "registration_id" is an http(s) URL and whose "gcm" holds Web
// Push keys gets the message as Web Push (encrypted, VAPID-signed; see webpush.h); another
// http(s) URL gets the message text (the app's own endpoint); any other device goes to the
// push relay of the settings (a JSON body with the device's "registration_id" and "gcm").
//
// Settings section "push": "relay_url" (text, the administrator's relay; may be http and on a
// private network), "allow_hosts" (array of "host:port" entries, "[v6]:port" for an IPv6
// address, or a bare host for its port 443, that a device URL may reach over http and at any
// address), "ttl_seconds" (every push's TTL), "vapid_subject" (the VAPID token's "sub").
// Every other device URL must be https and resolve to public addresses only, none of the
// appliance's own; the connection goes to the very addresses that were checked.
//
// push.cpp is one file of about 520 lines: the URL checks, the transfer they guard and the
// settings that name the allowed hosts share one form of "host:port" and are read together.
#ifndef WEXO_PLATFORM_NOTIFICATION_NOTIFYD_PUSH_H_
#define WEXO_PLATFORM_NOTIFICATION_NOTIFYD_PUSH_H_

#include "notification/notifyd/channel.h"

namespace wexo::notifyd {

// The header that carries Delivery::key.
constexpr char kDeliveryHeader[] = "X-Wexo-Delivery";

}  // namespace wexo::notifyd

#endif  // WEXO_PLATFORM_NOTIFICATION_NOTIFYD_PUSH_H_
