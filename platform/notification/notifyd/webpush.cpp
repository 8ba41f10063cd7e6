#include "notification/notifyd/webpush.h"

#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include <json/reader.h>

#include "notification/templates.h"
#include "wlibc/base64.h"

namespace wexo::notifyd::webpush {
namespace {

constexpr size_t kPointSize = 65;
constexpr size_t kAuthSize = 16;
constexpr size_t kSaltSize = 16;

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

bool ParseObject(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), out, nullptr) && out->isObject();
  } catch (const std::exception&) {
    return false;
  }
}

bool IsHttpUrl(const std::string& text) {
  std::string head = text.substr(0, 8);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

// HMAC-SHA-256 of data under key.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[32];
  size_t size = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof(out),
                &size) == nullptr ||
      size != sizeof(out)) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

// A public P-256 key from its uncompressed point, checked to lie on the curve.
Key PublicKeyFromPoint(const std::string& point) {
  if (point.size() != kPointSize || point[0] != 0x04) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return nullptr;
  }
  Key made(key);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) <= 0) return nullptr;
  return made;
}

std::string Derive(EVP_PKEY* own, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t size = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) <= 0 || size != 32) {
    return std::string();
  }
  std::string secret(size, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(&secret[0]), &size) <= 0) {
    return std::string();
  }
  secret.resize(size);
  return secret;
}

bool Seal(const std::string& key, const std::string& nonce, const std::string& record,
          std::string* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, k, iv) != 1) return false;
  std::string sealed(record.size() + 16, '\0');
  auto* at = reinterpret_cast<unsigned char*>(&sealed[0]);
  int written = 0;
  int last = 0;
  if (EVP_EncryptUpdate(ctx.get(), at, &written,
                        reinterpret_cast<const unsigned char*>(record.data()),
                        static_cast<int>(record.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), at + written, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, at + written + last) != 1) {
    return false;
  }
  sealed.resize(static_cast<size_t>(written + last) + 16);
  *out = std::move(sealed);
  return true;
}
}  // namespace

std::string Base64UrlEncode(const std::string& bytes) { return wlibc::Base64UrlEncode(bytes); }

bool Base64UrlDecode(const std::string& text, std::string* bytes) {
  std::optional<std::string> decoded = wlibc::Base64UrlDecode(text);
  if (!decoded) return false;
  *bytes = std::move(*decoded);
  return true;
}

SubscriptionKind SubscriptionOf(const Json::Value& info, Subscription* out) {
  if (!info.isObject() || !info["registration_id"].isString() ||
      !IsHttpUrl(info["registration_id"].asString())) {
    return SubscriptionKind::kPlain;
  }
  Json::Value keys = info["gcm"];
  if (keys.isString() && !ParseObject(keys.asString(), &keys)) return SubscriptionKind::kPlain;
  if (!keys.isObject() || !keys.isMember("p256dh") || !keys.isMember("auth")) {
    return SubscriptionKind::kPlain;
  }
  Subscription found;
  found.endpoint = info["registration_id"].asString();
  if (!keys["p256dh"].isString() || !keys["auth"].isString() ||
      !Base64UrlDecode(keys["p256dh"].asString(), &found.p256dh) ||
      !Base64UrlDecode(keys["auth"].asString(), &found.auth) ||
      found.p256dh.size() != kPointSize || found.p256dh[0] != 0x04 ||
      found.auth.size() != kAuthSize) {
    return SubscriptionKind::kBadKeys;
  }
  *out = std::move(found);
  return SubscriptionKind::kWebPush;
}

Key KeyFromRaw(const std::string& privateScalar, const std::string& publicPoint) {
  if (privateScalar.size() != 32 || publicPoint.size() != kPointSize) return nullptr;
  std::unique_ptr<BIGNUM, BnDeleter> scalar(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(privateScalar.data()), 32, nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!scalar || !bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                        publicPoint.size())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    return nullptr;
  }
  Key made(key);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) <= 0) return nullptr;
  return made;
}

std::string PublicPoint(EVP_PKEY* key) {
  unsigned char point[kPointSize];
  size_t size = 0;
  if (key == nullptr ||
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &size) != 1 ||
      size != kPointSize || point[0] != 0x04) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(point), size);
}

bool EncryptWith(const std::string& plaintext, const Subscription& to, EVP_PKEY* sender,
                 const std::string& salt, std::string* body, std::string* error) {
  if (plaintext.size() > kMaxPlaintext) {
    *error = "the message is too long for one record";
    return false;
  }
  const Key peer = PublicKeyFromPoint(to.p256dh);
  const std::string senderPoint = PublicPoint(sender);
  if (!peer || to.auth.size() != kAuthSize) {
    *error = "the subscription's key is not a P-256 point";
    return false;
  }
  if (senderPoint.empty() || salt.size() != kSaltSize) {
    *error = "no usable sender key";
    return false;
  }
  const std::string secret = Derive(sender, peer.get());
  if (secret.empty()) {
    *error = "the key agreement failed";
    return false;
  }
  const std::string prkKey = Hmac(to.auth, secret);
  const std::string keyInfo = std::string("WebPush: info") + '\0' + to.p256dh + senderPoint;
  const std::string ikm = Hmac(prkKey, keyInfo + '\x01');
  const std::string prk = Hmac(salt, ikm);
  const std::string cek = Hmac(prk, std::string("Content-Encoding: aes128gcm") + '\0' + '\x01');
  const std::string nonce = Hmac(prk, std::string("Content-Encoding: nonce") + '\0' + '\x01');
  std::string sealed;
  if (prkKey.empty() || ikm.empty() || prk.empty() || cek.empty() || nonce.empty() ||
      !Seal(cek.substr(0, 16), nonce.substr(0, 12), plaintext + '\x02', &sealed)) {
    *error = "the encryption failed";
    return false;
  }
  std::string out = salt;
  for (const int shift : {24, 16, 8, 0}) out += static_cast<char>((kRecordSize >> shift) & 0xff);
  out += static_cast<char>(kPointSize);
  out += senderPoint;
  out += sealed;
  *body = std::move(out);
  return true;
}

bool Encrypt(const std::string& plaintext, const Subscription& to, std::string* body,
             std::string* error) {
  const Key sender(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurveName));
  std::string salt(kSaltSize, '\0');
  if (!sender || RAND_bytes(reinterpret_cast<unsigned char*>(&salt[0]),
                            static_cast<int>(salt.size())) != 1) {
    *error = "cannot make a message key";
    return false;
  }
  return EncryptWith(plaintext, to, sender.get(), salt, body, error);
}

std::string OriginOf(const std::string& url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || !IsHttpUrl(url) ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::string();
  }
  std::string parts[3];
  const CURLUPart names[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* part = nullptr;
    if (curl_url_get(parsed.get(), names[i], &part, i == 2 ? CURLU_NO_DEFAULT_PORT : 0) ==
            CURLUE_OK &&
        part != nullptr) {
      parts[i] = part;
    }
    curl_free(part);
  }
  if (parts[0].empty() || parts[1].empty()) return std::string();
  std::string origin = parts[0] + "://" + parts[1];
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!parts[2].empty()) origin += ":" + parts[2];
  return origin;
}

int64_t RetryAfterSeconds(const std::string& value, int64_t now) {
  const size_t start = value.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return -1;
  const size_t end = value.find_last_not_of(" \t\r\n");
  const std::string text = value.substr(start, end - start + 1);
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // Delay seconds; more than a year is taken as a year.
    if (text.size() > 8) return 366 * 24 * 3600;
    return std::max<int64_t>(1, std::stoll(text));
  }
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at < 0) return -1;
  return std::max<int64_t>(1, static_cast<int64_t>(at) - now);
}

std::string Payload(int64_t id, const std::string& package, const std::string& tag,
                    const std::string& title, const std::string& message, int64_t sentTime,
                    const std::string& level) {
  Json::Value body(Json::objectValue);
  body["id"] = static_cast<Json::Int64>(id);
  body["package"] = package;
  body["tag"] = tag;
  body["title"] = title;
  body["message"] = message;
  body["sent_time"] = static_cast<Json::Int64>(sentTime);
  body["level"] = level;
  std::string out = notification::CompactJson(body);
  // The longest cut that fits: an escaped byte takes up to six in the JSON, so the bound is
  // searched for, not computed.
  for (const char* member : {"message", "title"}) {
    if (out.size() <= kMaxPlaintext) break;
    const std::string whole = body[member].asString();
    size_t fits = 0;
    size_t over = whole.size();
    while (fits + 1 < over) {
      const size_t mid = fits + (over - fits) / 2;
      body[member] = notification::CutToFit(whole, mid);
      if (notification::CompactJson(body).size() <= kMaxPlaintext) {
        fits = mid;
      } else {
        over = mid;
      }
    }
    body[member] = notification::CutToFit(whole, fits);
    out = notification::CompactJson(body);
  }
  return out;
}

}  // namespace wexo::notifyd::webpush
