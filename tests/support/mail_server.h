// A real SMTP server for a test (sandbox/wexo-mailserver): every message it accepts lands in
// one Maildir that the test reads. Needs a test registered with pn_add_test(... NET).
#ifndef PN_TESTS_SUPPORT_MAIL_SERVER_H_
#define PN_TESTS_SUPPORT_MAIL_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace pn_test {

// What both servers share: a script run as a child of the test on 127.0.0.1, its Maildir, its
// log and its certificate. The script is stopped when the object ends; its files stay.
class ServerProcess {
 public:
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int Port() const { return port_; }
  const std::string& Maildir() const { return maildir_; }
  // The certificate made for this run, as a client's CA file ("" when the server has none).
  const std::string& CaFile() const { return caFile_; }
  // The server's own log so far.
  std::string Log() const;

 protected:
  // Its files go to TMPDIR under `name` and the port.
  ServerProcess(const std::string& name, int port, bool tls);
  ~ServerProcess();
  // Runs the script with `args` and "--ready FILE", and waits until it accepts connections.
  void Start(std::vector<std::string> args);
  // The raw messages of the Maildir, oldest first.
  std::vector<std::string> Messages() const;

  const std::string base_;
  pid_t server_ = -1;

 private:
  int port_;
  std::string maildir_;
  std::string log_;
  std::string caFile_;
  pid_t script_ = -1;
};

// sandbox/wexo-mailserver (Debian's OpenSMTPD): plain SMTP on `port`, and SMTP over TLS on
// tlsPort unless 0.
class MailServer : public ServerProcess {
 public:
  explicit MailServer(int port = 2525, int tlsPort = 0);
  // Waits until the server has delivered every message it accepted, then returns them.
  std::vector<std::string> Delivered();
};

// sandbox/wexo-submission-server (Debian's aiosmtpd): STARTTLS first, then a login with the one
// account it knows, before it takes any mail. Every message gets an added
// "X-Submitted-By: LOGIN" header.
class SubmissionServer : public ServerProcess {
 public:
  SubmissionServer(int port, const std::string& login, const std::string& password);
  // The messages accepted so far (each is in the Maildir before it is acknowledged).
  std::vector<std::string> Delivered() const { return Messages(); }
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
