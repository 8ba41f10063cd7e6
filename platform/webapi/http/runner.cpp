#include "webapi/http/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "accounts/accounts.h"
#include "webapi/host.h"
#include "webapi/http/channel.h"
#include "webapi/http/pam_login.h"

namespace wexo::http {
namespace {

constexpr char kPackagesRoot[] = "/var/packages";

Json::Value ErrorAnswer() {
  Json::Value answer(Json::objectValue);
  answer["error"] = webapi::kErrorInternal;
  return answer;
}

bool IsPackageId(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == '+';
  });
}

// --- the worker: runs the handlers -----------------------------------------------------

Json::Value Handle(webapi::ModuleHost& host, const Json::Value& request) {
  const std::string op = request.get("op", "").asString();
  Json::Value answer(Json::objectValue);
  if (op == "call") {
    const Json::Value params = request["params"].isObject() ? request["params"]
                                                            : Json::Value(Json::objectValue);
    const webapi::CallResult result =
        host.Call(request["user"].asString(), request["api"].asString(),
                  request["version"].asInt(), request["method"].asString(), params);
    answer["result"] = result.ToJson();
  } else if (op == "login") {
    answer["ok"] = PamAuthenticate(request["account"].asString(), request["passwd"].asString());
  } else if (op == "whois") {
    answer["admin"] = WEXOUserIsAdministrator(request["user"].asString());
  } else if (op == "packages") {
    answer["packages"] = ListPackages(kPackagesRoot);
  } else {
    return ErrorAnswer();
  }
  return answer;
}

bool ValidRequest(const Json::Value& request) {
  if (!request.isObject() || !request["op"].isString()) return false;
  for (const char* text : {"user", "api", "method", "account", "passwd"}) {
    if (request.isMember(text) && !request[text].isString()) return false;
  }
  return !request.isMember("version") || request["version"].isInt();
}

[[noreturn]] void RunWorker(int fd, const std::vector<std::string>& modules) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  webapi::ModuleHost host;
  Json::Value ready(Json::objectValue);
  ready["ready"] = true;
  for (const std::string& path : modules) {
    std::string problem;
    if (!host.Load(path, &problem)) {
      ready["ready"] = false;
      ready["problem"] = "cannot load " + path + ": " + problem;
      break;
    }
  }
  if (ready["ready"].asBool() && !host.RestAsSystem()) {
    ready["ready"] = false;
    ready["problem"] = "cannot switch to the account \"system\"";
  }
  if (!WriteMessage(fd, ready) || !ready["ready"].asBool()) ::_exit(3);

  Json::Value request;
  while (ReadMessage(fd, &request)) {
    Json::Value answer;
    try {
      answer = ValidRequest(request) ? Handle(host, request) : ErrorAnswer();
    } catch (...) {
      syslog(LOG_ERR, "runner.cpp:%d a request failed with an exception", __LINE__);
      answer = ErrorAnswer();
    }
    if (!WriteMessage(fd, answer)) break;
  }
  ::_exit(0);
}

// --- the supervisor: relays between the HTTP process and the worker --------------------

class Worker {
 public:
  Worker(int httpFd, std::vector<std::string> modules, std::chrono::milliseconds callTimeout)
      : httpFd_(httpFd), modules_(std::move(modules)), callTimeout_(callTimeout) {}
  ~Worker() { Stop(); }

  // Starts a worker; *ready is its first message.
  bool Start(Json::Value* ready) {
    Stop();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(pair[0]);
      ::close(pair[1]);
      return false;
    }
    if (pid == 0) {
      ::close(pair[0]);
      ::close(httpFd_);
      RunWorker(pair[1], modules_);
    }
    ::close(pair[1]);
    pid_ = pid;
    fd_ = pair[0];
    if (!Receive(ready) || !(*ready)["ready"].asBool()) {
      Stop();
      return false;
    }
    return true;
  }

  // One request to the worker and its answer; false when it died or timed out (it is then
  // gone).
  bool Ask(const Json::Value& request, Json::Value* answer) {
    if (fd_ < 0) return false;
    if (!WriteMessage(fd_, request) || !Receive(answer)) {
      Stop();
      return false;
    }
    return true;
  }

  bool Running() const { return fd_ >= 0; }

  void Stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

 private:
  bool Receive(Json::Value* answer) {
    pollfd waiting{fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(callTimeout_.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      syslog(LOG_ERR, "runner.cpp:%d the worker did not answer in time", __LINE__);
      return false;
    }
    return ReadMessage(fd_, answer);
  }

  int httpFd_;
  std::vector<std::string> modules_;
  std::chrono::milliseconds callTimeout_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace

std::string KeyValueFromText(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || line.compare(0, equals, key) != 0 || equals != key.size())
      continue;
    const size_t first = line.find('"', equals);
    const size_t last = line.rfind('"');
    if (first == std::string::npos || last == first) return "";
    return line.substr(first + 1, last - first - 1);
  }
  return "";
}

Json::Value ListPackages(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> found;
  if (DIR* dir = ::opendir(root.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string id = entry->d_name;
      if (!IsPackageId(id)) continue;
      struct stat info;
      const std::string path = root + "/" + id;
      if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      std::ifstream file(path + "/INFO");
      if (!file) continue;
      std::ostringstream text;
      text << file.rdbuf();
      std::string name = KeyValueFromText(text.str(), "displayname");
      found.emplace_back(id, name.empty() ? id : name);
    }
    ::closedir(dir);
  }
  std::sort(found.begin(), found.end());
  Json::Value packages(Json::arrayValue);
  Json::Value system(Json::objectValue);
  system["id"] = "qor";
  system["name"] = "Qorbox";
  packages.append(system);
  for (const auto& [id, name] : found) {
    if (id == "qor") continue;
    Json::Value package(Json::objectValue);
    package["id"] = id;
    package["name"] = name;
    packages.append(package);
  }
  return packages;
}

int RunRunner(int fd, const std::vector<std::string>& modules,
              std::chrono::milliseconds callTimeout) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);  // Ctrl-C stops the HTTP process; its end of the channel closing
                              // stops the runner.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }

  Worker worker(fd, modules, callTimeout);
  Json::Value ready;
  const bool started = worker.Start(&ready);
  if (!started && !ready.isObject()) {
    ready = Json::Value(Json::objectValue);
    ready["ready"] = false;
    ready["problem"] = "cannot start the runner";
  }
  if (!WriteMessage(fd, ready) || !started) return 3;

  Json::Value request;
  while (ReadMessage(fd, &request)) {
    Json::Value answer;
    if (!worker.Running()) {
      Json::Value restarted;
      if (!worker.Start(&restarted)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!worker.Ask(request, &answer)) {
      syslog(LOG_ERR, "runner.cpp:%d the worker died; starting another", __LINE__);
      answer = ErrorAnswer();
      Json::Value restarted;
      worker.Start(&restarted);
    }
    if (!WriteMessage(fd, answer)) break;
  }
  return 0;
}

Json::Value RunnerClient::Ask(const Json::Value& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value answer;
  if (broken_ || !WriteMessage(fd_, request) || !ReadMessage(fd_, &answer) ||
      !answer.isObject()) {
    broken_ = true;
    return ErrorAnswer();
  }
  return answer;
}

bool RunnerClient::Broken() {
  std::lock_guard<std::mutex> lock(mutex_);
  return broken_;
}

}  // namespace wexo::http
