// DNS messages on the wire: Encode turns a Message into bytes, Decode reads one from a resolver's
// answer (outside input: every count, length, label and compression pointer is checked). Used by
// the DNS probe and the tunnel's resolver. Plain values and pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/net/net.h"

namespace quorvin::agent::dnsmsg {

// Record types this package reads into typed fields; any other type keeps its raw data.
enum Type : uint16_t {
  kTypeA = 1,
  kTypeNS = 2,
  kTypeCNAME = 5,
  kTypePTR = 12,
  kTypeMX = 15,
  kTypeTXT = 16,
  kTypeAAAA = 28,
};
constexpr uint16_t kClassIN = 1;

// Response codes with a name of their own.
enum Rcode : uint8_t {
  kRcodeSuccess = 0,
  kRcodeFormErr = 1,
  kRcodeServFail = 2,
  kRcodeNXDomain = 3,
  kRcodeNotImp = 4,
  kRcodeRefused = 5,
};

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;  // 4 bits
  bool authoritative = false;
  bool truncated = false;  // the TC bit
  bool recursion_desired = false;
  bool recursion_available = false;
  bool authentic_data = false;
  bool checking_disabled = false;
  uint8_t rcode = 0;  // 4 bits (no extended codes: this package reads no EDNS)
};

// Names are fully qualified texts ending in "." ("example.com.", the root is "."). A byte that is
// not printable ASCII, and a "." or "\" inside a label, reads as "\DDD" (decimal), so a hostile
// name cannot forge label boundaries or control characters in logs; Encode reads the same escapes.
struct Question {
  std::string name;
  uint16_t type = kTypeA;
  uint16_t klass = kClassIN;
};

// One resource record. Which fields carry the data depends on the type: A and AAAA `addr`;
// CNAME, NS and PTR `target`; MX `preference` and `target`; TXT `texts`; any other type the raw
// bytes in `data`.
struct Resource {
  std::string name;
  uint16_t type = kTypeA;
  uint16_t klass = kClassIN;
  uint32_t ttl = 0;
  base::net::Addr addr;
  std::string target;
  uint16_t preference = 0;
  std::vector<std::string> texts;
  std::string data;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Resource> answers;
  std::vector<Resource> authorities;
  std::vector<Resource> additionals;
};

// The message's wire form, without name compression. Fails on a name that is not fully
// qualified, has an empty label, a label over 63 bytes or a wire length over 255 bytes; on an
// address of the wrong family, a TXT string over 255 bytes, or record data over 65535 bytes.
base::Result<std::string> Encode(const Message& m);

// Reads a whole message (bytes after its last record are ignored). Fails with an error naming
// the fault ("dns: ...") on a message that ends early, a label over 63 bytes, a name over 255
// bytes, a compression pointer that does not point backwards, or record data that does not fill
// its stated length.
base::Result<Message> Decode(std::string_view wire);

// "A", "AAAA", "CNAME", "MX", "NS", "PTR", "TXT"; any other type "TYPE" + its number.
std::string TypeText(uint16_t type);
// The name of a failure code: "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"; any other
// code (0 too) "RCODE " followed by the code in decimal.
std::string RcodeText(uint8_t rcode);

}  // namespace quorvin::agent::dnsmsg
