/*
 * Decides which client address and scheme a request counts under when it may have come through
 * proxies. Add fills the list of proxy networks, Trusted looks an address up in it, and ClientOf
 * uses both the list and the forwarding headers. Addresses are compared in the binary form
 * ParseAddress gives, so spelling does not matter.
 */
#include "webapi/http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "webapi/http/request_parse.h"

namespace wexo::http {
namespace {

// An IPv4 address fills the first 4 bytes; the others stay zero.
struct Parsed {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

std::optional<Parsed> ParseAddress(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string copy(text);
  Parsed parsed;
  if (::inet_pton(AF_INET, copy.c_str(), parsed.bytes.data()) == 1) return parsed;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 address mapped into IPv6 is stored as IPv4, so it matches IPv4 networks.
  if (std::memcmp(v6.s6_addr, kMapped, sizeof(kMapped)) == 0) {
    std::memcpy(parsed.bytes.data(), v6.s6_addr + 12, 4);
    return parsed;
  }
  parsed.v6 = true;
  std::memcpy(parsed.bytes.data(), v6.s6_addr, 16);
  return parsed;
}

std::string TextOf(const Parsed& parsed) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(parsed.v6 ? AF_INET6 : AF_INET, parsed.bytes.data(), text, sizeof(text))) {
    return "";
  }
  return text;
}

}  // namespace

std::string CanonicalAddress(std::string_view text) {
  const std::optional<Parsed> parsed = ParseAddress(text);
  return parsed ? TextOf(*parsed) : std::string();
}

bool TrustedProxies::Add(std::string_view entry) {
  const size_t slash = entry.find('/');
  const std::optional<Parsed> parsed = ParseAddress(entry.substr(0, slash));
  if (!parsed) return false;
  Network network;
  network.v6 = parsed->v6;
  network.bytes = parsed->bytes;
  const unsigned bits = network.v6 ? 128 : 32;
  network.prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    // Three digits at most, so stoul cannot overflow or throw.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    network.prefix = static_cast<unsigned>(std::stoul(std::string(digits)));
    if (network.prefix > bits) return false;
  }
  networks_.push_back(network);
  return true;
}

bool TrustedProxies::Trusted(std::string_view address) const {
  const std::optional<Parsed> parsed = ParseAddress(address);
  if (!parsed) return false;
  return std::any_of(networks_.begin(), networks_.end(), [&](const Network& network) {
    if (network.v6 != parsed->v6) return false;
    // A prefix of 20 compares 2 whole bytes, then 4 bits under the mask 0xf0. A multiple of 8
    // returns before the masked step, which for 128 would read past the array. Prefix 0 matches
    // its whole family.
    const unsigned whole = network.prefix / 8, rest = network.prefix % 8;
    if (std::memcmp(network.bytes.data(), parsed->bytes.data(), whole) != 0) return false;
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (network.bytes[whole] & mask) == (parsed->bytes[whole] & mask);
  });
}

TrustedProxies::Client TrustedProxies::ClientOf(
    std::string_view peer, const std::vector<std::string_view>& forwardedFor,
    const std::vector<std::string_view>& forwardedProto) const {
  Client client;
  client.address = CanonicalAddress(peer);
  if (client.address.empty()) client.address = std::string(peer);
  // A peer outside the list could write anything in the headers, so they are ignored.
  if (!Trusted(client.address)) return client;
  client.forwarded = true;
  const std::vector<std::string_view> hops = HeaderListItems(forwardedFor);
  // Proxies append on the right, so the walk starts there and stops at the first address not
  // listed. With A, B, P and only P listed, the client is B; A is merely B's claim.
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const std::string address = CanonicalAddress(*hop);
    if (address.empty()) break;
    client.address = address;
    if (!Trusted(address)) break;
  }
  const std::vector<std::string_view> schemes = HeaderListItems(forwardedProto);
  // No scheme, or several, leaves https at its default.
  if (schemes.size() == 1) {
    std::string scheme(schemes.front());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "https") client.https = true;
    if (scheme == "http") client.https = false;
  }
  return client;
}

}  // namespace wexo::http
