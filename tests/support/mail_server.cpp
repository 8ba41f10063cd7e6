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

// An empty TMPDIR counts as unset; taken as it is, it would put the servers' folders directly
// under "/".
std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The cast to unsigned char matters: tolower is undefined for the negative values that bytes above
// 0x7F have in a signed char.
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
    // A last line without a newline still counts, and at = end + 1 then ends the loop.
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    // The first empty line separates header and body, so nothing from the body is read as a
    // header.
    if (line.empty()) break;
    // The joined line keeps its leading blank: "Subject: a" and " b" become "Subject: a b". A
    // blank-led line with none before it stays a line of its own.
    if ((line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      lines.back() += line;
    } else {
      lines.push_back(line);
    }
  }
  return lines;
}

// Runs a server script as a child writing to `log`, and waits until it writes its PID into
// `ready`. *script is the child (-1 when it ended early); returns the server's PID, or 0.
pid_t StartServer(const std::vector<std::string>& args, const std::string& log,
                  const std::string& ready, pid_t* script) {
  // A ready file left by an earlier run would be read as the PID of the new server.
  std::filesystem::remove(ready);
  *script = ::fork();
  if (*script == 0) {
    // The copies made by dup2 stay open across exec, while this descriptor closes itself. If the
    // log cannot be opened, the child keeps the test's own output.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    // The pointers refer to the strings in args, which stay in place until execv; the list must
    // end with a null pointer. execv does not search PATH, so args[0] has to be a path.
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  if (*script < 0) {
    ADD_FAILURE() << "fork failed";
    return 0;
  }
  pid_t server = 0;
  // 400 rounds of 25 ms give the server about 10 seconds.
  for (int i = 0; i < 400 && server <= 0; ++i) {
    const std::string pid = ReadFile(ready);
    // The newline marks a completely written file. Without it, "123" read halfway through
    // "12345\n" would pass for a PID.
    if (!pid.empty() && pid.back() == '\n') server = std::atoi(pid.c_str());
    int status;
    // WNOHANG only looks whether the child has ended. If so it is reaped here, and -1 keeps
    // StopServer from signalling a PID that may by then belong to another process.
    if (server <= 0 && ::waitpid(*script, &status, WNOHANG) == *script) {
      *script = -1;
      break;
    }
    if (server <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_GT(server, 0) << "the mail server did not start:\n" << ReadFile(log);
  return server;
}

void StopServer(pid_t script) {
  // kill with 0 or -1 would reach the process group or every process it may signal, so a script
  // that never ran or has already ended is skipped.
  if (script <= 0) return;
  ::kill(script, SIGTERM);
  int status;
  ::waitpid(script, &status, 0);
}

// The raw messages of a Maildir, oldest first.
std::vector<std::string> MaildirMessages(const std::string& maildir) {
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> files;
  for (const auto& entry : std::filesystem::directory_iterator(maildir + "/new")) {
    // Pairs sort by time first and by path among equal times, so the result is the same on every
    // call.
    files.emplace_back(entry.last_write_time(), entry.path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> messages;
  for (const auto& file : files) messages.push_back(ReadFile(file.second));
  return messages;
}

}  // namespace

// Name and port make up every path, such as "mail-2525", so servers on different ports share no
// file. caFile_ stays empty without TLS.
ServerProcess::ServerProcess(const std::string& name, int port, bool tls)
    : base_(TempDir() + "/" + name + "-" + std::to_string(port)),
      port_(port),
      maildir_(base_ + "/Maildir"),
      log_(base_ + ".log"),
      caFile_(tls ? base_ + "/cert.pem" : "") {
  std::filesystem::create_directories(base_);
}

ServerProcess::~ServerProcess() { StopServer(script_); }

// Stores two PIDs: script_ is the child that the destructor stops, server_ the process named in
// the ready file.
void ServerProcess::Start(std::vector<std::string> args) {
  args.push_back("--ready");
  args.push_back(base_ + ".ready");
  server_ = StartServer(args, log_, base_ + ".ready", &script_);
}

std::vector<std::string> ServerProcess::Messages() const { return MaildirMessages(maildir_); }

std::string ServerProcess::Log() const { return ReadFile(log_); }

// A tlsPort of 0 means no TLS: the options are left out and CaFile() is empty.
MailServer::MailServer(int port, int tlsPort) : ServerProcess("mail", port, tlsPort != 0) {
  std::vector<std::string> args = {PN_MAILSERVER_SCRIPT, "--maildir", Maildir(), "--port",
                                   std::to_string(port)};
  if (tlsPort != 0) {
    for (const std::string& arg :
         {std::string("--tls-port"), std::to_string(tlsPort), std::string("--tls-cert"), CaFile()}) {
      args.push_back(arg);
    }
  }
  Start(args);
}

std::vector<std::string> MailServer::Delivered() {
  // Idle when the queue lists no envelope.
  bool idle = false;
  for (int i = 0; i < 400 && !idle; ++i) {
    // Entering the server's mount namespace makes smtpctl find the control socket of this server,
    // also when another one runs beside it.
    const RunResult queue = Run({"nsenter", "-t", std::to_string(server_), "-m", "smtpctl",
                                 "show", "queue"});
    // A failed smtpctl prints nothing useful either, so empty output counts only together with
    // status 0.
    idle = queue.status == 0 && queue.out.empty();
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // A queue that never empties is reported but does not stop here; the caller still gets what has
  // arrived.
  EXPECT_TRUE(idle) << "the mail server's queue did not empty:\n" << Log();
  return Messages();
}

SubmissionServer::SubmissionServer(int port, const std::string& login,
                                   const std::string& password)
    : ServerProcess("submission", port, true) {
  const std::string passwordFile = base_ + "/password";
  // The file has to exist before Start, and its folder was made by the base constructor. The
  // server is given the path, not the password.
  WriteFile(passwordFile, password + "\n");
  Start({PN_SUBMISSION_SERVER_SCRIPT, "--maildir", Maildir(), "--port", std::to_string(port),
         "--login", login, "--password-file", passwordFile, "--tls-cert", CaFile()});
}

// Names match in any letter case, and a repeated header gives one value each, in message order.
// Only blanks before the value are removed.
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
  // For a line without a colon find returns npos, and the whole line is taken as the name.
  for (const std::string& line : HeaderLines(raw)) names.push_back(line.substr(0, line.find(':')));
  return names;
}

// Tries CRLF line ends first, then plain LF. A message without an empty line has an empty body.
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
    // Line breaks and the "=" padding are not in the alphabet and are skipped.
    if (value == std::string::npos) continue;
    bits = bits << 6 | static_cast<uint32_t>(value);
    count += 6;
    // Six bits come in per character and a byte goes out once eight are there. "TWE=" brings 18
    // bits, which give "Ma"; the last 2 are dropped. Bits already used are shifted out at the top
    // and masked off below.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xFF);
    }
  }
  return out;
}

// Decodes only words that start exactly with "=?UTF-8?B?", which is 10 characters long; other
// encodings pass through unchanged.
std::string DecodeHeader(const std::string& value) {
  std::string out;
  size_t at = 0;
  while (at < value.size()) {
    const size_t start = value.find("=?UTF-8?B?", at);
    const size_t end = start == std::string::npos ? start : value.find("?=", start + 10);
    // With no further word, or one without its closing "?=", the rest is copied as it stands.
    if (end == std::string::npos) {
      out += value.substr(at);
      break;
    }
    out += value.substr(at, start - at) + DecodeBase64(value.substr(start + 10, end - start - 10));
    at = end + 2;
    // Space between two encoded words is folding, not text.
    size_t next = at;
    while (next < value.size() && value[next] == ' ') ++next;
    // The spaces are skipped only if another word follows: "=?UTF-8?B?TWE=?= =?UTF-8?B?TWE=?= x"
    // gives "MaMa x", with the space before x kept.
    if (value.compare(next, 10, "=?UTF-8?B?") == 0) at = next;
  }
  return out;
}

}  // namespace pn_test
