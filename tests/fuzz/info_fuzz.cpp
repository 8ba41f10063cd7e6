// Fuzz entry: a package's INFO file as the module reads its display name and its interface
// directory: through Filter list, Settings set (which resolves the package's directories) and
// the test message of Event fire. Every answer stays one the method may give.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_module.h"

namespace {

constexpr char kFile[] = "/var/packages/MediaShelf/INFO";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pn_fuzz::Check;
  pn_fuzz::Module& module = pn_fuzz::Module::Get();
  pn_fuzz::WriteFile(kFile, std::string(reinterpret_cast<const char*>(data), size), "root", 0644);

  Json::Value list(Json::objectValue);
  list["packages"] = "MediaShelf,qor";
  const pn_fuzz::Answer listed = module.Call("Filter", "list", "alice", list);
  Check(
      listed.success && listed.data["Important"].isArray() && listed.data["Information"].isArray(),
      "list answers its levels");

  Json::Value set(Json::objectValue);
  set["package"] = "MediaShelf";
  set["email_enable"] = true;
  set["mobile_enable"] = true;
  const pn_fuzz::Answer stored = module.Call("Settings", "set", "alice", set);
  Check(stored.success || stored.code == 117, "set stores or fails with 117");

  Json::Value fire(Json::objectValue);
  fire["package"] = "MediaShelf";
  const pn_fuzz::Answer fired = module.Call("Event", "fire", "alice", fire);
  Check(fired.success || fired.code == 101, "fire sends or fails with 101");
  return 0;
}
