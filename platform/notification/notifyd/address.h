// Which network addresses a device's URL (the user's input) may reach.
#ifndef WEXO_PLATFORM_NOTIFICATION_NOTIFYD_ADDRESS_H_
#define WEXO_PLATFORM_NOTIFICATION_NOTIFYD_ADDRESS_H_

#include <sys/socket.h>

#include <string>
#include <vector>

namespace wexo::notifyd {

// An address in binary form: 4 bytes (IPv4) or 16 (IPv6).
using Address = std::string;

// The address of a socket address (AF_INET or AF_INET6); "" for any other family.
Address AddressOf(const sockaddr* address);

// False for addresses that are not the public internet's: unspecified, loopback, private
// (10/8, 172.16/12, 192.168/16, fc00::/7), shared (100.64/10), link-local (169.254/16,
// fe80::/10), multicast, reserved and broadcast ranges, and IPv6 forms that carry an IPv4
// address (mapped, compatible, NAT64, 6to4) whose IPv4 address is not public.
bool IsPublicAddress(const Address& address);

// The addresses of the machine's own interfaces; none when they cannot be listed.
std::vector<Address> LocalAddresses();

// Text form for logs and for CURLOPT_RESOLVE ("[...]" around IPv6).
std::string AddressText(const Address& address, bool bracketsForIpv6);

}  // namespace wexo::notifyd

#endif  // WEXO_PLATFORM_NOTIFICATION_NOTIFYD_ADDRESS_H_
