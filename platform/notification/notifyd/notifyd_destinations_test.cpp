// Which device URLs get a request: none on the appliance or a private network unless allowed,
// no redirect followed, and the connection only to the address that was checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "notification/notifyd/address.h"
#include "notification/notifyd/notifyd_fixture.h"

namespace notifyd_test {
namespace {

// The reason each refused delivery was given, by its device's uuid.
std::map<std::string, std::string> RefusalsByDevice() {
  std::map<std::string, std::string> reasons;
  Statement refused(Database(),
                    "SELECT json_extract(v.identity, '$.uuid'), d.state, d.detail FROM deliveries d"
                    " JOIN devices v ON v.id = d.device_id");
  while (refused.Step() == SQLITE_ROW) {
    reasons[refused.ColumnText(0)] =
        std::string(refused.ColumnText(1)) + ": " +
        (refused.ColumnText(2) != nullptr ? refused.ColumnText(2) : "");
  }
  return reasons;
}

// An address of the appliance's own that is public, on the test's own network namespace.
constexpr char kOwnPublicAddress[] = "93.184.216.34";

TEST(Notifyd, ADeviceUrlOnTheApplianceOrAPrivateNetworkGetsNoRequestUnlessAllowed) {
  {
    pn_test::AsRoot root;
    const pn_test::RunResult added = pn_test::Run(
        {"ip", "address", "add", std::string(kOwnPublicAddress) + "/32", "dev", "lo"});
    ASSERT_EQ(0, added.status) << added.err;
  }
  Receiver receiver;
  receiver.Listen();
  const std::string port = std::to_string(receiver.port());
  WriteSettings("{}");
  TurnMobileOn("alice");
  const std::string kScheme = "failed: a device URL must be https";
  const std::string kNotPublic = ": not a public address";
  struct Case {
    std::string url;
    std::string reason;  // the end of the delivery's state and detail
  };
  const std::vector<Case> cases = {
      {"http://93.184.216.35/plain-public", kScheme},  // public: plain http is the only fault
      {"http://127.0.0.1:" + port + "/plain", kScheme},
      {"ftp://127.0.0.1:" + port + "/other", "failed: no push relay is set"},  // a relay's token
      {"https://127.0.0.1:" + port + "/tls", "reach 127.0.0.1" + kNotPublic},
      {"https://localhost:" + port + "/name", kNotPublic},  // a name for loopback
      {"https://[::1]:" + port + "/v6", "reach ::1" + kNotPublic},
      {"https://[::ffff:127.0.0.1]:" + port + "/mapped", kNotPublic},
      {"https://10.1.2.3/private", "reach 10.1.2.3" + kNotPublic},
      {"https://169.254.169.254/metadata", "reach 169.254.169.254" + kNotPublic},
      {"https://0x7f000001:" + port + "/hex", "reach 127.0.0.1" + kNotPublic},
      {"https://" + std::string(kOwnPublicAddress) + "/own",
       "failed: a device URL may not reach " + std::string(kOwnPublicAddress) +
           ": an address of this appliance"},
  };
  for (size_t i = 0; i < cases.size(); ++i) Pair("alice", "d" + std::to_string(i), cases[i].url);
  {
    Notifyd notifyd;
    Fire("alice", "probe");
    ASSERT_TRUE(Eventually([&] { return AllEnded(static_cast<int>(cases.size())); }));
  }
  const std::map<std::string, std::string> reasons = RefusalsByDevice();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& reason = reasons.at("d" + std::to_string(i));
    EXPECT_TRUE(reason.rfind("failed: ", 0) == 0 &&
                reason.size() >= cases[i].reason.size() &&
                reason.compare(reason.size() - cases[i].reason.size(), std::string::npos,
                               cases[i].reason) == 0)
        << cases[i].url << " -> " << reason;
  }
  EXPECT_TRUE(receiver.Requests().empty());

  // The administrator allows the host at another port, or bare (its port 443): still refused.
  ASSERT_EQ(SQLITE_DONE, Statement(Database(), "DELETE FROM devices").Step());
  ASSERT_EQ(SQLITE_DONE, Statement(Database(), "DELETE FROM deliveries").Step());
  Pair("alice", "allowed", cases[1].url);
  {
    WriteSettings(R"({"allow_hosts": ["127.0.0.1", "127.0.0.1:)" + std::to_string(receiver.port() + 1) +
                  R"(", "localhost:)" + port + R"("]})");
    Notifyd notifyd;
    Fire("alice", "elsewhere");
    ASSERT_TRUE(Eventually([] { return AllEnded(1); }));
    EXPECT_EQ(1, States()["failed"]);
    EXPECT_TRUE(receiver.Requests().empty());
  }
  // Allowed at its port: the same device URL is served.
  WriteSettings(R"({"allow_hosts": ["127.0.0.1:)" + port + R"("]})");
  Notifyd notifyd;
  Fire("alice", "allowed");
  ASSERT_TRUE(Eventually([] { return States()["sent"] == 1; }));
  ASSERT_EQ(1u, receiver.Requests().size());
  EXPECT_EQ("/plain", receiver.Requests()[0].path);
}

TEST(Notifyd, ARedirectIsSeenAndNotFollowed) {
  Receiver receiver([](const std::string& path) { return path == "/moved" ? 307 : 200; });
  receiver.RedirectTo(receiver.Url("/elsewhere"));
  receiver.Listen();
  WriteSettings(AllowOnly({&receiver}));
  TurnMobileOn("alice");
  Pair("alice", "moved", receiver.Url("/moved"));
  Notifyd notifyd;
  Fire("alice", "moved");
  ASSERT_TRUE(Eventually([] { return AllEnded(1); }));
  const std::vector<Request> requests = receiver.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/moved", requests[0].path);
  EXPECT_EQ("failed: the receiver answered 307", RefusalsByDevice()["moved"]);
}

// A name server on 127.0.0.1:53 of the test's network namespace that answers the A question
// for one name with one address the first time and another ever after, as a name that rebinds
// between a check and a connection would; AAAA questions get no address, other names none.
class RebindingNameServer {
 public:
  RebindingNameServer(std::string name, const char* first, const char* after)
      : name_(std::move(name)) {
    inet_pton(AF_INET, first, first_);
    inet_pton(AF_INET, after, after_);
    pn_test::AsRoot root;  // port 53
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    pn_test::WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions attempts:2 timeout:2\n");
    thread_ = std::thread([this] { Serve(); });
  }
  ~RebindingNameServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int answered() const { return answered_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t size = sizeof(from);
      const ssize_t got = recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got < 17) continue;
      // The question: labels from byte 12, then its type and class.
      std::string name;
      size_t at = 12;
      while (at < static_cast<size_t>(got) && query[at] != 0) {
        const size_t length = query[at];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query) + at + 1,
                    std::min(length, static_cast<size_t>(got) - at - 1));
        at += length + 1;
      }
      const size_t end = at + 5;
      if (end > static_cast<size_t>(got)) continue;
      const int type = (query[at + 1] << 8) | query[at + 2];
      const bool ours = name == name_;
      std::vector<unsigned char> reply(query, query + end);
      reply[2] = 0x81;                  // an answer, recursion desired
      reply[3] = ours ? 0x80 : 0x83;    // recursion available; NXDOMAIN for other names
      reply[6] = 0, reply[7] = 0;       // answers, set below
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      if (ours && type == 1) {
        reply[7] = 1;
        const unsigned char* address = answered_++ == 0 ? first_ : after_;
        const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
        reply.insert(reply.end(), record, record + sizeof(record));
        reply.insert(reply.end(), address, address + 4);
      }
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }

  const std::string name_;
  unsigned char first_[4] = {};
  unsigned char after_[4] = {};
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// The name is looked up once, checked, and the connection goes to that very address: a second
// lookup, which would answer another address, is never made.
TEST(Notifyd, TheConnectionGoesToTheCheckedAddressWhateverASecondLookupWouldSay) {
  Receiver checked(nullptr, "127.0.0.1");
  checked.Listen();
  Receiver rebound(nullptr, "127.0.0.2", checked.port());
  rebound.Listen();
  RebindingNameServer names("rebind.test", "127.0.0.1", "127.0.0.2");
  const std::string port = std::to_string(checked.port());
  WriteSettings(R"({"allow_hosts": ["rebind.test:)" + port + R"("]})");
  TurnMobileOn("alice");
  Pair("alice", "pinned", "http://rebind.test:" + port + "/pinned");
  Notifyd notifyd;
  Fire("alice", "pinned");
  ASSERT_TRUE(Eventually([] { return States()["sent"] == 1; }));
  EXPECT_EQ(1u, checked.Requests().size());
  EXPECT_TRUE(rebound.Requests().empty());
  EXPECT_EQ(1, names.answered());
}

TEST(NotifydAddress, OnlyPublicAddressesArePublic) {
  struct Case {
    const char* text;
    bool isPublic;
  } cases[] = {
      {"8.8.8.8", true},        {"93.184.216.34", true}, {"127.0.0.1", false},
      {"10.0.0.1", false},      {"172.16.5.4", false},   {"172.32.0.1", true},
      {"192.168.1.1", false},   {"169.254.169.254", false}, {"100.64.0.1", false},
      {"0.0.0.0", false},       {"224.0.0.1", false},    {"255.255.255.255", false},
      {"2001:4860:4860::8888", true}, {"::1", false},   {"::", false},
      {"fe80::1", false},       {"fd00::1", false},      {"ff02::1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"64:ff9b::a00:1", false},
      {"2002:c0a8:101::1", false}, {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    unsigned char bytes[16];
    const bool v6 = std::strchr(c.text, ':') != nullptr;
    ASSERT_EQ(1, inet_pton(v6 ? AF_INET6 : AF_INET, c.text, bytes)) << c.text;
    EXPECT_EQ(c.isPublic, wexo::notifyd::IsPublicAddress(
                              std::string(reinterpret_cast<char*>(bytes), v6 ? 16 : 4)))
        << c.text;
  }
}

}  // namespace
}  // namespace notifyd_test
