// The device operations, the only road from the push-device handlers to the service's device
// store, and the Device API: list of the user's devices and unpair of several at once.
#include <string>

#include "device/DeviceOperations.h"
#include "frame/Handler.h"
#include "frame/Handlers.h"
#include "frame/JsonText.h"
#include "frame/Log.h"
#include "notification/notification.h"

namespace {

// Rounds of a device update that other processes' updates of the same device may cost it.
constexpr int kUpdateAttempts = 64;

// One service record from allocation to release, on every path.
class DeviceRecord {
 public:
  DeviceRecord() = default;
  DeviceRecord(const DeviceRecord&) = delete;
  DeviceRecord& operator=(const DeviceRecord&) = delete;
  ~DeviceRecord() { WEXONDeviceFree(device_); }

  // False (logged) when the service has no record to give.
  bool Allocate() {
    if (WEXONDeviceAlloc(&device_) >= 0 && device_ != nullptr) return true;
    device_ = nullptr;
    PN_LOG("Can not alloc memory.");
    return false;
  }
  NDevice* get() const { return device_; }
  NDevice* operator->() const { return device_; }

 private:
  NDevice* device_ = nullptr;
};

// A listing of the service, released with its records when the handler leaves.
class DeviceList {
 public:
  DeviceList() = default;
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  ~DeviceList() { WEXONDeviceListFree(&head_); }

  NDevice** address() { return &head_; }
  const NDevice* head() const { return head_; }

 private:
  NDevice* head_ = nullptr;
};

void SetText(char** field, const std::string& text) { WEXONdeviceSetCString(field, text.c_str()); }

// Sets the key every operation starts from. The identity goes through the one deterministic
// writer, so the same object always reaches the store as the same text.
void SetKey(NDevice* device, const std::string& user, const std::string& package,
            const Json::Value& identity) {
  SetText(&device->user, user);
  SetText(&device->package, package);
  SetText(&device->identity, pn::toString(identity));
}

// The first steps of unpair, stat and update: a null identity is refused before anything is
// allocated; otherwise the record is allocated and keyed.
bool KeyedRecord(DeviceRecord& device, const std::string& user, const std::string& package,
                 const Json::Value& identity) {
  if (identity.isNull()) {
    PN_LOG("Wrong input parameter identity.");
    return false;
  }
  if (!device.Allocate()) return false;
  SetKey(device.get(), user, package, identity);
  return true;
}

const char* IdentityText(const NDevice* device) {
  return device->identity != nullptr ? device->identity : "";
}

// Stored data that is missing, or not a JSON object, reads as an empty object.
Json::Value InfoObject(const char* text) {
  Json::Value info;
  if (text == nullptr || !pn::fromString(info, text) || !info.isObject()) {
    return Json::Value(Json::objectValue);
  }
  return info;
}

Json::Value TextOrNull(const char* text) {
  return text != nullptr ? Json::Value(text) : Json::Value();
}

bool IsKnownType(const std::string& type) {
  return type == "android" || type == "ios" || type == "window";
}

Json::Value ListedDevice(const NDevice* device) {
  Json::Value listed(Json::objectValue);
  listed["id"] = device->id;
  listed["package"] = TextOrNull(device->package);
  listed["identity"] = TextOrNull(device->identity);
  if (device->type != nullptr && std::string(device->type) == "android") {
    const Json::Value info = InfoObject(device->info);
    listed["device_name"] = info.get("name", Json::Value());
    listed["app_version"] = info.get("app_version", Json::Value());
    listed["firmware_version"] = info.get("android_version", Json::Value());
  }
  return listed;
}

}  // namespace

int device_pair(const std::string& user, const std::string& package, const std::string& type,
                Json::Value identity, Json::Value info) {
  DeviceRecord device;
  if (!device.Allocate()) return -1;
  SetText(&device->user, user);
  SetText(&device->package, package);
  SetText(&device->type, type);
  SetText(&device->identity, pn::toString(identity));
  SetText(&device->info, pn::toString(info));
  return WEXOPersonalNotifictionDevicePair(device.get());
}

int device_unpair(const std::string& user, const std::string& package, Json::Value identity) {
  DeviceRecord device;
  if (!KeyedRecord(device, user, package, identity)) return -1;
  if (WEXOPersonalNotifictionDeviceUnPair(device.get()) < 0) {
    PN_LOG("Can not read pNDevice by %s.", IdentityText(device.get()));
    return -1;
  }
  return 0;
}

int device_stat(const std::string& user, const std::string& package, Json::Value identity) {
  DeviceRecord device;
  if (!KeyedRecord(device, user, package, identity)) return -1;
  return WEXOPersonalNotifictionDeviceStat(device.get()) < 0 ? -1 : 0;
}

int device_update(const std::string& user, const std::string& package, Json::Value identity,
                  Json::Value changes) {
  DeviceRecord device;
  if (!KeyedRecord(device, user, package, identity)) return -1;
  // Stat, merge and a write that applies only to the info the stat read: another process's
  // update in between sends this one round again instead of being overwritten.
  for (int attempt = 0; attempt < kUpdateAttempts; ++attempt) {
    if (WEXOPersonalNotifictionDeviceStat(device.get()) < 0) {
      PN_LOG("Can not read pNDevice by %s.", IdentityText(device.get()));
      return -1;
    }
    const std::string seen = device->info != nullptr ? device->info : "";
    const bool hadInfo = device->info != nullptr;
    Json::Value merged = InfoObject(device->info);
    if (changes.isObject()) {
      for (const std::string& name : changes.getMemberNames()) merged[name] = changes[name];
    }
    SetText(&device->info, pn::toString(merged));
    const int written =
        WEXOPersonalNotifictionDeviceUpdateIfInfo(device.get(), hadInfo ? seen.c_str() : nullptr);
    if (written == 0) return 0;
    if (written < 0) break;
  }
  PN_LOG("WEXONdeviceUpdate failed, qns_target_id = %ld",
         static_cast<long>(device->qns_target_id));
  return -1;
}

// Device list: optional "package"; {"count", "list"} of the user's devices in pairing order.
void Device_v1_list(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  const std::string user = request->GetLoginUserName();
  if (!pn::CheckLoginUser(user, response)) return;
  Json::Value params;
  std::string package;
  bool refused = false;
  const bool filtered =
      pn::OptionalTextParam(request, response, params, "package", package, &refused);
  if (refused) return;

  DeviceList devices;
  if (WEXONdeviceList(user.c_str(), filtered ? package.c_str() : nullptr, devices.address()) < 0) {
    pn::AnswerError(response, pn::kErrorFailed);
    return;
  }
  Json::Value list(Json::arrayValue);
  for (const NDevice* device = devices.head(); device != nullptr; device = device->next) {
    const std::string type = device->type != nullptr ? device->type : "";
    if (!IsKnownType(type)) {
      PN_LOG("Not support push device:%s", type.c_str());
      continue;
    }
    list.append(ListedDevice(device));
  }
  Json::Value result(Json::objectValue);
  result["count"] = list.size();
  result["list"] = std::move(list);
  response->SetSuccess(std::move(result));
}

// Device unpair: "list" of {"identity": identity text, "package"}; every entry is tried.
void Device_v1_unpair(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  const std::string user = request->GetLoginUserName();
  if (!pn::CheckLoginUser(user, response)) return;
  Json::Value params;
  if (!pn::RequireParam(request, response, params, "list")) return;
  const Json::Value& entries = params["list"];
  if (!entries.isArray()) {
    pn::AnswerError(response, pn::kErrorFailed);
    return;
  }
  bool failed = false;
  for (const Json::Value& entry : entries) {
    if (!entry.isObject() || !entry.isMember("identity") || !entry.isMember("package")) continue;
    // Both members are texts by the module's rule; a value it refuses reads as "". Text that
    // does not parse leaves a null identity, which the operation refuses: the entry fails.
    std::string identityText;
    std::string package;
    pn::ParamText(entry["identity"], identityText);
    pn::ParamText(entry["package"], package);
    Json::Value identity;
    pn::fromString(identity, identityText);
    if (device_unpair(user, package, identity) < 0) {
      pn::AnswerError(response, pn::kErrorDeviceOperation);
      failed = true;
    }
  }
  if (!failed) response->SetSuccess(Json::Value());
}
