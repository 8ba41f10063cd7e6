#include "webapi/http/serve.h"

#include <cstdio>

namespace wexo::http {

int RunServe(int, char**) {
  std::fprintf(stderr, "wexo-webapi: serve is not built yet\n");
  return 2;
}

}  // namespace wexo::http
