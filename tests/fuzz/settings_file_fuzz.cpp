// Fuzz entry: the per-user settings file ("notification_event.settings") as Settings get and
// set read it. Get answers the stored entry (both switches off without "email_enable", or for
// a file larger than the readers take); set either stores the package's entry beside the
// other members, or fails and leaves the bytes as they were: only for a file that is no JSON
// object, or when the file it would write is larger than the readers take.
#include <cstddef>
#include <cstdint>
#include <string>

#include <json/writer.h>

#include "frame/JsonText.h"
#include "fuzz_module.h"
#include "wlibc/wlibc.h"

namespace {

constexpr char kFile[] = "/usr/wexo/etc/preference/alice/notification_event.settings";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pn_fuzz::Check;
  pn_fuzz::Module& module = pn_fuzz::Module::Get();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  pn_fuzz::WriteFile(kFile, bytes, "alice", 0600);

  Json::Value get(Json::objectValue);
  get["package"] = "BackupCenter";
  const pn_fuzz::Answer got = module.Call("Settings", "get", "alice", get);
  Json::Value before;
  const bool wasJson = size <= WLIBC_SMALL_FILE_MAX && pn::fromString(before, bytes);
  // The stored entry as it stands, or, without "email_enable", with both switches off.
  Json::Value expected(Json::objectValue);
  if (wasJson && before.isObject() && before["BackupCenter"].isObject()) {
    expected = before["BackupCenter"];
  }
  if (!expected.isMember("email_enable")) {
    expected["email_enable"] = false;
    expected["mobile_enable"] = false;
  }
  Check(got.success && got.data == expected, "get answers the stored entry");

  Json::Value set(Json::objectValue);
  set["package"] = "BackupCenter";
  set["email_enable"] = true;
  set["mobile_enable"] = false;
  const pn_fuzz::Answer stored = module.Call("Settings", "set", "alice", set);
  if (stored.success) {
    Json::Value after;
    Check(pn::fromString(after, pn_fuzz::ReadFile(kFile)) && after.isObject(),
          "set leaves a JSON object");
    Check(after["BackupCenter"] == set, "set stores the entry");
    if (wasJson && before.isObject()) {
      for (const std::string& name : before.getMemberNames()) {
        Check(name == "BackupCenter" || after[name] == before[name], "set keeps other members");
      }
    }
  } else {
    Check(stored.code == 117, "set fails with 117");
    Check(pn_fuzz::ReadFile(kFile) == bytes, "a failed set keeps the file");
    const bool couldStore = wasJson && (before.isObject() || before.isNull());
    bool tooLarge = false;
    if (couldStore) {
      // The text that set would write, as the store writes it.
      Json::Value after = before;
      after["BackupCenter"] = set;
      Json::StreamWriterBuilder writer;
      writer["indentation"] = "  ";
      writer["emitUTF8"] = true;
      tooLarge = Json::writeString(writer, after).size() + 1 > WLIBC_SMALL_FILE_MAX;
    }
    Check(!couldStore || tooLarge, "set fails only on other JSON or a file too large to read");
  }
  return 0;
}
