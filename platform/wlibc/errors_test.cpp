// The error state: per thread, with the file and line where it was set.
#include <gtest/gtest.h>

#include <thread>

#include "wlibc/wlibc.h"

namespace {

TEST(ErrorState, IsPerThreadWithItsLocation) {
  WLIBCErrClear();
  EXPECT_EQ(WLIBCErrGet(), 0);
  WLIBCErrSetEx(WLIBC_ERR_OUT_OF_MEMORY, "Filter.cpp", 42);
  const char* file = nullptr;
  int line = 0;
  EXPECT_EQ(WLIBCErrGetLocation(&file, &line), WLIBC_ERR_OUT_OF_MEMORY);
  EXPECT_STREQ(file, "Filter.cpp");
  EXPECT_EQ(line, 42);
  // A new thread must start at 0, and the 7 it sets must not show in the outer thread after the
  // join.
  std::thread([] {
    EXPECT_EQ(WLIBCErrGet(), 0);
    WLIBCErrSetEx(7, nullptr, 1);
    const char* otherFile = nullptr;
    EXPECT_EQ(WLIBCErrGetLocation(&otherFile, nullptr), 7);
    // A null file name is stored as an empty string.
    EXPECT_STREQ(otherFile, "");
  }).join();
  EXPECT_EQ(WLIBCErrGet(), WLIBC_ERR_OUT_OF_MEMORY);
  WLIBCErrClear();
  // Location pointers are filled even when the code is 0.
  EXPECT_EQ(WLIBCErrGetLocation(&file, &line), 0);
  EXPECT_STREQ(file, "");
  EXPECT_EQ(line, 0);
}

}  // namespace
