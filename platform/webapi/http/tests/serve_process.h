// The HTTP host of the build as its own process, for the tests that speak to it over sockets.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pn_test.h"

namespace http_test {

// Starts `wexo-webapi serve --listen 127.0.0.1:0 ARGUMENTS...` and reads the port it prints.
// Returns the process id (-1 when it cannot be started) and sets *port, 0 when no port was
// printed; *printed holds its first line for a failure message.
inline pid_t StartServe(const std::vector<std::string>& arguments, unsigned short* port,
                        std::string* printed) {
  *port = 0;
  printed->clear();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  const std::string program = pn_test::BuildDir() + "/bin/wexo-webapi";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    std::vector<std::string> args = {program, "serve", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char c;
  while (pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') *printed += c;
  ::close(out[0]);
  const std::string prefix = "http://127.0.0.1:";
  const size_t at = printed->find(prefix);
  if (at != std::string::npos) {
    *port = static_cast<unsigned short>(std::atoi(printed->c_str() + at + prefix.size()));
  }
  return pid;
}

// Ends it with SIGTERM and returns its wait status.
inline int StopServe(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace http_test
