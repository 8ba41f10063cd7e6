// Web Push's pieces: RFC 8291's worked example byte for byte, the VAPID token as RFC 8292 wants
// it, what makes a device a subscription, the payload's bound, and the key pair's files.
#include "notification/notifyd/webpush.h"

#include <openssl/ec.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>
#include <gtest/gtest.h>

#include "tests/support/pn_test.h"

namespace {

namespace webpush = wexo::notifyd::webpush;
using webpush::Base64UrlDecode;
using webpush::Base64UrlEncode;

std::string B(const std::string& text) {
  std::string bytes;
  EXPECT_TRUE(Base64UrlDecode(text, &bytes)) << text;
  return bytes;
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string error;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &error)) << text;
  return value;
}

TEST(WebPush, ReproducesTheWorkedExampleOfRfc8291) {
  const webpush::Key sender =
      webpush::KeyFromRaw(B("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
                          B("BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8"
                            "wEqKK6PBru3jl7A8"));
  ASSERT_NE(nullptr, sender);
  webpush::Subscription to;
  to.endpoint = "https://push.example.net/push/JzLQ3raZJfFBR0aqvOMsLrt54w4rJUsV";
  to.p256dh = B("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkN"
                "toIAiw4");
  to.auth = B("BTBZMqHH6r4Tts7J_aSIgg");
  std::string body;
  std::string error;
  ASSERT_TRUE(webpush::EncryptWith("When I grow up, I want to be a watermelon", to, sender.get(),
                                   B("DGv6ra1nlYgDCS1FRnbzlw"), &body, &error))
      << error;
  EXPECT_EQ("DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocIn"
            "mYWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNW"
            "QexSgSxsj_Qulcy4a-fN",
            Base64UrlEncode(body));

  // Every message has a key pair and a salt of its own.
  std::string first;
  std::string second;
  ASSERT_TRUE(webpush::Encrypt("x", to, &first, &error)) << error;
  ASSERT_TRUE(webpush::Encrypt("x", to, &second, &error)) << error;
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(first.substr(0, 16), second.substr(0, 16));
  EXPECT_NE(first.substr(21, 65), second.substr(21, 65));

  // The record's bound, and a point that is not on the curve.
  EXPECT_TRUE(webpush::Encrypt(std::string(webpush::kMaxPlaintext, 'a'), to, &body, &error));
  EXPECT_EQ(webpush::kRecordSize, body.size());
  EXPECT_FALSE(webpush::Encrypt(std::string(webpush::kMaxPlaintext + 1, 'a'), to, &body, &error));
  to.p256dh[40] = static_cast<char>(to.p256dh[40] ^ 1);
  EXPECT_FALSE(webpush::Encrypt("x", to, &body, &error));
}

// Verifies a JWS ES256 signature (raw r || s) over `input` with the public point.
bool VerifiesEs256(const std::string& point, const std::string& input, const std::string& raw) {
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derSize = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  // A key pair's public half is all the verification needs: KeyFromRaw wants both, so the
  // public key goes in through a SubjectPublicKeyInfo-free path, EVP_PKEY_fromdata.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string("pub", const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(from);
  EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(from);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      key != nullptr && derSize > 0 &&
      EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
      EVP_DigestVerify(ctx, der, static_cast<size_t>(derSize),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  OPENSSL_free(der);
  return ok;
}

// An "Authorization: vapid t=JWT, k=KEY" value taken apart.
struct VapidHeader {
  std::string key;
  Json::Value header;
  Json::Value claims;
  std::string signed_;     // header.claims as signed
  std::string signature;   // raw
};

VapidHeader Split(const std::string& value) {
  VapidHeader out;
  const std::string prefix = "vapid t=";
  const size_t comma = value.find(", k=");
  EXPECT_EQ(0u, value.rfind(prefix, 0)) << value;
  EXPECT_NE(std::string::npos, comma) << value;
  if (value.rfind(prefix, 0) != 0 || comma == std::string::npos) return out;
  const std::string token = value.substr(prefix.size(), comma - prefix.size());
  out.key = value.substr(comma + 4);
  const size_t dot1 = token.find('.');
  const size_t dot2 = token.rfind('.');
  EXPECT_NE(dot1, dot2) << token;
  EXPECT_EQ(std::string::npos, token.find('=')) << "base64url without padding";
  out.header = ParseJson(B(token.substr(0, dot1)));
  out.claims = ParseJson(B(token.substr(dot1 + 1, dot2 - dot1 - 1)));
  out.signed_ = token.substr(0, dot2);
  out.signature = B(token.substr(dot2 + 1));
  return out;
}

TEST(WebPush, TheVapidTokenFollowsRfc8292AndIsKeptPerOrigin) {
  webpush::Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_NE(nullptr, key);
  const std::string point = webpush::PublicPoint(key.get());
  webpush::Vapid vapid(std::move(key), "mailto:root@appliance.test");
  const int64_t now = 1700000000;
  const std::string value = vapid.Authorization("https://push.example.net", now);
  const VapidHeader token = Split(value);
  EXPECT_EQ(Base64UrlEncode(point), token.key);
  EXPECT_EQ(87u, token.key.size());
  EXPECT_EQ(ParseJson(R"({"typ": "JWT", "alg": "ES256"})"), token.header);
  EXPECT_EQ("https://push.example.net", token.claims["aud"].asString());
  EXPECT_EQ("mailto:root@appliance.test", token.claims["sub"].asString());
  ASSERT_TRUE(token.claims["exp"].isIntegral());
  EXPECT_GT(token.claims["exp"].asLargestInt(), now);
  EXPECT_LE(token.claims["exp"].asLargestInt(), now + 24 * 3600);
  EXPECT_TRUE(VerifiesEs256(point, token.signed_, token.signature));

  // Kept for its origin while valid; another origin has its own; renewed before it runs out.
  EXPECT_EQ(value, vapid.Authorization("https://push.example.net", now + 3600));
  const std::string other = vapid.Authorization("https://push.example.org:8443", now);
  EXPECT_EQ("https://push.example.org:8443", Split(other).claims["aud"].asString());
  const int64_t late = now + webpush::Vapid::kLifetimeSeconds - 60;
  const std::string renewed = vapid.Authorization("https://push.example.net", late);
  EXPECT_NE(value, renewed);
  EXPECT_GT(Split(renewed).claims["exp"].asLargestInt(), late + 3600);
}

TEST(WebPush, TheOriginOfAnEndpoint) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://push.example.net/wpush/v2/abc?x=1", "https://push.example.net"},
      {"https://Push.Example.NET:443/a", "https://push.example.net"},
      {"https://push.example.net:8443/a", "https://push.example.net:8443"},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
      {"https://[2001:db8::1]:444/a", "https://[2001:db8::1]:444"},
      {"ftp://push.example.net/a", ""},
      {"not a url", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin, webpush::OriginOf(url)) << url;
}

TEST(WebPush, WhichDeviceInfoIsASubscription) {
  const std::string p256dh =
      "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
  const std::string auth = "BTBZMqHH6r4Tts7J_aSIgg";
  const std::string keys = R"({"p256dh": ")" + p256dh + R"(", "auth": ")" + auth + R"("})";
  using Kind = webpush::SubscriptionKind;
  const std::pair<std::string, Kind> cases[] = {
      // A browser's, and an android device's with the keys as an object or as its JSON text.
      {R"({"name": "Firefox", "registration_id": "https://push.example.net/s/1", "gcm": )" + keys +
           "}",
       Kind::kWebPush},
      {R"({"registration_id": "https://push.example.net/s/1", "gcm": )" +
           Json::writeString(Json::StreamWriterBuilder(), Json::Value(keys)) + "}",
       Kind::kWebPush},
      // Today's plain forms.
      {R"({"registration_id": "https://phone.example.net/up", "gcm": "gcm-1"})", Kind::kPlain},
      {R"({"registration_id": "token-of-the-relay", "gcm": )" + keys + "}", Kind::kPlain},
      {R"({"registration_id": "https://phone.example.net/up", "gcm": {"auth": "x"}})", Kind::kPlain},
      {R"({"registration_id": "https://phone.example.net/up"})", Kind::kPlain},
      {"[]", Kind::kPlain},
      // Keys that are there but unusable.
      {R"({"registration_id": "https://push.example.net/s/1", "gcm": {"p256dh": ")" + p256dh +
           R"(", "auth": "AAAA"}})",
       Kind::kBadKeys},
      {R"({"registration_id": "https://push.example.net/s/1", "gcm": {"p256dh": "a+b/", "auth": ")" +
           auth + R"("}})",
       Kind::kBadKeys},
      {R"({"registration_id": "https://push.example.net/s/1", "gcm": {"p256dh": 4, "auth": ")" +
           auth + R"("}})",
       Kind::kBadKeys},
      // Padding only to a multiple of 4 and no stray bits in the last character: the texts the
      // host's subscribe route takes, no others.
      {R"({"registration_id": "https://push.example.net/s/1", "gcm": {"p256dh": ")" + p256dh +
           R"(", "auth": ")" + auth + R"(=="}})",
       Kind::kWebPush},
      {R"({"registration_id": "https://push.example.net/s/1", "gcm": {"p256dh": ")" + p256dh +
           R"(", "auth": ")" + auth + R"(="}})",
       Kind::kBadKeys},
      {R"({"registration_id": "https://push.example.net/s/1", "gcm": {"p256dh": ")" + p256dh +
           R"(", "auth": "BTBZMqHH6r4Tts7J_aSIgh"}})",
       Kind::kBadKeys},
  };
  for (const auto& [info, kind] : cases) {
    webpush::Subscription found;
    EXPECT_EQ(kind, webpush::SubscriptionOf(ParseJson(info), &found)) << info;
    if (kind == Kind::kWebPush) {
      EXPECT_EQ("https://push.example.net/s/1", found.endpoint);
      EXPECT_EQ(B(p256dh), found.p256dh);
      EXPECT_EQ(B(auth), found.auth);
    }
  }
}

TEST(WebPush, RetryAfterInSecondsOrAsADate) {
  const int64_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  const std::pair<const char*, int64_t> cases[] = {
      {"120", 120},
      {" 7 ", 7},
      {"0", 1},
      {"Tue, 14 Nov 2023 22:15:20 GMT", 120},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 1},  // already past: at once
      {"soon", -1},
      {"", -1},
      {"\r", -1},
      {"-5", -1},
  };
  for (const auto& [value, seconds] : cases) {
    EXPECT_EQ(seconds, webpush::RetryAfterSeconds(value, now)) << value;
  }
}

TEST(WebPush, ThePayloadFitsOneRecordCutOnACharacter) {
  const std::string title = "Backup \"done\"";
  struct Case {
    const char* name;
    std::string message;
  };
  for (const Case& c : {Case{"short", "All went well."},
                        Case{"multi-byte", [] {
                               std::string text;
                               while (text.size() < 6000) text += "\xc3\xa9\xe2\x82\xac";
                               return text;
                             }()},
                        Case{"escaped", std::string(5000, '\x01')}}) {
    SCOPED_TRACE(c.name);
    const std::string payload = webpush::Payload(42, "BackupCenter", "BackupDone", title,
                                                 c.message, 1700000000);
    EXPECT_LE(payload.size(), webpush::kMaxPlaintext);
    const Json::Value parsed = ParseJson(payload);
    EXPECT_EQ(42, parsed["id"].asInt());
    EXPECT_EQ("BackupCenter", parsed["package"].asString());
    EXPECT_EQ("BackupDone", parsed["tag"].asString());
    EXPECT_EQ(title, parsed["title"].asString());
    EXPECT_EQ(1700000000, parsed["sent_time"].asInt64());
    const std::string message = parsed["message"].asString();
    EXPECT_EQ(0u, c.message.rfind(message, 0)) << "a prefix of the message";
    if (c.message.size() > webpush::kMaxPlaintext) {
      // Cut no shorter than needed (a character or an escape at most), and never inside a
      // UTF-8 sequence.
      EXPECT_GT(payload.size(), webpush::kMaxPlaintext - 6);
      EXPECT_NE(0x80, static_cast<unsigned char>(c.message[message.size()]) & 0xc0);
    } else {
      EXPECT_EQ(c.message, message);
    }
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(0, stat(path.c_str(), &info)) << path;
  return info.st_mode & 07777;
}

TEST(WebPushKeys, MadeOnceAndKeptAfter) {
  const std::string dir = pn_test::TempPath("vapid-once/");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  std::string error;
  const webpush::Key made = webpush::EnsureVapidKeys(dir, &error);
  ASSERT_NE(nullptr, made) << error;
  const std::string point = webpush::PublicPoint(made.get());
  const std::string pem = pn_test::ReadFile(dir + webpush::kPrivateKeyFile);
  EXPECT_EQ(0u, pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0)) << "PKCS#8";
  EXPECT_EQ(0600u, ModeOf(dir + webpush::kPrivateKeyFile));
  EXPECT_EQ(0644u, ModeOf(dir + webpush::kPublicKeyFile));
  EXPECT_EQ(Base64UrlEncode(point) + "\n", pn_test::ReadFile(dir + webpush::kPublicKeyFile));

  // Present: read, never replaced; a public file that does not match is made from it again.
  pn_test::WriteFile(dir + webpush::kPublicKeyFile, "stale\n");
  const webpush::Key again = webpush::EnsureVapidKeys(dir, &error);
  ASSERT_NE(nullptr, again) << error;
  EXPECT_EQ(point, webpush::PublicPoint(again.get()));
  EXPECT_EQ(pem, pn_test::ReadFile(dir + webpush::kPrivateKeyFile));
  EXPECT_EQ(Base64UrlEncode(point) + "\n", pn_test::ReadFile(dir + webpush::kPublicKeyFile));

  // A private key that is not one is refused and left alone.
  pn_test::WriteFile(dir + webpush::kPrivateKeyFile, "not a key\n");
  EXPECT_EQ(nullptr, webpush::EnsureVapidKeys(dir, &error));
  EXPECT_NE(std::string::npos, error.find("not a P-256 private key")) << error;
  EXPECT_EQ("not a key\n", pn_test::ReadFile(dir + webpush::kPrivateKeyFile));

}

// Starters at once in an empty folder: all end with the one pair on disk.
TEST(WebPushKeys, StartersAtOnceAgreeOnOnePair) {
  std::string error;
  const std::string shared = pn_test::TempPath("vapid-race/");
  ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
  constexpr int kStarters = 8;
  std::vector<int> pipes;
  std::vector<pid_t> children;
  int go[2];  // every starter waits on it, so that they all start at once
  ASSERT_EQ(0, pipe(go));
  for (int i = 0; i < kStarters; ++i) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      close(go[1]);
      char start = 0;
      if (read(go[0], &start, 1) != 1) _exit(2);
      std::string childError;
      const webpush::Key key = webpush::EnsureVapidKeys(shared, &childError);
      const std::string text = key ? Base64UrlEncode(webpush::PublicPoint(key.get())) : "";
      _exit(write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(fds[1]);
    pipes.push_back(fds[0]);
    children.push_back(child);
  }
  close(go[0]);
  ASSERT_EQ(kStarters, write(go[1], std::string(kStarters, 'g').data(), kStarters));
  close(go[1]);
  std::set<std::string> seen;
  for (int i = 0; i < kStarters; ++i) {
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(pipes[i], buffer, sizeof(buffer))) > 0) text.append(buffer, got);
    close(pipes[i]);
    int status = 0;
    waitpid(children[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    seen.insert(text);
  }
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(87u, seen.begin()->size());
  EXPECT_EQ(*seen.begin() + "\n", pn_test::ReadFile(shared + webpush::kPublicKeyFile));
  const webpush::Key onDisk = webpush::EnsureVapidKeys(shared, &error);
  ASSERT_NE(nullptr, onDisk) << error;
  EXPECT_EQ(*seen.begin(), Base64UrlEncode(webpush::PublicPoint(onDisk.get())));
}

}  // namespace
