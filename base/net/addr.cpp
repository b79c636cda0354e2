/*
 * Parses, classifies and formats IP addresses and prefixes. An Addr holds 16 bytes, a bit length
 * (From4 sets 32, From16 sets 128) and a zone kept only for IPv6; IPv4 bytes sit in the last four
 * bytes behind the ::ffff: prefix, which lets Is4In6 and Unmap move between the two forms. Each
 * classifier unmaps first, so a mapped IPv4 address gets the IPv4 rules. ParseAddr picks the IPv4
 * or IPv6 parser from the first '.', ':' or '%' it meets; Prefix::From and ParsePrefix check the
 * bit length, Masked clears host bits and Contains compares the leading bits.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/net/net.h"
#include "base/text/text.h"

namespace quorvin::base::net {
namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address, ::ffff:0:0/96.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error ParseError(std::string_view in, std::string_view msg) {
  return errors::New(fmt::format("ParseAddr({}): {}", text::Quote(in), msg));
}

// Four decimal fields, each 0-255 without leading zeros; nullopt-like failure via the message.
std::string_view ParseIPv4Fields(std::string_view s, uint8_t out[4]) {
  int field = 0;
  int digits = 0;
  int value = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A digit after a lone 0 is a leading zero: "01" fails while "0" alone is accepted.
      if (digits == 1 && value == 0) return "IPv4 field has octet with leading zero";
      value = value * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so "256" fails at its third digit and the accumulator stays
      // small.
      if (value > 255) return "IPv4 field has value >255";
    } else if (c == '.') {
      if (digits == 0) return "IPv4 field must have at least one digit";
      // A dot after the fourth field means more than four fields.
      if (field == 3) return "IPv4 address too long";
      out[field++] = static_cast<uint8_t>(value);
      digits = 0;
      value = 0;
    } else {
      return "unexpected character";
    }
  }
  if (digits == 0) return "IPv4 field must have at least one digit";
  if (field != 3) return "IPv4 address too short";
  out[3] = static_cast<uint8_t>(value);
  return {};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  // The zone is everything after the first '%', taken verbatim.
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return ParseError(in, "zone must be a non-empty string");
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  // A leading "::" places the ellipsis at byte 0; "::" alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::From16(ip).WithZone(zone);
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int v = HexValue(s[off]);
      if (v < 0) break;
      // off > 3 means a fifth hex digit in one group.
      if (off > 3) return ParseError(in, "each group must have 4 or less digits");
      acc = (acc << 4) | static_cast<uint32_t>(v);
    }
    if (off == 0) return ParseError(in, "each colon-separated field must have at least one digit");
    // A dot shows that this field starts a dotted quad: the hex digits just read are dropped and
    // the rest is parsed as decimal IPv4, which must fill the final four bytes.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12)
        return ParseError(in, "embedded IPv4 address must replace the final 2 fields of the address");
      if (i + 4 > 16)
        return ParseError(in, "too many hex fields to fit an embedded IPv4 at the end of the address");
      uint8_t v4[4];
      if (std::string_view msg = ParseIPv4Fields(s, v4); !msg.empty()) return ParseError(in, msg);
      std::memcpy(&ip[i], v4, 4);
      i += 4;
      // The dotted quad consumed the rest of the text.
      s = {};
      break;
    }
    // Each group is stored big-endian in two bytes.
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return ParseError(in, "unexpected character, want colon");
    if (s.size() == 1) return ParseError(in, "colon must be followed by more characters");
    s.remove_prefix(1);
    // A second colon marks the ellipsis at the current byte index.
    if (s[0] == ':') {
      if (ellipsis >= 0) return ParseError(in, "multiple :: in address");
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left once 16 bytes are filled, such as a ninth group, is rejected.
  if (!s.empty()) return ParseError(in, "trailing garbage after address");
  if (i < 16) {
    if (ellipsis < 0) return ParseError(in, "address string too short");
    int n = 16 - i;
    // Moves the bytes after the ellipsis to the end and zeroes the gap: "1::2" parses to i=4 with
    // ellipsis 2, so n=12, bytes 2..3 move to 14..15 and bytes 2..13 become zero.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    // A "::" that stands for no groups, as in 1:2:3:4::5:6:7:8, is rejected.
    return ParseError(in, "the :: must expand to at least one field of zeros");
  }
  return Addr::From16(ip).WithZone(zone);
}

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  Addr a;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.b_.begin());
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  a.bits_ = 32;
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.b_ = b;
  a.bits_ = 128;
  return a;
}

// Lengths other than 4 and 16 give a default Addr.
Addr Addr::FromBytes(std::string_view b) {
  if (b.size() == 4) {
    std::array<uint8_t, 4> v;
    std::memcpy(v.data(), b.data(), 4);
    return From4(v);
  }
  if (b.size() == 16) {
    std::array<uint8_t, 16> v;
    std::memcpy(v.data(), b.data(), 16);
    return From16(v);
  }
  return Addr();
}

bool Addr::Is4In6() const {
  return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b_.begin());
}

Addr Addr::WithZone(std::string zone) const {
  Addr a = *this;
  // Zones are dropped for anything that is not IPv6.
  if (Is6()) a.zone_ = std::move(zone);
  return a;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4(As4());
}

// Reads the last four bytes whatever the kind; meaningful for IPv4 and mapped addresses.
std::array<uint8_t, 4> Addr::As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

std::string Addr::Bytes() const {
  if (Is4()) return std::string(reinterpret_cast<const char*>(b_.data()) + 12, 4);
  if (Is6()) return std::string(reinterpret_cast<const char*>(b_.data()), 16);
  return {};
}

bool Addr::IsUnspecified() const {
  Addr u = Unmap();
  if (u.Is4()) return u.As4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  return u.Is6() && u.b_ == std::array<uint8_t, 16>{};
}

bool Addr::IsLoopback() const {
  Addr u = Unmap();
  if (u.Is4()) return u.b_[12] == 127;
  // ::1, the only IPv6 loopback.
  return u.Is6() && u.b_ == std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

bool Addr::IsPrivate() const {
  Addr u = Unmap();
  if (u.Is4()) {
    const auto v = u.As4();
    // The high nibble test on 172.x covers 172.16 through 172.31; for IPv6, fc00::/7.
    return v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168);
  }
  return u.Is6() && (u.b_[0] & 0xfe) == 0xfc;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr u = Unmap();
  if (u.Is4()) return u.b_[12] == 169 && u.b_[13] == 254;
  return u.Is6() && u.b_[0] == 0xfe && (u.b_[1] & 0xc0) == 0x80;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr u = Unmap();
  if (u.Is4()) return u.b_[12] == 224 && u.b_[13] == 0 && u.b_[14] == 0;
  return u.Is6() && u.b_[0] == 0xff && (u.b_[1] & 0x0f) == 0x02;
}

bool Addr::IsInterfaceLocalMulticast() const {
  Addr u = Unmap();
  return u.Is6() && u.b_[0] == 0xff && (u.b_[1] & 0x0f) == 0x01;
}

bool Addr::IsMulticast() const {
  Addr u = Unmap();
  if (u.Is4()) return (u.b_[12] & 0xf0) == 0xe0;
  return u.Is6() && u.b_[0] == 0xff;
}

bool Addr::IsCGNAT() const {
  Addr u = Unmap();
  return u.Is4() && u.b_[12] == 100 && (u.b_[13] & 0xc0) == 64;
}

bool Addr::IsGlobalUnicast() const {
  Addr u = Unmap();
  if (!u.IsValid()) return false;
  if (u.Is4() && u.As4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !u.IsUnspecified() && !u.IsLoopback() && !u.IsMulticast() && !u.IsLinkLocalUnicast();
}

Result<Prefix> Addr::Masked(int bits) const {
  Result<Prefix> p = Prefix::From(*this, bits);
  if (!p) return p;
  return p->Masked();
}

std::string Addr::String() const {
  if (!IsValid()) return "invalid IP";
  // A mapped address prints as a plain dotted quad.
  if (Is4() || Is4In6()) {
    const auto v = As4();
    return fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]);
  }
  return String6();
}

std::string Addr::String6() const {
  if (!Is6()) return String();
  // The first longest run of two or more zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    int end = g;
    while (end < 8 && b_[2 * end] == 0 && b_[2 * end + 1] == 0) ++end;
    // The comparison is strict, so among equal runs the first wins: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (end - g > best_len && end - g >= 2) {
      best = g;
      best_len = end - g;
    }
    // Continues after a zero run, or one group on when none started here.
    g = end == g ? g + 1 : end;
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      out += "::";
      g += best_len - 1;
      continue;
    }
    // No colon is added right after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", (b_[2 * g] << 8) | b_[2 * g + 1]);
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::strong_ordering Addr::operator<=>(const Addr& o) const {
  // Bit length decides first, so every IPv4 address orders before every IPv6 address.
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  if (int c = std::memcmp(b_.data(), o.b_.data(), 16); c != 0) return c <=> 0;
  return zone_ <=> o.zone_;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      uint8_t v4[4];
      if (std::string_view msg = ParseIPv4Fields(s, v4); !msg.empty()) return ParseError(s, msg);
      return Addr::From4({v4[0], v4[1], v4[2], v4[3]});
    }
    if (c == ':') return ParseIPv6(s);
    if (c == '%') return ParseError(s, "missing IPv6 address");
  }
  return ParseError(s, "unable to parse IP");
}

Result<Addr> ParseAddrBracketed(std::string_view s) {
  // Brackets are stripped only when both are present.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return ParseAddr(s);
}

Result<Prefix> Prefix::From(const Addr& addr, int bits) {
  if (!addr.IsValid()) return errors::New("invalid IP");
  if (bits < 0 || bits > addr.BitLen())
    return errors::New(fmt::format("prefix length {} out of range for {}", bits, addr.String()));
  Prefix p;
  // Prefixes never carry a zone.
  p.addr_ = addr.WithZone("");
  p.bits_ = bits;
  return p;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  std::array<uint8_t, 16> b = addr_.As16();
  const int first = addr_.Is4() ? 96 : 0;  // IPv4 bits start at byte 12
  for (int bit = first + bits_; bit < 128; ++bit) b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  Prefix p = *this;
  p.addr_ = addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
  return p;
}

bool Prefix::Contains(const Addr& a) const {
  // Zoned addresses, other bit lengths and a mapped address against an IPv4 prefix are never
  // contained.
  if (!IsValid() || !a.IsValid() || !a.Zone().empty() || a.BitLen() != addr_.BitLen()) return false;
  const int first = addr_.Is4() ? 96 : 0;
  const auto& x = addr_.As16();
  const auto& y = a.As16();
  for (int bit = first; bit < first + bits_; ++bit) {
    const uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((x[bit / 8] & m) != (y[bit / 8] & m)) return false;
  }
  return true;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  // For an IPv4 prefix String6 hands back to String, so the address prints as a dotted quad.
  return fmt::format("{}/{}", addr_.String6(), bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return errors::New(fmt::format("netip.ParsePrefix({}): {}", text::Quote(s), msg));
  };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  std::string_view addr_text = s.substr(0, slash);
  if (addr_text.find('%') != std::string_view::npos) return fail("IPv6 zones cannot be present in a prefix");
  Result<Addr> addr = ParseAddr(addr_text);
  if (!addr) return fail(addr.error().text());
  std::string_view bits_text = s.substr(slash + 1);
  // The length text must be one to three digits without a leading zero: "/08" fails, "/0" is
  // accepted.
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0'))
    return fail(fmt::format("bad bits after slash: {}", text::Quote(bits_text)));
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return fail(fmt::format("bad bits after slash: {}", text::Quote(bits_text)));
    bits = bits * 10 + (c - '0');
  }
  // The length may not exceed the address's own bit length, 32 or 128.
  if (bits > addr->BitLen()) return fail("prefix length out of range");
  return Prefix::From(*addr, bits);
}

std::string AddrPort::String() const {
  // IPv6 addresses other than mapped ones are bracketed so the port's colon stays unambiguous.
  if (addr.Is6() && !addr.Is4In6()) return fmt::format("[{}]:{}", addr.String(), port);
  return fmt::format("{}:{}", addr.String(), port);
}

}  // namespace quorvin::base::net
