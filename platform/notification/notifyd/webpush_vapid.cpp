// The VAPID side of Web Push: the appliance's key pair in its two files, and the ES256 tokens
// signed with it for each push service.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "notification/notifyd/webpush.h"
#include "notification/templates.h"
#include "wlibc/log.h"
#include "wlibc/wlibc.h"

namespace wexo::notifyd::webpush {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct SigDeleter {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

// A null key gives false, so KeyFromPem can pass on the result of a failed parse without a test of
// its own. The type is checked before the group name, since only an EC key has a curve to compare.
bool IsP256(EVP_PKEY* key) {
  char group[64] = {};
  size_t size = 0;
  return key != nullptr && EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                        &size) == 1 &&
         std::strcmp(group, kCurveName) == 0;
}

// Writes the key unencrypted (no cipher, no passphrase) into a memory BIO. An empty string means
// failure, and EnsureVapidKeys tests for it before it writes anything.
std::string PrivatePem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::string();
  }
  // The pointer leads into the BIO's own buffer, so the bytes are copied into a string before the
  // BIO is freed on return.
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Gives null both for text that does not parse and for a valid key of another type or curve, so a
// caller that gets a key may rely on P-256.
Key KeyFromPem(const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  return IsP256(key.get()) ? std::move(key) : nullptr;
}

// The file's bytes; false with errno set when it cannot be read.
bool ReadFile(const std::string& path, std::string* bytes) {
  size_t size = 0;
  const std::unique_ptr<char, decltype(&std::free)> read(WLIBCFileReadSmall(path.c_str(), &size),
                                                         &std::free);
  if (read == nullptr) return false;
  bytes->assign(read.get(), size);
  return true;
}

// Holds the lock for the life of the object, so each early return releases it. Copying is deleted
// because two copies would unlock the same descriptor twice.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : fd_(WLIBCFileLock(path.c_str())) {}
  ~FileLock() {
    if (fd_ >= 0) WLIBCFileUnlock(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

Key EnsureVapidKeys(const std::string& dir, std::string* error) {
  const std::string privatePath = dir + kPrivateKeyFile;
  const std::string publicPath = dir + kPublicKeyFile;
  // Taken before the first read and held until return: two callers that both found no key file
  // would otherwise each make a pair, and the later write would replace a key already in use.
  const FileLock lock(privatePath);
  if (!lock.ok()) {
    *error = "cannot lock " + privatePath + ": " + std::strerror(errno);
    return nullptr;
  }
  std::string pem;
  Key key;
  if (ReadFile(privatePath, &pem)) {
    key = KeyFromPem(pem);
    // An unusable file ends the call instead of being replaced, because browsers' subscriptions
    // are bound to the public key they were made with and a new pair would cut them off.
    if (!key) {
      *error = privatePath + " is not a P-256 private key (left as it is)";
      return nullptr;
    }
  } else if (errno == ENOENT) {
    // Reached only when the file does not exist. Other read errors take the last branch, so a key
    // that is merely unreadable for now is not overwritten.
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurveName));
    pem = key ? PrivatePem(key.get()) : std::string();
    if (pem.empty() || WLIBCFileReplace(privatePath.c_str(), pem.data(), pem.size(), 0600) != 0) {
      *error = "cannot write " + privatePath + ": " + std::strerror(errno);
      return nullptr;
    }
    WEXO_LOG(LOG_INFO, "made the VAPID key pair in %s", dir.c_str());
  } else {
    *error = "cannot read " + privatePath + ": " + std::strerror(errno);
    return nullptr;
  }
  // The public half is derived from the private key on each call, which makes the private file the
  // sole authority and the public file a copy.
  const std::string point = PublicPoint(key.get());
  if (point.empty()) {
    *error = privatePath + " holds no usable public key";
    return nullptr;
  }
  const std::string text = Base64UrlEncode(point) + "\n";
  std::string stored;
  // A missing, unreadable or differing public file is written again. The comparison includes the
  // trailing newline, so an up-to-date file is left alone.
  if (!ReadFile(publicPath, &stored) || stored != text) {
    if (WLIBCFileReplace(publicPath.c_str(), text.data(), text.size(), 0644) != 0) {
      *error = "cannot write " + publicPath + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  return key;
}

// Builds header.claims.signature, with the signature covering the first two parts exactly as
// encoded here. Any failure gives an empty string, which Authorization checks.
std::string SignJwt(EVP_PKEY* key, const Json::Value& claims) {
  const std::string input = Base64UrlEncode(R"({"typ":"JWT","alg":"ES256"})") + "." +
                            Base64UrlEncode(notification::CompactJson(claims));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  size_t size = 0;
  // With a null output buffer EVP_DigestSign only reports the largest size a signature can have;
  // the real signing follows below.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return std::string();
  }
  // The buffer has the upper bound's length, but DER signatures vary. The second call sets size to
  // the real length, so the decoder is given size and not der.size().
  std::string der(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&der[0]), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return std::string();
  }
  // JWS wants the raw r || s of 32 bytes each, OpenSSL gives DER.
  const auto* at = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, SigDeleter> sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(size)));
  if (!sig) return std::string();
  unsigned char raw[64];
  // Padding keeps both halves at fixed places: an r of 31 significant bytes gets one leading zero
  // byte, and s still starts at raw + 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
    return std::string();
  }
  return input + "." + Base64UrlEncode(std::string(reinterpret_cast<const char*>(raw), 64));
}

// The public text is taken from key_, as the parameter key is already empty after the move. It is
// computed once and reused in each header.
Vapid::Vapid(Key key, std::string subject) : key_(std::move(key)), subject_(std::move(subject)) {
  publicText_ = Base64UrlEncode(PublicPoint(key_.get()));
}

// Signs at most one token per origin and reuses it until less than kRenewBeforeSeconds of its life
// is left. The mutex covers the map and the signing, so concurrent callers for one origin do not
// both sign.
std::string Vapid::Authorization(const std::string& origin, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only an origin without an entry can make the map grow, so only then is the sweep worth its
  // cost.
  if (tokens_.count(origin) == 0) {
    // Endpoints are the users' choice: tokens of origins no longer pushed to go once they end.
    for (auto kept = tokens_.begin(); kept != tokens_.end();) {
      // erase returns the following element, which is why the loop header has no increment.
      kept = kept->second.exp <= now ? tokens_.erase(kept) : std::next(kept);
    }
  }
  // A new origin gets an entry with an empty token here, which the next test takes as a reason to
  // sign.
  Kept& kept = tokens_[origin];
  if (kept.token.empty() || kept.exp - now < kRenewBeforeSeconds) {
    Json::Value claims(Json::objectValue);
    claims["aud"] = origin;
    claims["exp"] = static_cast<Json::Int64>(now + kLifetimeSeconds);
    claims["sub"] = subject_;
    kept.token = SignJwt(key_.get(), claims);
    kept.exp = now + kLifetimeSeconds;
    // The entry goes, so no origin stays in the map without a token. The reference kept is dead
    // after the erase and must not be used.
    if (kept.token.empty()) {
      tokens_.erase(origin);
      return std::string();
    }
  }
  return "vapid t=" + kept.token + ", k=" + publicText_;
}
}  // namespace wexo::notifyd::webpush
