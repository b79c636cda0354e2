// STUN messages for the NAT probe: a Binding request with a random transaction ID and optional
// CHANGE-REQUEST, a bounded decoder for answers, readers for the mapped and alternate addresses,
// and the retransmitting request/answer exchange over a netio Datagram.
// Messages are plain values; Exchange uses the socket from one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/netio/netio.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/net/net.h"

namespace quorvin::agent::stun {

using base::Context;
using base::Error;
using base::Result;
namespace net = base::net;

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrChangeRequest = 0x0003;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrOtherAddress = 0x802C;

// CHANGE-REQUEST flags.
inline constexpr uint8_t kChangeIP = 0x04;
inline constexpr uint8_t kChangePort = 0x02;

using TransactionID = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type = 0;
  std::string value;
};

struct Message {
  uint16_t type = 0;
  TransactionID transaction_id{};
  std::vector<Attribute> attributes;

  // Appends a raw attribute (value at most 65535 bytes; padded to 4 bytes on encoding).
  void Add(uint16_t attr_type, std::string_view value);
  // The first attribute of that type, or null.
  const Attribute* Find(uint16_t attr_type) const;
  std::string Encode() const;
};

// A Binding request with a fresh random 96-bit transaction ID.
Message NewBindingRequest();
// Adds CHANGE-REQUEST with the value 0, 0, 0, flags.
void AddChangeRequest(Message& m, uint8_t flags);

// Decodes one whole message; every length is checked against the bytes given, and the message
// length must account for them exactly.
Result<Message> Decode(std::string_view b);
// The message length field of a header (bytes 3 and 4), for reading a message off a stream.
uint16_t BodyLength(std::string_view header);

// Readers of address attributes: nullopt when the message lacks the attribute, an error when it
// is malformed.
Result<std::optional<net::AddrPort>> XorMappedAddress(const Message& m);
Result<std::optional<net::AddrPort>> MappedAddress(const Message& m);
// OTHER-ADDRESS, which is encoded like MAPPED-ADDRESS.
Result<std::optional<net::AddrPort>> OtherAddress(const Message& m);

struct Answer {
  Message message;
  net::AddrPort from;
};

// Sends req to `to` and waits for a message with its transaction ID (any class), resending the
// same bytes after max(timeout/3, 500 ms) until timeout (or the context's deadline) passes; then
// fails with "stun: no response". Datagrams that do not decode or carry another ID are ignored.
Result<Answer> Exchange(const Context& ctx, netio::Datagram& sock, const net::AddrPort& to,
                        const Message& req, int64_t timeout_ns);

}  // namespace quorvin::agent::stun
