// Fuzz entry: the JSON texts that the service's database keeps for a device (its data and its
// identity), as Device list, android stat and android update read them. The input up to its
// first NUL is the stored data of a device paired with that bytes as its identity, too; the
// rest is the stored data of the android device {"uuid": "u1"}.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/JsonText.h"
#include "fuzz_module.h"

namespace {

void Store(const std::string& identity, const std::string& info) {
  pn_fuzz::Sql(
      "INSERT INTO devices (user, package, identity, type, info) VALUES "
      "('alice', 'BackupCenter', ?1, 'android', ?2)",
      {identity, info});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pn_fuzz::Check;
  pn_fuzz::Module& module = pn_fuzz::Module::Get();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const size_t nul = bytes.find('\0');
  const std::string first = bytes.substr(0, nul);
  const std::string second = nul == std::string::npos ? std::string() : bytes.substr(nul + 1);

  // The service's first call creates the database.
  static const bool created =
      module.Call("Device", "list", "alice", Json::Value(Json::objectValue)).success;
  Check(created, "the database is there");
  pn_fuzz::Sql("DELETE FROM devices");
  if (first != R"({"uuid":"u1"})") Store(first, first);
  Store(R"({"uuid":"u1"})", second);

  const pn_fuzz::Answer listed =
      module.Call("Device", "list", "alice", Json::Value(Json::objectValue));
  Check(listed.success && listed.data["list"].isArray() &&
            listed.data["count"] == listed.data["list"].size(),
        "list answers its devices");
  bool foundIdentity = false;
  for (const Json::Value& device : listed.data["list"]) {
    Check(device["package"] == "BackupCenter", "a listed device keeps its package");
    Check(device["identity"].isString(), "a listed device keeps its identity text");
    foundIdentity = foundIdentity || device["identity"] == first;
  }
  Check(listed.data["count"] == 2u || first == R"({"uuid":"u1"})", "both devices are listed");
  Check(foundIdentity || first == R"({"uuid":"u1"})", "the identity text comes back as stored");

  Json::Value stat(Json::objectValue);
  stat["package"] = "BackupCenter";
  stat["uuid"] = "u1";
  const pn_fuzz::Answer paired = module.Call("android", "stat", "alice", stat);
  Check(paired.success && paired.data["is_paired"] == true, "stat finds the device");

  Json::Value update = stat;
  update["name"] = "phone";
  const pn_fuzz::Answer updated = module.Call("android", "update", "alice", update);
  Check(updated.success, "update merges into whatever was stored");
  const pn_fuzz::Answer after =
      module.Call("Device", "list", "alice", Json::Value(Json::objectValue));
  bool renamed = false;
  for (const Json::Value& device : after.data["list"]) {
    if (device["identity"] == R"({"uuid":"u1"})") renamed = device["device_name"] == "phone";
  }
  Check(renamed, "the update reaches the list");
  return 0;
}
