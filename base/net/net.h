// IP addresses and prefixes, host:port texts and URL host/port: the address rules that the
// server's attribution and validators and the agent's probes share. Addresses print as RFC 5952
// text and IPv4-mapped forms count and print as IPv4. Pure values and functions, thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorvin::base::net {

// An IPv4 address, or an IPv6 address with an optional zone. The default value is invalid.
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) stays IPv6 until Unmap(), but every class test
// below judges it as its IPv4 address and String() prints that IPv4 address.
class Addr {
 public:
  Addr() = default;
  static Addr From4(const std::array<uint8_t, 4>& b);
  static Addr From16(const std::array<uint8_t, 16>& b);  // stays IPv6 even when mapped
  // 4 bytes give IPv4, 16 bytes IPv6; any other length an invalid address.
  static Addr FromBytes(std::string_view b);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;  // ::ffff:a.b.c.d
  int BitLen() const { return bits_; }  // 32, 128, or 0 when invalid
  const std::string& Zone() const { return zone_; }
  Addr WithZone(std::string zone) const;  // ignored unless IPv6
  // The IPv4 address of a mapped address (its zone dropped); any other address unchanged.
  Addr Unmap() const;

  // The address in its 16-byte form (IPv4 as ::ffff:a.b.c.d) and, for IPv4 or a mapped
  // address, its four IPv4 bytes.
  const std::array<uint8_t, 16>& As16() const { return b_; }
  std::array<uint8_t, 4> As4() const;
  // 4 bytes for IPv4, 16 for IPv6.
  std::string Bytes() const;

  // Class tests; a mapped address is judged as its IPv4 address.
  bool IsUnspecified() const;         // 0.0.0.0, ::
  bool IsLoopback() const;            // 127.0.0.0/8, ::1
  bool IsPrivate() const;             // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;    // 169.254.0.0/16, fe80::/10
  bool IsLinkLocalMulticast() const;  // 224.0.0.0/24, ffx2::/16
  bool IsInterfaceLocalMulticast() const;  // ffx1::/16
  bool IsMulticast() const;           // 224.0.0.0/4, ff00::/8
  bool IsCGNAT() const;               // 100.64.0.0/10 (shared address space)
  // Valid and none of: unspecified, 255.255.255.255, loopback, multicast, link-local unicast.
  bool IsGlobalUnicast() const;

  // The prefix of the given length holding this address with its host bits cleared (zone
  // dropped); an error when bits is out of range for the family.
  Result<class Prefix> Masked(int bits) const;

  // Dotted decimal for IPv4 and mapped addresses; RFC 5952 for IPv6 (lower-case hex, the first
  // longest run of two or more zero groups as "::", never a dotted tail), then "%zone".
  // "invalid IP" for the default value.
  std::string String() const;
  // IPv6 text even for a mapped address ("::ffff:a00:1"); IPv4 as String().
  std::string String6() const;

  // Invalid first, then IPv4 before IPv6, then numeric, then zone.
  std::strong_ordering operator<=>(const Addr& o) const;
  bool operator==(const Addr& o) const = default;

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 kept as ::ffff:a.b.c.d
  uint8_t bits_ = 0;
  std::string zone_;
};

// Parses IPv4 (four decimal parts, no leading zeros) or IPv6 (with an optional "%zone", and an
// optional dotted IPv4 tail). Errors read like `ParseAddr("01.2.3.4"): IPv4 field has octet
// with leading zero`.
Result<Addr> ParseAddr(std::string_view s);
// Parses like ParseAddr after stripping one pair of enclosing brackets ("[::1]").
Result<Addr> ParseAddrBracketed(std::string_view s);

// An address and a bit count. The default value is invalid.
class Prefix {
 public:
  Prefix() = default;
  // No check beyond the range of bits; the zone is dropped.
  static Result<Prefix> From(const Addr& addr, int bits);

  bool IsValid() const { return addr_.IsValid(); }
  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  // The same prefix with its host bits cleared.
  Prefix Masked() const;
  // The families must match (an IPv4 prefix never contains an IPv6 or mapped address, and the
  // reverse); an address with a zone is never contained.
  bool Contains(const Addr& a) const;

  // "10.0.0.0/8", "fe80::/10", a mapped prefix in IPv6 form ("::ffff:a00:0/104"); the address
  // as held (not masked). "invalid Prefix" for the default value.
  std::string String() const;

  bool operator==(const Prefix& o) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// "a.b.c.d/n" or "ipv6/n" without zone; bits in decimal without leading zeros. Host bits may be
// set (use Masked()).
Result<Prefix> ParsePrefix(std::string_view s);

// An address and a port.
struct AddrPort {
  Addr addr;
  uint16_t port = 0;
  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80".
  std::string String() const;
  bool operator==(const AddrPort& o) const = default;
};

// Host and port texts --------------------------------------------------------------------------

// A malformed host:port text: "address <addr>: <why>". Found with errors::As<AddrError>.
struct AddrError {
  std::string err;   // "missing port in address", "too many colons in address", ...
  std::string addr;
};

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[ipv6]:port", "[ipv6%zone]:port". The host may be empty (":80") and so
// may the port ("h:"); "::1" does not split (too many colons) and "h" has no port.
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", with the host in brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// URLs ------------------------------------------------------------------------------------------

// A parsed URL, lenient in the way of common URL libraries: "example.com:8080" is scheme
// "example.com" with opaque "8080"; only the scheme is lower-cased.
struct URL {
  std::string scheme;
  std::string opaque;  // what follows "scheme:" when it does not start with "/"
  bool has_user = false;
  std::string username;
  std::optional<std::string> password;
  std::string host;  // host or host:port as written, percent-escapes decoded
  std::string path;  // decoded
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;      // decoded

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, empty when none.
  std::string Port() const;
};

// Errors read like `parse "http://a b": invalid character " " in host name`.
Result<URL> ParseURL(std::string_view raw);

}  // namespace quorvin::base::net
