// Every handler of the module, by unit. The host reaches them only through gTable.
#ifndef PN_FRAME_HANDLERS_H_
#define PN_FRAME_HANDLERS_H_

#include "webapi/webapi.h"

// Settings (settings/Settings.cpp)
void Settings_v1_get(WEXO::APIRequest* request, WEXO::APIResponse* response);
void Settings_v1_set(WEXO::APIRequest* request, WEXO::APIResponse* response);
// Filter (filter/Filter.cpp)
void Filter_v1_list(WEXO::APIRequest* request, WEXO::APIResponse* response);
void Filter_v1_set(WEXO::APIRequest* request, WEXO::APIResponse* response);
// Device (device/Device.cpp)
void Device_v1_list(WEXO::APIRequest* request, WEXO::APIResponse* response);
void Device_v1_unpair(WEXO::APIRequest* request, WEXO::APIResponse* response);
// android (device/android.cpp)
void android_v1_pair(WEXO::APIRequest* request, WEXO::APIResponse* response);
void android_v1_unpair(WEXO::APIRequest* request, WEXO::APIResponse* response);
void android_v1_stat(WEXO::APIRequest* request, WEXO::APIResponse* response);
void android_v1_update(WEXO::APIRequest* request, WEXO::APIResponse* response);
// Event (event/Event.cpp): pull of every platform, and fire
void Event_v1_list(WEXO::APIRequest* request, WEXO::APIResponse* response);
void Event_v1_fire(WEXO::APIRequest* request, WEXO::APIResponse* response);
// Platforms the module does not serve (frame/Unsupported.cpp): always error 101
void iOS_v1_pair(WEXO::APIRequest* request, WEXO::APIResponse* response);
void iOS_v1_unpair(WEXO::APIRequest* request, WEXO::APIResponse* response);
void iOS_v1_stat(WEXO::APIRequest* request, WEXO::APIResponse* response);
void iOS_v1_update(WEXO::APIRequest* request, WEXO::APIResponse* response);
void windows_v1_pair(WEXO::APIRequest* request, WEXO::APIResponse* response);
void windows_v1_unpair(WEXO::APIRequest* request, WEXO::APIResponse* response);
void windows_v1_stat(WEXO::APIRequest* request, WEXO::APIResponse* response);
void windows_v1_update(WEXO::APIRequest* request, WEXO::APIResponse* response);

#endif  // PN_FRAME_HANDLERS_H_
