/*
 * Builds, encodes and decodes STUN messages. Each message is a 20-byte header (type, body length,
 * magic cookie, 12-byte transaction ID) followed by type-length-value attributes padded to 4
 * bytes, with every multi-byte field big-endian through Get16/Get32 and Put16/Put32. A request is
 * built with NewBindingRequest and optionally AddChangeRequest; Exchange encodes it, sends it over
 * a datagram socket and resends until a reply that Decode accepts carries the same transaction ID,
 * or the deadline passes. The address readers then pull mapped addresses out of the decoded reply,
 * undoing the XOR masking where needed.
 */
#include "agent/internal/stun/stun.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "base/time/time.h"

namespace quorvin::agent::stun {
namespace {

namespace errors = base::errors;

// Callers must ensure at + 1 is within b. For example, the bytes 0x01 0x01 give 0x0101.
uint16_t Get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

uint32_t Get32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(Get16(b, at)) << 16) | Get16(b, at + 2);
}

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

// A short read continues filling from got, and any n <= 0 simply tries again.
void FillRandom(TransactionID& id) {
  size_t got = 0;
  while (got < id.size()) {
    const ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    // EINTR is retried; getrandom does not fail otherwise once the pool is ready.
  }
}

// Reads the MAPPED-ADDRESS form (reserved, family, port, address); with xor set, undoes the
// XOR-MAPPED-ADDRESS masking with the magic cookie and the transaction ID.
Result<std::optional<net::AddrPort>> ReadAddress(const Message& m, uint16_t type, bool xor_masked,
                                                 std::string_view name) {
  const Attribute* a = m.Find(type);
  if (a == nullptr) return std::optional<net::AddrPort>();
  const std::string_view v = a->value;
  // The value needs at least the 4 bytes of reserved, family and port before v[1] and Get16(v, 2)
  // are read.
  if (v.size() < 4) return errors::New("stun: " + std::string(name) + " too short");
  const uint8_t family = static_cast<uint8_t>(v[1]);
  // Family 0x01 is IPv4 with 4 address bytes and 0x02 is IPv6 with 16; any other family fails.
  const size_t addr_len = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
  if (addr_len == 0) return errors::New("stun: " + std::string(name) + " has unknown address family");
  // The length must be exact: 8 bytes for IPv4, 20 for IPv6.
  if (v.size() != 4 + addr_len) return errors::New("stun: " + std::string(name) + " has a bad length");
  uint16_t port = Get16(v, 2);
  std::array<uint8_t, 16> ip{};
  for (size_t i = 0; i < addr_len; ++i) ip[i] = static_cast<uint8_t>(v[4 + i]);
  // The port is XORed with the cookie's high 16 bits, 0x2112. The address is XORed with the cookie
  // bytes followed by the transaction ID, and IPv4 uses only the first 4 mask bytes.
  if (xor_masked) {
    port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    std::array<uint8_t, 16> mask{};
    for (size_t i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
    std::copy(m.transaction_id.begin(), m.transaction_id.end(), mask.begin() + 4);
    for (size_t i = 0; i < addr_len; ++i) ip[i] ^= mask[i];
  }
  net::AddrPort out;
  out.port = port;
  out.addr = addr_len == 4 ? net::Addr::From4({ip[0], ip[1], ip[2], ip[3]}) : net::Addr::From16(ip);
  return std::optional<net::AddrPort>(out);
}

}  // namespace

void Message::Add(uint16_t attr_type, std::string_view value) {
  // Truncating at 65535 bytes keeps the 16-bit length that Encode writes equal to the value's real
  // size.
  attributes.push_back({attr_type, std::string(value.substr(0, 0xffff))});
}

const Attribute* Message::Find(uint16_t attr_type) const {
  for (const Attribute& a : attributes) {
    if (a.type == attr_type) return &a;
  }
  return nullptr;
}

// The body is built first so its length, padding included, can go into the header. For example, a
// 5-byte value is followed by 3 zero bytes, while a 4-byte value gets none.
std::string Message::Encode() const {
  std::string body;
  for (const Attribute& a : attributes) {
    Put16(body, a.type);
    Put16(body, static_cast<uint16_t>(a.value.size()));
    body += a.value;
    body.append((4 - a.value.size() % 4) % 4, '\0');
  }
  std::string out;
  out.reserve(kHeaderSize + body.size());
  Put16(out, type);
  Put16(out, static_cast<uint16_t>(body.size()));
  Put32(out, kMagicCookie);
  out.append(reinterpret_cast<const char*>(transaction_id.data()), transaction_id.size());
  return out + body;
}

Message NewBindingRequest() {
  Message m;
  m.type = kBindingRequest;
  FillRandom(m.transaction_id);
  return m;
}

void AddChangeRequest(Message& m, uint8_t flags) {
  // Only the last byte carries flags, such as kChangeIP | kChangePort.
  const char v[4] = {0, 0, 0, static_cast<char>(flags)};
  m.Add(kAttrChangeRequest, std::string_view(v, 4));
}

// Fewer than 4 bytes gives 0 instead of reading past the end.
uint16_t BodyLength(std::string_view header) { return header.size() < 4 ? 0 : Get16(header, 2); }

Result<Message> Decode(std::string_view b) {
  if (b.size() < kHeaderSize) return errors::New("stun: message too short");
  Message m;
  m.type = Get16(b, 0);
  // A STUN message type always has its top two bits zero.
  if ((m.type & 0xC000) != 0) return errors::New("stun: not a STUN message");
  if (Get32(b, 4) != kMagicCookie) return errors::New("stun: bad magic cookie");
  const size_t len = Get16(b, 2);
  if (len % 4 != 0) return errors::New("stun: message length not a multiple of 4");
  // The length must match the bytes after the header exactly, so trailing or missing bytes reject
  // the message.
  if (len != b.size() - kHeaderSize) return errors::New("stun: message length does not match");
  std::copy(b.begin() + 8, b.begin() + kHeaderSize, reinterpret_cast<char*>(m.transaction_id.data()));
  size_t at = kHeaderSize;
  while (at < b.size()) {
    if (b.size() - at < 4) return errors::New("stun: truncated attribute header");
    const uint16_t type = Get16(b, at);
    const size_t vlen = Get16(b, at + 2);
    at += 4;
    if (vlen > b.size() - at) return errors::New("stun: attribute overruns message");
    m.attributes.push_back({type, std::string(b.substr(at, vlen))});
    // The padding of the last attribute lies inside the length, which is a multiple of 4.
    at += vlen + (4 - vlen % 4) % 4;
  }
  return m;
}

Result<std::optional<net::AddrPort>> XorMappedAddress(const Message& m) {
  return ReadAddress(m, kAttrXorMappedAddress, true, "XOR-MAPPED-ADDRESS");
}

Result<std::optional<net::AddrPort>> MappedAddress(const Message& m) {
  return ReadAddress(m, kAttrMappedAddress, false, "MAPPED-ADDRESS");
}

Result<std::optional<net::AddrPort>> OtherAddress(const Message& m) {
  return ReadAddress(m, kAttrOtherAddress, false, "OTHER-ADDRESS");
}

// The deadline is the sooner of now + timeout and the context's deadline. Each round resends the
// same bytes, then reads until now + wait or the deadline. For example, a 3 s timeout gives wait =
// max(1 s, 0.5 s) = 1 s and about three sends. A 900 ms timeout gives wait 500 ms and two sends.
Result<Answer> Exchange(const Context& ctx, netio::Datagram& sock, const net::AddrPort& to,
                        const Message& req, int64_t timeout_ns) {
  const std::string wire = req.Encode();
  int64_t deadline = base::time::SteadyNanos() + timeout_ns;
  if (const std::optional<int64_t> d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  const int64_t wait = std::max<int64_t>(timeout_ns / 3, 500'000'000);
  std::array<char, 1500> buf;
  while (base::time::SteadyNanos() < deadline) {
    if (Error err = sock.WriteTo(ctx, wire, to)) return err;
    sock.SetReadDeadline(std::min(base::time::SteadyNanos() + wait, deadline));
    for (;;) {
      Result<netio::Packet> p = sock.ReadFrom(ctx, buf);
      if (!p) {
        // A passed socket or context deadline means resend or give up; a cancel ends it.
        if (netio::IsTimeout(p.error())) break;
        return p.error();
      }
      Result<Message> m = Decode(std::string_view(buf.data(), p->n));
      // Any message type is accepted, since the ID alone ties the reply to req. Datagrams that
      // fail to decode or carry another ID are dropped, and reading goes on until the read
      // deadline.
      if (m && m->transaction_id == req.transaction_id) {
        // The read deadline is reset on this path and on the no-response path, so the socket is
        // not left with this exchange's deadline.
        sock.SetReadDeadline(0);
        return Answer{std::move(*m), p->from};
      }
    }
  }
  sock.SetReadDeadline(0);
  return errors::New("stun: no response");
}

}  // namespace quorvin::agent::stun
