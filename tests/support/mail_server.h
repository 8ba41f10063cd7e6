// A real SMTP server for a test (sandbox/wexo-mailserver): every message it accepts lands in
// one Maildir that the test reads. Needs a test registered with pn_add_test(... NET).
#ifndef PN_TESTS_SUPPORT_MAIL_SERVER_H_
#define PN_TESTS_SUPPORT_MAIL_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace pn_test {

class MailServer {
 public:
  // Starts the server on 127.0.0.1:port (and SMTP over TLS on tlsPort unless 0) and waits
  // until it accepts connections.
  explicit MailServer(int port = 2525, int tlsPort = 0);
  ~MailServer();
  MailServer(const MailServer&) = delete;
  MailServer& operator=(const MailServer&) = delete;

  int Port() const { return port_; }
  const std::string& Maildir() const { return maildir_; }
  // The TLS port's certificate (made for this run), as a client's CA file.
  const std::string& CaFile() const { return caFile_; }
  // Waits until the server has delivered every message it accepted, then returns the raw
  // messages of the Maildir, oldest first.
  std::vector<std::string> Delivered();
  // The server's own log so far.
  std::string Log() const;

 private:
  int port_;
  std::string maildir_;
  std::string log_;
  std::string caFile_;
  pid_t script_ = -1;
  pid_t server_ = -1;
};

// The values of the header `name` (case-insensitive) of a raw message, unfolded, in order.
std::vector<std::string> HeaderValues(const std::string& raw, const std::string& name);
// The header names of a raw message, in order.
std::vector<std::string> HeaderNames(const std::string& raw);
// The body of a raw message (after the first empty line).
std::string Body(const std::string& raw);
// Base64 text decoded (line ends and padding skipped).
std::string DecodeBase64(const std::string& text);
// A header value with its UTF-8 base64 encoded words decoded.
std::string DecodeHeader(const std::string& value);

}  // namespace pn_test

#endif  // PN_TESTS_SUPPORT_MAIL_SERVER_H_
