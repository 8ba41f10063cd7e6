// notification_utils (to be built).
#include <cstdio>

int main() {
  std::fprintf(stderr, "notification_utils: not built yet\n");
  return 1;
}
