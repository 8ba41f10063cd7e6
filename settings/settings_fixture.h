// What the settings tests share: the system's paths, a recorder in front of notification_utils,
// and a body run in a child process.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pn_test.h"

namespace settings_test {

using pn_test::Exists;
using pn_test::ReadFile;
using pn_test::WriteFile;

inline constexpr char kTool[] = "/usr/wexo/bin/notification_utils";
inline constexpr char kToolLog[] = "/usr/wexo/tool.log";
inline constexpr char kSystemTexts[] = "/usr/wexo/wexoman/webman/texts/";
inline constexpr char kSystemFilter[] = "/usr/wexo/etc/notification/notification_filter.settings";

// Puts a recorder in front of notification_utils: every run appends its arguments to
// kToolLog, then the real tool runs unless `passThrough` is false (the run then fails).
inline void RecordToolRuns(bool passThrough = true) {
  const std::string real = std::string(kTool) + ".real";
  if (!Exists(real)) {
    ASSERT_EQ(::rename(kTool, real.c_str()), 0);
  }
  std::string script = "#!/bin/sh\necho \"$*\" >> " + std::string(kToolLog) + "\n";
  script += passThrough ? "exec " + real + " \"$@\"\n" : "exit 1\n";
  WriteFile(kTool, script, "root", 0755);
  ::unlink(kToolLog);
}
inline std::vector<std::string> ToolRuns() {
  std::vector<std::string> runs;
  const std::string text = ReadFile(kToolLog);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    runs.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return runs;
}

// Runs body in a child and returns its exit status.
template <typename Body>
int InChild(Body body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace settings_test
