// Fuzz entry: a package's category file ("notification_category") as Filter list reads it,
// beside the filter file generated from the package's own templates. Whatever the file holds,
// the answer is an object of levels, each an array of the package's entries with its targets.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_module.h"

namespace {

constexpr char kFile[] = "/var/packages/BackupCenter/target/ui/texts/enu/notification_category";

Json::Value ListBackupCenter() {
  Json::Value params(Json::objectValue);
  params["packages"] = "BackupCenter";
  return pn_fuzz::Module::Get().Call("Filter", "list", "alice", params).data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pn_fuzz::Check;
  // The first list has the category and filter files generated from the templates.
  static const bool prepared = (ListBackupCenter(), true);
  Check(prepared, "prepared");
  pn_fuzz::WriteFile(kFile, std::string(reinterpret_cast<const char*>(data), size), "root", 0644);

  Json::Value params(Json::objectValue);
  params["packages"] = "BackupCenter";
  const pn_fuzz::Answer answer = pn_fuzz::Module::Get().Call("Filter", "list", "alice", params);
  Check(answer.success && answer.data.isObject(), "list answers an object");
  Check(answer.data["Important"].isArray() && answer.data["Information"].isArray(),
        "both standard levels are there");
  for (const std::string& level : answer.data.getMemberNames()) {
    const Json::Value& entries = answer.data[level];
    Check(entries.isArray() && (!entries.empty() || level == "Important" || level == "Information"),
          "a level is a non-empty array");
    for (const Json::Value& entry : entries) {
      Check(entry.isObject() && entry["pkg_name"] == "BackupCenter", "an entry names its package");
      Check(entry["mail"].isBool() && entry["mobile"].isBool() && entry["desktop"].isBool() &&
                entry["warnPercent"] == -1,
            "an entry carries its targets");
    }
  }
  return 0;
}
