// pn_test::MailServer: sandbox/wexo-mailserver as a child of the test.
#include "mail_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "pn_test.h"

namespace pn_test {
namespace {

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The header block's lines, each folded line joined to its first.
std::vector<std::string> HeaderLines(const std::string& raw) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < raw.size()) {
    size_t end = raw.find('\n', at);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      lines.back() += line;
    } else {
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace

MailServer::MailServer(int port, int tlsPort) : port_(port) {
  const std::string base = TempDir() + "/mail-" + std::to_string(port);
  maildir_ = base + "/Maildir";
  log_ = base + ".log";
  const std::string ready = base + ".ready";
  if (tlsPort != 0) caFile_ = base + "/cert.pem";
  std::filesystem::create_directories(base);
  std::filesystem::remove(ready);
  script_ = ::fork();
  if (script_ == 0) {
    const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    const std::string portText = std::to_string(port);
    const std::string tlsText = std::to_string(tlsPort);
    std::vector<const char*> argv = {PN_MAILSERVER_SCRIPT, "--maildir", maildir_.c_str(),
                                     "--port", portText.c_str(), "--ready", ready.c_str()};
    if (tlsPort != 0) {
      for (const char* arg : {"--tls-port", tlsText.c_str(), "--tls-cert", caFile_.c_str()}) {
        argv.push_back(arg);
      }
    }
    argv.push_back(nullptr);
    ::execv(PN_MAILSERVER_SCRIPT, const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  if (script_ < 0) {
    ADD_FAILURE() << "fork failed";
    return;
  }
  for (int i = 0; i < 400 && server_ <= 0; ++i) {
    const std::string pid = ReadFile(ready);
    if (!pid.empty() && pid.back() == '\n') server_ = std::atoi(pid.c_str());
    int status;
    if (server_ <= 0 && ::waitpid(script_, &status, WNOHANG) == script_) {
      script_ = -1;
      break;
    }
    if (server_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_GT(server_, 0) << "the mail server did not start:\n" << Log();
}

MailServer::~MailServer() {
  if (script_ <= 0) return;
  ::kill(script_, SIGTERM);
  int status;
  ::waitpid(script_, &status, 0);
}

std::vector<std::string> MailServer::Delivered() {
  // Idle when the queue lists no envelope.
  bool idle = false;
  for (int i = 0; i < 400 && !idle; ++i) {
    const RunResult queue = Run({"nsenter", "-t", std::to_string(server_), "-m", "smtpctl",
                                 "show", "queue"});
    idle = queue.status == 0 && queue.out.empty();
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(idle) << "the mail server's queue did not empty:\n" << Log();
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> files;
  for (const auto& entry : std::filesystem::directory_iterator(maildir_ + "/new")) {
    files.emplace_back(entry.last_write_time(), entry.path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> messages;
  for (const auto& file : files) messages.push_back(ReadFile(file.second));
  return messages;
}

std::string MailServer::Log() const { return ReadFile(log_); }

std::vector<std::string> HeaderValues(const std::string& raw, const std::string& name) {
  std::vector<std::string> values;
  const std::string wanted = Lower(name);
  for (const std::string& line : HeaderLines(raw)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || Lower(line.substr(0, colon)) != wanted) continue;
    size_t from = colon + 1;
    while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
    values.push_back(line.substr(from));
  }
  return values;
}

std::vector<std::string> HeaderNames(const std::string& raw) {
  std::vector<std::string> names;
  for (const std::string& line : HeaderLines(raw)) names.push_back(line.substr(0, line.find(':')));
  return names;
}

std::string Body(const std::string& raw) {
  size_t at = raw.find("\r\n\r\n");
  if (at != std::string::npos) return raw.substr(at + 4);
  at = raw.find("\n\n");
  return at != std::string::npos ? raw.substr(at + 2) : std::string();
}

std::string DecodeBase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t value = kAlphabet.find(c);
    if (value == std::string::npos) continue;
    bits = bits << 6 | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xFF);
    }
  }
  return out;
}

std::string DecodeHeader(const std::string& value) {
  std::string out;
  size_t at = 0;
  while (at < value.size()) {
    const size_t start = value.find("=?UTF-8?B?", at);
    const size_t end = start == std::string::npos ? start : value.find("?=", start + 10);
    if (end == std::string::npos) {
      out += value.substr(at);
      break;
    }
    out += value.substr(at, start - at) + DecodeBase64(value.substr(start + 10, end - start - 10));
    at = end + 2;
    // Space between two encoded words is folding, not text.
    size_t next = at;
    while (next < value.size() && value[next] == ' ') ++next;
    if (value.compare(next, 10, "=?UTF-8?B?") == 0) at = next;
  }
  return out;
}

}  // namespace pn_test
