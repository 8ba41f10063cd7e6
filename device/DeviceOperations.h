// The only road from the push-device handlers to the service's device store. Each call builds
// one record, makes its service calls, frees the record on every path and returns a status.
#ifndef PN_DEVICE_DEVICEOPERATIONS_H_
#define PN_DEVICE_DEVICEOPERATIONS_H_

#include <json/value.h>

#include <string>

// The service's pair result (negative: failure), or -1 when no record could be allocated.
int device_pair(const std::string& user, const std::string& package, const std::string& type,
                Json::Value identity, Json::Value info);
// 0 when the device was removed, -1 otherwise.
int device_unpair(const std::string& user, const std::string& package, Json::Value identity);
// 0 when the service knows the device, -1 otherwise.
int device_stat(const std::string& user, const std::string& package, Json::Value identity);
// 0 when the stored info took the changes, -1 otherwise.
int device_update(const std::string& user, const std::string& package, Json::Value identity,
                  Json::Value changes);

#endif  // PN_DEVICE_DEVICEOPERATIONS_H_
