// The module's registration table: the index of its web API.
#include "frame/Handlers.h"

// Default visibility keeps a symbol in the module's dynamic symbol table even when the rest is
// built hidden.
#define PN_EXPORT __attribute__((visibility("default")))

// Joins adjacent literals at compile time, so the argument must be a string literal:
// PN_API("Event") becomes "WEXO.Core.PersonalNotification.Event".
#define PN_API(name) "WEXO.Core.PersonalNotification." name

extern "C" {

// A const object has internal linkage in C++ unless it is first declared extern, even inside
// extern "C" braces; without this declaration gTable would not be exported.
PN_EXPORT extern const APITableRow gTable[23];

// The bound counts the 22 methods and the all-null row that ends a walk, and it must match the
// declaration above.
const APITableRow gTable[23] = {
    {PN_API("Event"), 1, "fire", Event_v1_fire},
    {PN_API("Settings"), 1, "get", Settings_v1_get},
    {PN_API("Settings"), 1, "set", Settings_v1_set},
    {PN_API("Filter"), 1, "list", Filter_v1_list},
    {PN_API("Filter"), 1, "set", Filter_v1_set},
    {PN_API("Device"), 1, "list", Device_v1_list},
    {PN_API("Device"), 1, "unpair", Device_v1_unpair},
    {PN_API("iOS"), 1, "pair", iOS_v1_pair},
    {PN_API("iOS"), 1, "unpair", iOS_v1_unpair},
    {PN_API("iOS"), 1, "stat", iOS_v1_stat},
    {PN_API("iOS"), 1, "update", iOS_v1_update},
    {PN_API("iOS"), 1, "pull", Event_v1_list},
    {PN_API("android"), 1, "pair", android_v1_pair},
    {PN_API("android"), 1, "unpair", android_v1_unpair},
    {PN_API("android"), 1, "stat", android_v1_stat},
    {PN_API("android"), 1, "update", android_v1_update},
    {PN_API("android"), 1, "pull", Event_v1_list},
    {PN_API("windows"), 1, "pair", windows_v1_pair},
    {PN_API("windows"), 1, "unpair", windows_v1_unpair},
    {PN_API("windows"), 1, "stat", windows_v1_stat},
    {PN_API("windows"), 1, "update", windows_v1_update},
    {PN_API("windows"), 1, "pull", Event_v1_list},
    {nullptr, 0, nullptr, nullptr},
};

// The table's first row, the same address on every call.
PN_EXPORT const APITableRow* GetAPITable() { return gTable; }

}  // extern "C"
