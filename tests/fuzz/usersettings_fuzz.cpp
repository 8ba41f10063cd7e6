// Fuzz entry: the accounts' user settings file ("usersettings"), by its reader alone and as a
// pull reads the user's language from it. The reader takes exactly the JSON objects; the pull
// renders the user's one event in English or German, whatever the file says.
#include <cstddef>
#include <cstdint>
#include <string>

#include "accounts/accounts.h"
#include "frame/JsonText.h"
#include "fuzz_module.h"

namespace {

constexpr char kFile[] = "/usr/wexo/etc/preference/alice/usersettings";

// Each call overwrites alice's settings file before pulling, so the answer reflects just the text
// passed in. An event must already have been fired, since a count other than 1 aborts the check.
std::string PulledMessage(const std::string& settings) {
  pn_fuzz::WriteFile(kFile, settings, "alice", 0600);
  Json::Value params(Json::objectValue);
  params["package"] = "BackupCenter";
  const pn_fuzz::Answer answer = pn_fuzz::Module::Get().Call("android", "pull", "alice", params);
  pn_fuzz::Check(
      answer.success && answer.data["count"].asInt() == 1 && answer.data["list"].size() == 1,
      "pull answers the one event");
  pn_fuzz::Check(answer.data["list"][0]["message"].isString(), "the event has a message");
  return answer.data["list"][0]["message"].asString();
}

struct Renderings {
  std::string english;
  std::string german;
};

// The static local is initialised on the first call alone, so one process fires a single event
// however many inputs it runs; PulledMessage relies on that.
const Renderings& Rendered() {
  static const Renderings renderings = [] {
    Json::Value fire(Json::objectValue);
    fire["package"] = "BackupCenter";
    fire["tag"] = "BackupFailed";
    fire["extra_info"]["TASK"] = "nightly";
    pn_fuzz::Check(pn_fuzz::Module::Get().Call("Event", "fire", "alice", fire).success,
                   "an event to pull");
    Renderings both;
    both.english = PulledMessage(R"({"Personal": {"lang": "enu"}})");
    both.german = PulledMessage(R"({"Personal": {"lang": "ger"}})");
    // If both texts were equal, a pull that ignored the language would still pass the final check.
    pn_fuzz::Check(both.english != both.german, "two languages to tell apart");
    return both;
  }();
  return renderings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pn_fuzz::Check;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Starting from an empty array makes an untouched output recognisable: "{}" must return 1 and
  // leave an object, while "[1]" must return 0 and leave this array empty.
  Json::Value parsed(Json::arrayValue);
  Json::Value reference;
  const bool isObject = pn::fromString(reference, bytes) && reference.isObject();
  Check(ParseUserJsonSettings(bytes, parsed) == (isObject ? 1 : 0), "objects, and only those");
  Check(isObject ? parsed == reference : parsed == Json::Value(Json::arrayValue),
        "the object read, or the output untouched");

  // This comes before the pull on the fuzzed bytes because its first call fires the event they
  // need.
  const Renderings& rendered = Rendered();
  const std::string message = PulledMessage(bytes);
  Check(message == rendered.english || message == rendered.german, "rendered in a known language");
  return 0;
}
