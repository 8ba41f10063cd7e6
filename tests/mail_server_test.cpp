// The tests' SMTP server on its own: a message sent by a plain SMTP dialogue lands, whole, in
// the Maildir of the server it was sent to, also with two servers running side by side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mail_server.h"

namespace {

// One SMTP command at a time; the reply's first line.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  std::string Reply() {
    std::string reply;
    char c;
    // A reply ends with a line whose code is followed by a space.
    for (std::string line; ::read(fd_, &c, 1) == 1;) {
      line += c;
      if (c != '\n') continue;
      reply += line;
      if (line.size() > 3 && line[3] == ' ') break;
      line.clear();
    }
    return reply;
  }
  std::string Send(const std::string& text) {
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fd_, text.data(), text.size()));
    return Reply();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

void SendOne(int port, const std::string& to, const std::string& subject) {
  Client client(port);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(0u, client.Reply().rfind("220", 0));
  EXPECT_EQ(0u, client.Send("EHLO test\r\n").rfind("250", 0));
  EXPECT_EQ(0u, client.Send("MAIL FROM:<notify@test.invalid>\r\n").rfind("250", 0));
  EXPECT_EQ(0u, client.Send("RCPT TO:<" + to + ">\r\n").rfind("250", 0));
  EXPECT_EQ(0u, client.Send("DATA\r\n").rfind("354", 0));
  EXPECT_EQ(0u, client.Send("Subject: " + subject + "\r\nTo: <" + to +
                            ">\r\n\r\nfirst line\r\n..dot line\r\n.\r\n")
                    .rfind("250", 0));
  client.Send("QUIT\r\n");
}

TEST(MailServer, DeliversEachMessageIntoItsServersMaildir) {
  pn_test::MailServer first(2525);
  pn_test::MailServer second(2526);
  SendOne(2525, "alice@example.org", "to the first");
  SendOne(2526, "bob@example.org", "to the second");
  SendOne(2526, "carol@example.org", "again to the second");

  const std::vector<std::string> one = first.Delivered();
  ASSERT_EQ(1u, one.size()) << first.Log();
  EXPECT_EQ(std::vector<std::string>{"to the first"}, pn_test::HeaderValues(one[0], "subject"));
  EXPECT_EQ(std::vector<std::string>{"alice@example.org"},
            pn_test::HeaderValues(one[0], "Delivered-To"));
  EXPECT_NE(std::string::npos, pn_test::Body(one[0]).find("first line\n.dot line\n"));

  const std::vector<std::string> two = second.Delivered();
  ASSERT_EQ(2u, two.size()) << second.Log();
  // Two messages delivered within one second have no order in the Maildir.
  std::multiset<std::string> recipients;
  for (const std::string& mail : two) {
    for (const std::string& to : pn_test::HeaderValues(mail, "Delivered-To")) recipients.insert(to);
  }
  EXPECT_EQ((std::multiset<std::string>{"bob@example.org", "carol@example.org"}), recipients);
}

}  // namespace
