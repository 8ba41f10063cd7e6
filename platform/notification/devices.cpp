// Device store (to be built): every call fails for now.
#include "notification/notification.h"

extern "C" {
int WEXOPersonalNotifictionDevicePair(NDevice*) { return -1; }
int WEXOPersonalNotifictionDeviceUnPair(NDevice*) { return -1; }
int WEXOPersonalNotifictionDeviceStat(NDevice*) { return -1; }
int WEXOPersonalNotifictionDeviceUpdate(NDevice*) { return -1; }
int WEXONdeviceList(const char*, const char*, NDevice**) { return -1; }
}
