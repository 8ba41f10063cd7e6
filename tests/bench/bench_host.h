// The benchmarks' host: the module loaded through the real host library, resting as "system"
// as a host process does. A module that cannot be loaded ends the benchmark (exit 2).
#ifndef PN_TESTS_BENCH_BENCH_HOST_H_
#define PN_TESTS_BENCH_BENCH_HOST_H_

#include <cstdio>
#include <cstdlib>
#include <string>

#include <json/value.h>

#include "tests/support/pn_test.h"
#include "webapi/host.h"

namespace pn_bench {

class Host {
 public:
  static Host& Get() {
    static Host host;
    return host;
  }
  // The method of "WEXO.Core.PersonalNotification." + api, version 1, for the login user.
  wexo::webapi::CallResult Call(const std::string& user, const std::string& api,
                                const std::string& method,
                                const Json::Value& params = Json::Value(Json::objectValue)) {
    return host_.Call(user, "WEXO.Core.PersonalNotification." + api, 1, method, params);
  }

 private:
  Host() {
    std::string error;
    if (!host_.Load(pn_test::BuildDir() + "/lib/WEXO.Core.PersonalNotification.so", &error) ||
        !host_.RestAsSystem()) {
      std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
      std::exit(2);
    }
  }
  wexo::webapi::ModuleHost host_;
};

}  // namespace pn_bench

#endif  // PN_TESTS_BENCH_BENCH_HOST_H_
