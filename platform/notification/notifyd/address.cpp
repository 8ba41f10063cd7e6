/*
 * Turns socket addresses into strings of raw network-order bytes and judges from those bytes
 * whether an address is on the public internet. The string's length, 4 or 16, is what selects the
 * IPv4 or IPv6 path, and IPv6 forms that embed an IPv4 address go back through the IPv4 table. A
 * string of another length, the empty one included, counts as not public.
 */
#include "notification/notifyd/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace wexo::notifyd {
namespace {

bool PublicIpv4(const unsigned char* a) {
  const uint32_t ip = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  struct Range {
    uint32_t network;
    int bits;
  };
  static const Range kNotPublic[] = {
      {0x00000000, 8},   // "this" network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved and broadcast
  };
  for (const Range& range : kNotPublic) {
    const uint32_t mask = ~uint32_t{0} << (32 - range.bits);
    if ((ip & mask) == range.network) return false;
  }
  return true;
}

bool StartsWith(const unsigned char* a, const unsigned char* prefix, size_t bytes) {
  return std::memcmp(a, prefix, bytes) == 0;
}

bool PublicIpv6(const unsigned char* a) {
  static const unsigned char kZero[16] = {};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The eight bytes not listed are zero and are compared too, so the match covers the whole 96-bit
  // prefix.
  static const unsigned char kNat64[12] = {0x00, 0x64, 0xff, 0x9b};
  if (StartsWith(a, kZero, 15)) return false;                   // :: and ::1
  if (StartsWith(a, kMapped, 12) || StartsWith(a, kZero, 12) ||  // mapped, compatible
      StartsWith(a, kNat64, 12)) {
    return PublicIpv4(a + 12);
  }
  // The IPv4 address sits right behind the 2-byte prefix, not at the end: 2002:c0a8:0101:: is
  // judged as 192.168.1.1.
  if (a[0] == 0x20 && a[1] == 0x02) return PublicIpv4(a + 2);  // 6to4
  if ((a[0] & 0xfe) == 0xfc) return false;                     // unique local
  // The mask keeps the second byte's top two bits, so fe80 to febf match.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;     // link-local
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;     // site-local (deprecated)
  if (a[0] == 0xff) return false;                              // multicast
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // documentation
  return true;
}

}  // namespace

Address AddressOf(const sockaddr* address) {
  // getifaddrs may list an interface with a null address, which LocalAddresses passes on
  // unchecked.
  if (address == nullptr) return Address();
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return Address(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return Address(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  }
  return Address();
}

bool IsPublicAddress(const Address& address) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(address.data());
  if (address.size() == 4) return PublicIpv4(bytes);
  if (address.size() == 16) return PublicIpv6(bytes);
  return false;
}

std::vector<Address> LocalAddresses() {
  std::vector<Address> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const Address address = AddressOf(entry->ifa_addr);
    if (!address.empty()) addresses.push_back(address);
  }
  ::freeifaddrs(list);
  return addresses;
}

std::string AddressText(const Address& address, bool bracketsForIpv6) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.size() == 4) {
    ::inet_ntop(AF_INET, address.data(), text, sizeof(text));
    return text;
  }
  if (address.size() == 16) {
    ::inet_ntop(AF_INET6, address.data(), text, sizeof(text));
    return bracketsForIpv6 ? "[" + std::string(text) + "]" : std::string(text);
  }
  return std::string();
}

}  // namespace wexo::notifyd
