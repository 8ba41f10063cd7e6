// The reverse proxies whose word on the client is taken: only a request whose peer is one of
// them has its X-Forwarded-For and X-Forwarded-Proto believed. A pure table: no I/O.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_PROXY_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_PROXY_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexo::http {

class TrustedProxies {
 public:
  // "ADDR" or "ADDR/PREFIX", IPv4 or IPv6 (an IPv4 prefix of 0 to 32, IPv6 0 to 128); false,
  // with the table unchanged, for anything else.
  bool Add(std::string_view entry);
  bool Empty() const { return networks_.empty(); }
  // Whether `address` (text; an IPv4-mapped IPv6 address counts as its IPv4 address) is in
  // one of the networks.
  bool Trusted(std::string_view address) const;

  struct Client {
    std::string address;        // the client, as the throttles and caps count it
    std::optional<bool> https;  // what a trusted proxy said of the client's scheme
    bool forwarded = false;     // the peer is a trusted proxy: the headers were believed
  };
  // The client of a request that came from `peer` with these values of X-Forwarded-For and
  // X-Forwarded-Proto (each header's values in the order received). From a peer that is no
  // trusted proxy: the peer, the headers ignored. From a trusted one: the right-most address
  // of X-Forwarded-For that is no trusted proxy itself (the left-most when all are); an entry
  // that is no address ends the walk at the trusted hop before it. The scheme counts when
  // X-Forwarded-Proto is one value, "http" or "https".
  Client ClientOf(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                  const std::vector<std::string_view>& forwardedProto) const;

 private:
  struct Network {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    unsigned prefix = 0;
  };
  std::vector<Network> networks_;
};

// `text` as an address in its plain form (an IPv4-mapped IPv6 address as IPv4); "" when it
// is no address.
std::string CanonicalAddress(std::string_view text);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_PROXY_H_
