// A digest's texts: one mail listing the notifications that waited (newest first, with a link
// to the user's page), or one push saying how many there are and of what. In the recipient's
// language, from "notification_digest" in the system's text directory (a JSON object of
// templates as "notification_templates" holds them: "MailSubject", "MailIntro", "PageLink",
// "PushTitle"), else in English.
#ifndef WEXO_PLATFORM_NOTIFICATION_NOTIFYD_DIGEST_H_
#define WEXO_PLATFORM_NOTIFICATION_NOTIFYD_DIGEST_H_

#include "notification/notifyd/channel.h"

namespace wexo::notifyd {

// Fills the title, text and level of a digest whose items are rendered: for "mail" the subject
// and the body; for "mobile" the push's title and text ("Backup finished (2), Disk full"). Its
// level is the highest of its items'. Does nothing to a delivery that is no digest.
void ComposeDigest(Delivery* delivery);

}  // namespace wexo::notifyd

#endif  // WEXO_PLATFORM_NOTIFICATION_NOTIFYD_DIGEST_H_
