// Renders logged events into display text in the recipient's language.
#ifndef PN_EVENT_EVENTHANDLER_H_
#define PN_EVENT_EVENTHANDLER_H_

#include "notification/notification.h"

class EventHandler {
 public:
  // Renders every event of the list in place (its `message`); 1 when all were rendered,
  // 0 at the first failure. The head is read, never changed.
  static int ConvertEventListToReal(_tag_wexo_nevent_** list);
  // Renders one event into its `message`, also storing its filter entry (empty when the filter
  // file has none) and the template's second text. 1 on success; 0 (event's texts untouched)
  // when its user, package or tag is empty, its files cannot be resolved or its template does
  // not render.
  static int ConvertToReal(_tag_wexo_nevent_* event);
};

#endif  // PN_EVENT_EVENTHANDLER_H_
