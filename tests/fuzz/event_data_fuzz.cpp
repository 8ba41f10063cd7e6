// Fuzz entry: the extra data that the service's database keeps for an event, as a pull reads
// it to fill the event's template. Whatever the text, the pull answers the event with a
// message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pn_fuzz::Check;
  pn_fuzz::Module& module = pn_fuzz::Module::Get();
  static const bool fired = [] {
    Json::Value fire(Json::objectValue);
    fire["package"] = "BackupCenter";
    fire["tag"] = "BackupFailed";
    fire["extra_info"]["TASK"] = "nightly";
    return pn_fuzz::Module::Get().Call("Event", "fire", "alice", fire).success;
  }();
  Check(fired, "an event to pull");
  pn_fuzz::Sql("UPDATE events SET extra_data = ?1",
               {std::string(reinterpret_cast<const char*>(data), size)});

  Json::Value params(Json::objectValue);
  params["package"] = "BackupCenter";
  const pn_fuzz::Answer pulled = module.Call("android", "pull", "alice", params);
  Check(pulled.success && pulled.data["count"].asInt() == 1 && pulled.data["list"].size() == 1,
        "pull answers the event");
  Check(pulled.data["list"][0]["message"].isString() &&
            !pulled.data["list"][0]["message"].asString().empty(),
        "the event has a message");
  return 0;
}
