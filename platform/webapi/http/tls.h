// HTTPS for `wexo-webapi serve`: the certificate and key of the listener, reloaded when their
// files change, and the one stream type a connection uses whether it speaks TLS or not.
//
// The pair is read by the HTTP process itself, under the ids of `--http-user` (it holds no
// root): the key file must be readable by that account, as the package makes it (owner root,
// group of the account, mode 0640). So a renewed pair needs no privileged step and no restart:
// the process reads it the moment it sees the files change.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_TLS_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_TLS_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "wlibc/file_stamp.h"

namespace wexo::http {

using TlsContext = boost::asio::ssl::context;

// A server context for the PEM certificate chain and key at these paths: TLS 1.2 at least,
// the system's default ciphers. None, with *problem set, when either file does not read or
// the key is not the certificate's.
std::shared_ptr<TlsContext> LoadTlsContext(const std::string& certPath, const std::string& keyPath,
                                           std::string* problem);

// The context new connections get. Thread-safe.
class TlsPair {
 public:
  TlsPair(std::string certPath, std::string keyPath)
      : certPath_(std::move(certPath)), keyPath_(std::move(keyPath)) {}

  // The first load; false with *problem when the pair does not load.
  bool Load(std::string* problem);
  // The context for a new connection; a connection keeps the one it got.
  std::shared_ptr<TlsContext> Current() const;
  // When either file changed since the last look, loads the pair: one that loads replaces the
  // current context (true); one that does not is logged once and the current one stays.
  bool ReloadIfChanged();
  // Runs ReloadIfChanged() every `period` on `io` until it stops.
  void Watch(boost::asio::io_context& io, std::chrono::milliseconds period);

 private:
  // What tells that a file changed: a new file renamed over it, or one written in place.
  using Stamp = wlibc::FileStamp;
  void Look();

  const std::string certPath_;
  const std::string keyPath_;
  mutable std::mutex mutex_;
  std::shared_ptr<TlsContext> current_;
  std::pair<Stamp, Stamp> seen_;  // of the files at the last look
  std::optional<boost::asio::steady_timer> timer_;
  std::chrono::milliseconds period_{0};
};

// A connection's byte stream: TCP alone, or TLS over it. Either way the TCP stream below keeps
// the timeouts (expires_after) and the socket. Models Asio's AsyncReadStream and
// AsyncWriteStream for completion handlers.
class Transport {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  // `tls` null: plain TCP.
  Transport(boost::asio::ip::tcp::socket socket, std::shared_ptr<TlsContext> tls)
      : context_(std::move(tls)) {
    if (context_) {
      tls_.emplace(std::move(socket), *context_);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  bool Secure() const { return tls_.has_value(); }
  boost::beast::tcp_stream& Tcp() { return tls_ ? boost::beast::get_lowest_layer(*tls_) : *plain_; }
  boost::asio::ip::tcp::socket& socket() { return Tcp().socket(); }
  executor_type get_executor() { return Tcp().get_executor(); }
  template <typename Duration>
  void expires_after(Duration duration) {
    Tcp().expires_after(duration);
  }
  void expires_never() { Tcp().expires_never(); }

  // The server's side of the TLS handshake; plain TCP has none and completes at once.
  template <typename Handler>
  void AsyncHandshake(Handler&& handler) {
    if (tls_) {
      tls_->async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(handler));
    } else {
      boost::asio::post(get_executor(), [handler = std::forward<Handler>(handler)]() mutable {
        handler(boost::system::error_code());
      });
    }
  }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_read_some(buffers, std::forward<Handler>(handler));
    }
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  std::shared_ptr<TlsContext> context_;  // outlives the stream that uses it
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
  std::optional<boost::beast::tcp_stream> plain_;
};

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_TLS_H_
