// `wexo-webapi serve` with a test certificate, one per test case, and the libcurl client that
// speaks to it (a real TLS client that checks the certificate against the one the test made).
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pn_test.h"
#include "webapi/http/channel.h"

namespace tls_test {

using ::testing::HasSubstr;
using ::testing::Not;

inline std::string Password() {
  const char* password = std::getenv("WEXO_SANDBOX_PASSWORD");
  return password != nullptr ? password : "";
}

// A self-signed certificate for 127.0.0.1 and localhost and its key, readable by the HTTP
// process's account as the package makes them (root, its group, 0640).
inline void MakePair(const std::string& cert, const std::string& key) {
  const pn_test::RunResult made = pn_test::Run(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
       "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(::chown(key.c_str(), 0, pn_test::Gid("nobody")), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
}

// Puts `content` at `path` as a new file renamed over it, as a renewal does.
inline void Replace(const std::string& path, const std::string& content, mode_t mode, gid_t group) {
  const std::string partial = path + ".new";
  pn_test::WriteFile(partial, content, "root", mode);
  ASSERT_EQ(::chown(partial.c_str(), 0, group), 0);
  ASSERT_EQ(::rename(partial.c_str(), path.c_str()), 0);
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;  // the head as received, lower-cased names and all
  std::string body;
  Json::Value json;
  long connects = 0;  // new connections this request made (0: an open one served it)

  std::string Header(const std::string& name) const {
    const std::string wanted = "\n" + name + ":";
    const size_t at = headers.find(wanted);
    if (at == std::string::npos) return "";
    size_t start = at + wanted.size();
    while (start < headers.size() && headers[start] == ' ') ++start;
    return headers.substr(start, headers.find('\r', start) - start);
  }
};

// One client; its connection stays open from one request to the next.
class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The certificate the server's must be (none: the server is not checked).
  void TrustOnly(const std::string& cert) { cert_ = cert; }
  // A source address of its own (another loopback address stands for another machine).
  void From(const std::string& source) { source_ = source; }
  // At most TLS 1.1, and every cipher the client's library has.
  void OldTls() { oldTls_ = true; }

  Reply Get(const std::string& url, const std::vector<std::string>& headers = {}) {
    return Perform(url, nullptr, headers);
  }
  Reply Post(const std::string& url, const std::string& form,
             const std::vector<std::string>& headers = {}) {
    return Perform(url, &form, headers);
  }

 private:
  static size_t Append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  Reply Perform(const std::string& url, const std::string* form,
                const std::vector<std::string>& headers) {
    Reply reply;
    reply.headers = "\n";
    std::string lowered;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &lowered);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, cert_.empty() ? 0L : 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, cert_.empty() ? 0L : 2L);
    if (!cert_.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, cert_.c_str());
    if (!source_.empty()) curl_easy_setopt(curl_, CURLOPT_INTERFACE, source_.c_str());
    if (oldTls_) {
      curl_easy_setopt(curl_, CURLOPT_SSLVERSION,
                       CURL_SSLVERSION_TLSv1_1 | CURL_SSLVERSION_MAX_TLSv1_1);
      curl_easy_setopt(curl_, CURLOPT_SSL_CIPHER_LIST, "DEFAULT@SECLEVEL=0");
    }
    if (form != nullptr) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form->c_str());
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    curl_slist* list = nullptr;
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    reply.code = curl_easy_perform(curl_);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.connects);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers += lowered;
    wexo::http::ParseJsonText(reply.body, &reply.json);
    return reply;
  }

  CURL* curl_;
  std::string cert_, source_;
  bool oldTls_ = false;
};

inline std::string Form(const std::string& account, const std::string& password) {
  return "account=" + account + "&passwd=" + password;
}

// Waits (with a bound that only fails) until `done` holds.
template <typename Condition>
bool Eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// `wexo-webapi serve` on 127.0.0.1 with a test certificate, and its lines of where it listens.
class TlsTest : public ::testing::Test {
 protected:
  virtual bool Tls() const { return true; }
  virtual std::vector<std::string> Options() const { return {}; }

  void SetUp() override {
    ASSERT_FALSE(Password().empty()) << "WEXO_SANDBOX_PASSWORD is not set";
    std::string dir = pn_test::TempPath("tls_test.XXXXXX");
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    cert_ = dir_ + "/host.crt";
    key_ = dir_ + "/host.key";
    if (Tls()) MakePair(cert_, key_);

    const std::string build = pn_test::BuildDir();
    std::vector<std::string> args = {build + "/bin/wexo-webapi", "serve", "--listen",
                                     "127.0.0.1:0", "--workers", "1", "--module",
                                     build + "/lib/WEXO.Core.PersonalNotification.so"};
    if (Tls()) {
      args.insert(args.end(), {"--tls-cert", cert_, "--tls-key", key_});
    }
    for (const std::string& option : Options()) args.push_back(option);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    const bool redirects = std::find(args.begin(), args.end(), "--redirect-listen") != args.end();
    for (int lines = redirects ? 2 : 1; lines > 0 && ::read(out[0], &c, 1) == 1;) {
      if (c == '\n') {
        printed_.push_back(line);
        line.clear();
        --lines;
      } else {
        line += c;
      }
    }
    ::close(out[0]);
    ASSERT_FALSE(printed_.empty()) << "serve printed nothing";
    base_ = printed_[0].substr(printed_[0].find("http"));
    base_.pop_back();  // the final "/"
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "serve ended with " << status;
    }
    pn_test::RemoveTree(dir_);
  }

  // Whether the system log has a line containing `text`, waiting for it.
  static bool Logged(const std::string& text) {
    return Eventually([&] {
      return pn_test::ReadFile("/var/log/wexo/syslog").find(text) != std::string::npos;
    });
  }

  std::string dir_, cert_, key_;
  pid_t pid_ = -1;
  std::vector<std::string> printed_;
  std::string base_;  // "https://127.0.0.1:PORT"
};

}  // namespace tls_test
