/*
 * Builds a TLS server context from a PEM certificate and key, and replaces it when either file
 * changes. Load() sets the first context; Watch() then starts a timer loop in Look(), which calls
 * ReloadIfChanged() and arms itself again. The mutex guards the current context and the file
 * stamps only, so files are read and parsed outside it and Current() does not wait for that work.
 * A pair that fails to load leaves the current context in place.
 */
#include "webapi/http/tls.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "wlibc/log.h"

namespace wexo::http {
namespace {

namespace asio = boost::asio;

constexpr off_t kMaxPemBytes = 1024 * 1024;

// The whole of a regular file of at most kMaxPemBytes, opened without waiting (a FIFO there
// must not hold up the thread that looks); false with *problem otherwise.
bool ReadPem(const std::string& path, std::string* out, std::string* problem) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *problem = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The checks use the open descriptor, so they hold for the very file that is read, even if
  // another is renamed over the path meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPemBytes;
  if (!ok) *problem = path + " is not a regular file of at most 1 MiB";
  out->assign(ok ? static_cast<size_t>(st.st_size) : 0, '\0');
  size_t done = 0;
  // The size from fstat fixes how much is read: bytes appended later are left out, and a file cut
  // short meanwhile gives a zero read, which counts as a failure.
  while (ok && done < out->size()) {
    const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *problem = "cannot read " + path + ": " + (n < 0 ? std::strerror(errno) : "it shrank");
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

std::string OpenSslProblem(const boost::system::error_code& ec) {
  std::string text = ec ? ec.message() : std::string();
  // Adds the oldest queued OpenSSL error, then the queue is emptied so that the rest cannot turn
  // up in a later message.
  if (const unsigned long code = ERR_get_error()) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof(reason));
    text = text.empty() ? reason : text + " (" + reason + ")";
  }
  ERR_clear_error();
  return text.empty() ? "unknown error" : text;
}

}  // namespace

std::shared_ptr<TlsContext> LoadTlsContext(const std::string& certPath, const std::string& keyPath,
                                           std::string* problem) {
  std::string cert, key;
  if (!ReadPem(certPath, &cert, problem)) return nullptr;
  if (!ReadPem(keyPath, &key, problem)) return nullptr;
  std::shared_ptr<TlsContext> context;
  try {
    // The error queue belongs to the thread: entries left by earlier work would otherwise be
    // reported as the cause of a failure here.
    ERR_clear_error();
    context = std::make_shared<TlsContext>(TlsContext::tls_server);
    SSL_CTX* native = context->native_handle();
    // Each step below runs only while `context` is set. The first failure resets it, so *problem
    // keeps that first cause and null is returned.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
      *problem = "cannot require TLS 1.2: " + OpenSslProblem({});
      context.reset();
    }
    boost::system::error_code ec;
    if (context) context->use_certificate_chain(asio::buffer(cert), ec);
    if (context && ec) {
      *problem = certPath + ": " + OpenSslProblem(ec);
      context.reset();
    }
    if (context) context->use_private_key(asio::buffer(key), TlsContext::pem, ec);
    if (context && ec) {
      *problem = keyPath + " does not load as the key of " + certPath + ": " + OpenSslProblem(ec);
      context.reset();
    }
    if (context && SSL_CTX_check_private_key(native) != 1) {
      *problem = keyPath + " does not load as the key of " + certPath + ": " + OpenSslProblem({});
      context.reset();
    }
  } catch (const std::exception& e) {
    *problem = std::string("cannot make a TLS context: ") + e.what();
    context.reset();
  }
  // Wipes the key text before the string frees it, also after a caught exception. OPENSSL_cleanse
  // is used because the compiler may drop a plain fill of memory that is not read again.
  OPENSSL_cleanse(key.data(), key.size());
  return context;
}

bool TlsPair::Load(std::string* problem) {
  // The stamps before the reading: a change in between is seen at the next look.
  const std::pair<Stamp, Stamp> stamps{Stamp::Of(certPath_.c_str()), Stamp::Of(keyPath_.c_str())};
  std::shared_ptr<TlsContext> context = LoadTlsContext(certPath_, keyPath_, problem);
  if (!context) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  seen_ = stamps;
  current_ = std::move(context);
  return true;
}

std::shared_ptr<TlsContext> TlsPair::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

bool TlsPair::ReloadIfChanged() {
  const std::pair<Stamp, Stamp> stamps{Stamp::Of(certPath_.c_str()), Stamp::Of(keyPath_.c_str())};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stamps.first == seen_.first && stamps.second == seen_.second) return false;
    // A pair that does not load is tried again only once either file changes again (a
    // certificate written before its key), so its cause is logged once.
    seen_ = stamps;
  }
  std::string problem;
  std::shared_ptr<TlsContext> context = LoadTlsContext(certPath_, keyPath_, &problem);
  if (!context) {
    WEXO_LOG(LOG_ERR, "the changed TLS pair does not load, the previous one stays: %s",
             problem.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::move(context);
  }
  WEXO_LOG(LOG_NOTICE, "new connections get the changed TLS pair of %s", certPath_.c_str());
  return true;
}

void TlsPair::Watch(asio::io_context& io, std::chrono::milliseconds period) {
  period_ = period;
  // The handler holds a bare `this`, so this object has to outlive the waits on `io`. The period
  // is stored first because Look() reads it at once.
  timer_.emplace(io);
  Look();
}

void TlsPair::Look() {
  timer_->expires_after(period_);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait arrives here with an error and ends the loop.
    if (ec) return;
    // An exception leaving the handler would come out of the io_context's run() and skip the next
    // wait.
    try {
      ReloadIfChanged();
    } catch (...) {
      WEXO_LOG(LOG_ERR, "the look at the TLS pair failed with an exception");
    }
    // The next wait starts only after this look is done, so looks do not overlap; a slow load just
    // adds to the period.
    Look();
  });
}

}  // namespace wexo::http
