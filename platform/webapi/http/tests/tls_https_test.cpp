// HTTPS itself: an app's login and calls with a secure cookie, a renewed pair taken without a
// restart, the floor of the protocol version, and the plain listener that only redirects.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pn_test.h"
#include "tls_fixture.h"

namespace tls_test {
namespace {

TEST_F(TlsTest, AnAppLogsInAndCallsOverHttpsWithASecureCookie) {
  ASSERT_EQ(base_.rfind("https://127.0.0.1:", 0), 0u) << printed_[0];
  Client app;
  app.TrustOnly(cert_);
  const Reply page = app.Get(base_ + "/");
  ASSERT_EQ(page.code, CURLE_OK) << curl_easy_strerror(page.code);
  EXPECT_EQ(page.status, 200);

  const Reply login = app.Post(base_ + "/webapi/login", Form("alice", Password()));
  ASSERT_TRUE(login.json["success"].asBool()) << login.body;
  EXPECT_THAT(login.Header("set-cookie"), HasSubstr("; secure"));
  const Reply call = app.Post(base_ + "/webapi/entry",
                              "api=WEXO.Core.PersonalNotification.Settings&version=1&method=get"
                              "&package=qor",
                              {"X-Wexo-Sid: " + login.json["data"]["sid"].asString()});
  EXPECT_TRUE(call.json["success"].asBool()) << call.body;
  EXPECT_TRUE(call.json["data"].isMember("email_enable")) << call.body;
  const Reply logout = app.Post(base_ + "/webapi/logout", "",
                                {"X-Wexo-Sid: " + login.json["data"]["sid"].asString()});
  EXPECT_THAT(logout.Header("set-cookie"), HasSubstr("; secure"));

  // Plain HTTP on the HTTPS port gets no page.
  Client plain;
  const Reply refused = plain.Get("http" + base_.substr(5) + "/");
  EXPECT_TRUE(refused.code != CURLE_OK || refused.status == 0) << refused.status;
}

// A changed pair serves new connections; a pair that does not load (not PEM, or a key that is
// not the certificate's) leaves the one before, and an open connection keeps its own.
TEST_F(TlsTest, AChangedPairIsTakenWithoutARestartAndABadOneKeptOut) {
  const std::string oldCert = dir_ + "/old.crt", newCert = dir_ + "/new.crt",
                    newKey = dir_ + "/new.key";
  pn_test::WriteFile(oldCert, pn_test::ReadFile(cert_));
  MakePair(newCert, newKey);
  const gid_t group = pn_test::Gid("nobody");
  Client open;
  open.TrustOnly(oldCert);
  ASSERT_EQ(open.Get(base_ + "/").code, CURLE_OK);

  Replace(cert_, "not a certificate\n", 0644, 0);
  ASSERT_TRUE(Logged("the changed TLS pair does not load, the previous one stays: " + cert_));
  // The new certificate beside the old key: a pair that does not match.
  Replace(cert_, pn_test::ReadFile(newCert), 0644, 0);
  ASSERT_TRUE(Logged(key_ + " does not load as the key of " + cert_));
  Client fresh;
  fresh.TrustOnly(oldCert);
  const Reply stillOld = fresh.Get(base_ + "/");
  EXPECT_EQ(stillOld.code, CURLE_OK) << curl_easy_strerror(stillOld.code);
  EXPECT_EQ(stillOld.connects, 1);

  Replace(key_, pn_test::ReadFile(newKey), 0640, group);
  EXPECT_TRUE(Eventually([&] {
    Client renewed;
    renewed.TrustOnly(newCert);
    return renewed.Get(base_ + "/").code == CURLE_OK;
  })) << "the new pair was never served";
  Client notOld;
  notOld.TrustOnly(oldCert);
  EXPECT_NE(notOld.Get(base_ + "/").code, CURLE_OK);
  const Reply kept = open.Get(base_ + "/");
  EXPECT_EQ(kept.code, CURLE_OK);
  EXPECT_EQ(kept.connects, 0) << "the open connection was not the one that answered";
}

// A system whose OpenSSL settings allow every protocol version and cipher (for the host and
// the client alike, through OPENSSL_CONF), so that the host's own floor is what refuses.
class PermissiveSystemTest : public TlsTest {
 protected:
  void SetUp() override {
    const std::string conf = pn_test::TempPath("tls_test_openssl.cnf");
    pn_test::WriteFile(conf,
                       "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\n"
                       "system_default = permissive\n[permissive]\nMinProtocol = TLSv1\n"
                       "CipherString = DEFAULT@SECLEVEL=0\n");
    ::setenv("OPENSSL_CONF", conf.c_str(), 1);
    TlsTest::SetUp();
  }
};

TEST_F(PermissiveSystemTest, TlsBelowVersion12IsRefused) {
  Client old;
  old.OldTls();
  const Reply refused = old.Get(base_ + "/");
  EXPECT_EQ(refused.code, CURLE_SSL_CONNECT_ERROR) << curl_easy_strerror(refused.code);
  Client current;
  EXPECT_EQ(current.Get(base_ + "/").status, 200);
}

class RedirectTest : public TlsTest {
 protected:
  std::vector<std::string> Options() const override {
    return {"--redirect-listen", "127.0.0.1:0"};
  }
};

// The plain listener serves no page and no API: every request is sent to the same host and
// target over https, after the Host check.
TEST_F(RedirectTest, PlainHttpOnlyRedirectsToTheSameHostAndTarget) {
  ASSERT_EQ(printed_.size(), 2u);
  const std::string plain = printed_[1].substr(printed_[1].find("http://"),
                                               printed_[1].find("/ to https") -
                                                   printed_[1].find("http://"));
  const std::string https = base_;
  struct Case {
    bool post;
    std::string target, host;
    long status;
    std::string location;
  };
  const std::string port = https.substr(https.rfind(':'));
  const Case cases[] = {
      {false, "/", "", 301, "https://127.0.0.1" + port + "/"},
      {false, "/webapi/events?last=4", "", 301,
       "https://127.0.0.1" + port + "/webapi/events?last=4"},
      {false, "/app.js", "Host: LocalHost:80", 301, "https://localhost" + port + "/app.js"},
      {true, "/webapi/login", "", 308, "https://127.0.0.1" + port + "/webapi/login"},
      {true, "/webapi/entry", "", 308, "https://127.0.0.1" + port + "/webapi/entry"},
      {false, "/", "Host: evil.example", 421, ""},
  };
  for (const Case& c : cases) {
    Client client;
    std::vector<std::string> headers;
    if (!c.host.empty()) headers.push_back(c.host);
    const Reply reply = c.post ? client.Post(plain + c.target, Form("alice", Password()), headers)
                               : client.Get(plain + c.target, headers);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.host;
    EXPECT_EQ(reply.Header("location"), c.location) << c.target << " " << c.host;
    EXPECT_EQ(reply.Header("set-cookie"), "") << c.target;
    EXPECT_FALSE(reply.json.isObject()) << c.target << ": " << reply.body;
  }
  // The way it points to serves the login.
  Client app;
  app.TrustOnly(cert_);
  const Reply login = app.Post(https + "/webapi/login", Form("alice", Password()));
  EXPECT_TRUE(login.json["success"].asBool()) << login.body;
}

}  // namespace
}  // namespace tls_test
