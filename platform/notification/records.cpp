// Records of the service: allocation, string fields and release of chains.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "notification/notification.h"

namespace {

// The copy is made before the old value is freed, so a failed strdup leaves the field unchanged,
// and text may even point into the field's current string. A null text clears the field. Returns
// -1 for a null field or when memory runs out.
int SetCString(char** field, const char* text) {
  if (field == nullptr) return -1;
  char* copy = nullptr;
  if (text != nullptr) {
    copy = ::strdup(text);
    if (copy == nullptr) return -1;
  }
  std::free(*field);
  *field = copy;
  return 0;
}

void FreeEvent(WEXO_NEVENT* event) {
  for (char* text : {event->tag, event->user, event->package, event->extra_data, event->message,
                     event->second_text, event->filter}) {
    std::free(text);
  }
  std::free(event);
}

}  // namespace

extern "C" {

// A non-null *device is refused so that a record the caller still holds is not overwritten and
// lost. The zeroed memory leaves the string fields null, which the setter and the release both
// accept.
int WEXONDeviceAlloc(NDevice** device) {
  if (device == nullptr || *device != nullptr) return -1;
  *device = static_cast<NDevice*>(std::calloc(1, sizeof(NDevice)));
  return *device != nullptr ? 0 : -1;
}

void WEXONDeviceFree(NDevice* device) {
  if (device == nullptr) return;
  for (char* text : {device->user, device->package, device->info, device->type, device->identity}) {
    std::free(text);
  }
  std::free(device);
}

int WEXONdeviceSetCString(char** field, const char* text) { return SetCString(field, text); }

int WEXONeventSetCString(char** field, const char* text) { return SetCString(field, text); }

void WEXONDeviceListFree(NDevice** head) {
  if (head == nullptr) return;
  while (*head != nullptr) {
    // The link is read before its node is freed. The caller's head moves along and ends null, so a
    // second call does nothing.
    NDevice* next = (*head)->next;
    WEXONDeviceFree(*head);
    *head = next;
  }
}

void WEXONEventListFree(WEXO_NEVENT** head) {
  if (head == nullptr) return;
  while (*head != nullptr) {
    WEXO_NEVENT* next = (*head)->next;
    FreeEvent(*head);
    *head = next;
  }
}

}  // extern "C"
