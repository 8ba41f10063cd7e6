// libFuzzer entry: notification_utils' parsing on arbitrary bytes. The first byte splits the
// input into a JSON text (templates or category) and a filter file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "notification_utils/utils.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = std::min<size_t>(data[0], size - 1);
  const std::string json(reinterpret_cast<const char*>(data) + 1, split);
  const std::string filter(reinterpret_cast<const char*>(data) + 1 + split, size - 1 - split);

  Json::Value value;
  std::string error;
  if (!notification_utils::ParseObject(json, value, error)) value = Json::Value();
  const Json::Value category = notification_utils::BuildCategory(value);
  std::vector<std::pair<std::string, std::string>> wanted;
  for (const std::string& tag : notification_utils::CategoryTags(category)) {
    wanted.emplace_back(tag, notification_utils::DefaultTargets(value, tag));
  }
  for (const std::string& tag : notification_utils::CategoryTags(value)) {
    wanted.emplace_back(tag, notification_utils::DefaultTargets(value, tag));
  }

  bool changed = false;
  const std::string synced = notification_utils::SyncFilter(filter, wanted, &changed);
  // Existing lines stay byte for byte, every key-able tag has a line, and a second sync adds
  // nothing.
  Check(synced.compare(0, filter.size(), filter) == 0);
  Check(changed == (synced != filter));
  const std::vector<std::string> tags = notification_utils::FilterTags(synced);
  const std::set<std::string> have(tags.begin(), tags.end());
  for (const auto& entry : wanted) {
    Check(!notification_utils::IsFilterKey(entry.first) || have.count(entry.first) == 1);
  }
  bool again = true;
  Check(notification_utils::SyncFilter(synced, wanted, &again) == synced && !again);
  return 0;
}
