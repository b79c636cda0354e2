/*
 * Converts DNS messages between the Message structs and wire bytes. Encode writes the 12-byte
 * header and then the questions and the answer, authority and additional sections, in that order.
 * PutName, PutResource and PutRdata all append to one growing string, and names are never
 * compressed. Decode checks the header length and then moves one Reader cursor through the same
 * sections. ReadResources and ReadRdata pull the fixed fields, and Reader::Name follows
 * compression pointers. Names cross in text form with "\DDD" escapes on both sides, so a decoded
 * name can be handed back to Encode.
 */
#include "agent/internal/dnsmsg/dnsmsg.h"

#include <array>
#include <cctype>
#include <string>

namespace quorvin::agent::dnsmsg {
namespace {

using base::Error;
using base::Result;
namespace errors = base::errors;

// Six 16-bit fields: the id, the flags and the four section counts.
constexpr size_t kHeaderLen = 12;
// A length byte keeps its top two bits for pointers and reserved types, which leaves 6 bits, so 63
// is the most.
constexpr size_t kMaxLabel = 63;
// Counts every length byte, every label byte and the final zero byte of one name.
constexpr size_t kMaxNameWire = 255;

// Every error text starts with "dns: ", and the tests check for that prefix.
Error Fail(std::string what) { return errors::New("dns: " + what); }

// ---- encoding ----

void Put16(std::string& out, uint16_t v) {
  // Big-endian, high byte first: 0xbeef becomes 0xbe, 0xef.
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Two big-endian halves, high half first: a TTL of 300 becomes 00 00 01 2c.
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

// The cast to unsigned char keeps bytes above 0x7f out of isdigit, where a negative char value is
// undefined.
bool Digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Appends the name's labels; reads "\DDD" and "\X" escapes as single bytes.
Error PutName(std::string& out, std::string_view name) {
  // An empty name fails here too. So does a name whose last character is a backslash, such as
  // "a\", because it does not end with a dot.
  if (name.empty() || name.back() != '.')
    return Fail("name \"" + std::string(name) + "\" is not fully qualified (it must end with a .)");
  // Remembers where this name begins, so the 255-byte limit measures only this name, including its
  // length bytes and its final zero.
  const size_t start = out.size();
  // The root "." writes nothing but the zero byte.
  if (name != ".") {
    std::string label;
    for (size_t i = 0; i < name.size(); i++) {
      char c = name[i];
      if (c == '\\') {
        // A backslash followed by three digits is one byte in decimal. For example, "\046" gives
        // 0*100 + 4*10 + 6 = 46. The check i + 3 < size makes sure all three digits exist.
        if (i + 3 < name.size() && Digit(name[i + 1]) && Digit(name[i + 2]) && Digit(name[i + 3])) {
          int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
          // Three digits can reach 999, so anything above 255 fails; "\300" fails here.
          if (v > 255) return Fail("bad escape in name \"" + std::string(name) + "\"");
          label.push_back(static_cast<char>(v));
          i += 3;
        } else if (i + 1 < name.size()) {
          label.push_back(name[++i]);
        } else {
          return Fail("bad escape in name \"" + std::string(name) + "\"");
        }
        // An escaped byte never ends a label, even when it is a dot.
        continue;
      }
      if (c != '.') {
        label.push_back(c);
        continue;
      }
      // A dot with nothing collected before it: "a..com." or a leading dot.
      if (label.empty()) return Fail("empty label in name \"" + std::string(name) + "\"");
      // The limit applies to the decoded bytes, so "\046" counts as one byte.
      if (label.size() > kMaxLabel)
        return Fail("label longer than 63 bytes in name \"" + std::string(name) + "\"");
      out.push_back(static_cast<char>(label.size()));
      out += label;
      label.clear();
    }
  }
  // The final zero counts toward the 255. Four 63-byte labels (256 bytes) plus "ab" (3 bytes) plus
  // this zero give 260, which fails.
  out.push_back('\0');
  if (out.size() - start > kMaxNameWire) return Fail("name longer than 255 bytes");
  return {};
}

// Writes only the record data. PutResource writes the length in front of it.
Error PutRdata(std::string& out, const Resource& r) {
  switch (r.type) {
    case kTypeA:
      // The address family must match the type, so A data is 4 bytes and AAAA data is 16 bytes.
      if (!r.addr.Is4()) return Fail("A record without an IPv4 address");
      out += r.addr.Bytes();
      return {};
    case kTypeAAAA:
      if (!r.addr.Is6()) return Fail("AAAA record without an IPv6 address");
      out += r.addr.Bytes();
      return {};
    case kTypeCNAME:
    case kTypeNS:
    case kTypePTR:
      // The target name is written in full, with no pointers.
      return PutName(out, r.target);
    case kTypeMX:
      // For MX, the 16-bit preference goes before the exchange name.
      Put16(out, r.preference);
      return PutName(out, r.target);
    case kTypeTXT:
      // An empty list would give zero-length data, which ReadRdata rejects.
      if (r.texts.empty()) return Fail("TXT record without a string");
      for (const std::string& t : r.texts) {
        // Each string gets one length byte, so 255 is its limit. Empty strings are allowed.
        if (t.size() > 255) return Fail("TXT string longer than 255 bytes");
        out.push_back(static_cast<char>(t.size()));
        out += t;
      }
      return {};
    default:
      // A type not listed above writes its raw bytes exactly as stored.
      out += r.data;
      return {};
  }
}

// Writes the name, type, class and TTL. It then reserves two zero bytes for the data length and
// fills them in once the data has been written.
Error PutResource(std::string& out, const Resource& r) {
  if (Error e = PutName(out, r.name)) return e;
  Put16(out, r.type);
  Put16(out, r.klass);
  Put32(out, r.ttl);
  const size_t len_at = out.size();
  Put16(out, 0);
  if (Error e = PutRdata(out, r)) return e;
  // The length is the count of bytes after the placeholder. An A record gives 4.
  const size_t len = out.size() - len_at - 2;
  // The length field is 16 bits.
  if (len > 0xffff) return Fail("record data longer than 65535 bytes");
  // Overwrites the placeholder in big-endian order.
  out[len_at] = static_cast<char>(len >> 8);
  out[len_at + 1] = static_cast<char>(len & 0xff);
  return {};
}

// ---- decoding ----

// A cursor over the whole message; names may point anywhere before themselves in it.
class Reader {
 public:
  // Holds a string_view, so the message bytes must outlive the Reader.
  explicit Reader(std::string_view msg) : msg_(msg) {}

  size_t pos() const { return pos_; }
  size_t size() const { return msg_.size(); }

  // Each reader checks the remaining bytes before it reads. A short read returns an error and does
  // not advance past the end. pos_ never exceeds size, so the subtraction cannot wrap.
  Error U8(uint8_t& v, const char* what) {
    if (msg_.size() - pos_ < 1) return Short(what);
    v = static_cast<uint8_t>(msg_[pos_++]);
    return {};
  }
  Error U16(uint16_t& v, const char* what) {
    if (msg_.size() - pos_ < 2) return Short(what);
    // Big-endian: bytes 0x01 0x2c read as 300.
    v = static_cast<uint16_t>(Byte(pos_) << 8 | Byte(pos_ + 1));
    pos_ += 2;
    return {};
  }
  // If the low half is missing, the high half has already moved the cursor by 2.
  Error U32(uint32_t& v, const char* what) {
    uint16_t hi = 0, lo = 0;
    if (Error e = U16(hi, what)) return e;
    if (Error e = U16(lo, what)) return e;
    v = static_cast<uint32_t>(hi) << 16 | lo;
    return {};
  }
  // Copies n bytes out of the view into v.
  Error Bytes(size_t n, std::string& v, const char* what) {
    if (msg_.size() - pos_ < n) return Short(what);
    v.assign(msg_.substr(pos_, n));
    pos_ += n;
    return {};
  }

  // A name at the cursor. The cursor moves past the name's own bytes (up to and including the
  // first pointer). Every pointer must point before the run of labels that holds it, so the
  // chain strictly moves towards the start and always ends.
  Error Name(std::string& out) {
    out.clear();
    // p follows the labels and any jumps. pos_ stays where it is until the name ends, so a failure
    // leaves the cursor at the name's first byte.
    size_t p = pos_;
    size_t run_start = pos_;  // where the labels being read began
    size_t end = 0;           // the cursor after the name, set at the first pointer
    bool jumped = false;
    // Sums the wire length across every jump, so pointers cannot build a name longer than 255
    // bytes.
    size_t wire = 0;
    for (;;) {
      if (p >= msg_.size()) return Short("name");
      const uint8_t len = Byte(p);
      // Top bits 11 mark a pointer with a 14-bit offset.
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= msg_.size()) return Short("name");
        // For example, bytes c0 0c give target 12.
        const size_t target = static_cast<size_t>(len & 0x3f) << 8 | Byte(p + 1);
        // Every jump lowers run_start, so any chain ends. A pointer at offset 12 that targets 12
        // fails here because 12 >= 12.
        if (target >= run_start) return Fail("compression pointer does not point backwards");
        // Only the first pointer sets where the caller's cursor resumes. The bytes after later
        // jumps belong to other names.
        if (!jumped) end = p + 2;
        jumped = true;
        p = run_start = target;
        continue;
      }
      // Top bits 01 or 10 are reserved types. This rejects lengths 64 to 191 as well.
      if (len & 0xc0) return Fail("label longer than 63 bytes (a reserved label type)");
      // One length byte plus the label bytes. The final zero adds 1.
      wire += 1 + len;
      if (wire > kMaxNameWire) return Fail("name longer than 255 bytes");
      if (len == 0) {
        // After the zero byte, the cursor moves past it, or past the first pointer if there was a
        // jump.
        pos_ = jumped ? end : p + 1;
        // A name with no labels reads as the root.
        if (out.empty()) out = ".";
        return {};
      }
      // The whole label must lie inside the message.
      if (msg_.size() - (p + 1) < len) return Short("name");
      for (size_t i = p + 1; i <= p + len; i++) Escape(out, Byte(i));
      out.push_back('.');
      p += 1 + len;
    }
  }

 private:
  uint8_t Byte(size_t i) const { return static_cast<uint8_t>(msg_[i]); }
  // Builds the error for data that stops before a field is complete.
  static Error Short(const char* what) { return Fail(std::string("message ends inside ") + what); }

  // A dot, a backslash, a space, control bytes, 0x7f and every byte above it become a backslash
  // plus three decimal digits. For example, 7 gives "\007", 0x20 gives "\032" and 0xff gives
  // "\255".
  static void Escape(std::string& out, uint8_t b) {
    if (b == '.' || b == '\\' || b <= 0x20 || b >= 0x7f) {
      const char digits[] = {'\\', static_cast<char>('0' + b / 100), static_cast<char>('0' + b / 10 % 10),
                             static_cast<char>('0' + b % 10)};
      out.append(digits, sizeof digits);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }

  std::string_view msg_;
  size_t pos_ = 0;
};

Error ReadRdata(Reader& rd, Resource& r, size_t len) {
  // The end is fixed before parsing, so each case below can be checked against the stated length.
  const size_t end = rd.pos() + len;
  // The whole stated length must lie inside the message before any type-specific read begins.
  if (rd.size() - rd.pos() < len) return Fail("message ends inside record data");
  std::string raw;
  switch (r.type) {
    case kTypeA:
    case kTypeAAAA: {
      // A must be 4 bytes and AAAA must be 16. Any other length fails before any bytes are read.
      const size_t want = r.type == kTypeA ? 4 : 16;
      if (len != want) return Fail(TypeText(r.type) + " record data of " + std::to_string(len) + " bytes");
      if (Error e = rd.Bytes(len, raw, "record data")) return e;
      r.addr = base::net::Addr::FromBytes(raw);
      return {};
    }
    case kTypeMX:
      // For MX, the preference comes first. It then falls through to read the name like the other
      // name types.
      if (Error e = rd.U16(r.preference, "record data")) return e;
      [[fallthrough]];
    case kTypeCNAME:
    case kTypeNS:
    case kTypePTR:
      // The name may point anywhere earlier in the message. Its own bytes may also run past end,
      // which the check after the switch catches.
      if (Error e = rd.Name(r.target)) return e;
      break;
    case kTypeTXT:
      // A zero-length TXT record has no strings. Encode rejects the same case.
      if (len == 0) return Fail("TXT record without a string");
      // Reads length-prefixed strings until the stated length is used up.
      while (rd.pos() < end) {
        uint8_t n = 0;
        if (Error e = rd.U8(n, "record data")) return e;
        // Each string must end inside its own record, not merely inside the message.
        if (end - rd.pos() < n) return Fail("TXT string runs past its record");
        if (Error e = rd.Bytes(n, raw, "record data")) return e;
        r.texts.push_back(std::move(raw));
      }
      break;
    default:
      // The raw bytes are exactly len long, so these types need no fill check.
      return rd.Bytes(len, r.data, "record data");
  }
  // Catches data that is shorter than stated, such as a trailing spare byte, and names that run
  // past the stated end.
  if (rd.pos() != end) return Fail(TypeText(r.type) + " record data does not fill its length");
  return {};
}

// Reads count records in order and stops at the first failure. Records read before the failure
// stay in out.
Error ReadResources(Reader& rd, uint16_t count, std::vector<Resource>& out) {
  for (uint16_t i = 0; i < count; i++) {
    Resource r;
    uint16_t len = 0;
    if (Error e = rd.Name(r.name)) return e;
    if (Error e = rd.U16(r.type, "record")) return e;
    if (Error e = rd.U16(r.klass, "record")) return e;
    if (Error e = rd.U32(r.ttl, "record")) return e;
    if (Error e = rd.U16(len, "record")) return e;
    if (Error e = ReadRdata(rd, r, len)) return e;
    out.push_back(std::move(r));
  }
  return {};
}

}  // namespace

// Checks the section sizes first, because each count is a 16-bit header field.
Result<std::string> Encode(const Message& m) {
  const Header& h = m.header;
  if (m.questions.size() > 0xffff || m.answers.size() > 0xffff || m.authorities.size() > 0xffff ||
      m.additionals.size() > 0xffff)
    return Fail("more than 65535 entries in a section");
  std::string out;
  // This only sets capacity; the message can still grow past 512 bytes.
  out.reserve(512);
  Put16(out, h.id);
  // The opcode goes to bits 11–14 and the rcode to bits 0–3. Masking keeps larger values out of
  // the other flags. With only recursion_desired set, the flags are 0x0100.
  uint16_t flags = static_cast<uint16_t>((h.opcode & 0xf) << 11 | (h.rcode & 0xf));
  if (h.response) flags |= 1u << 15;
  if (h.authoritative) flags |= 1u << 10;
  if (h.truncated) flags |= 1u << 9;
  if (h.recursion_desired) flags |= 1u << 8;
  if (h.recursion_available) flags |= 1u << 7;
  if (h.authentic_data) flags |= 1u << 5;
  if (h.checking_disabled) flags |= 1u << 4;
  Put16(out, flags);
  // The counts must appear in the same order as the sections written below.
  Put16(out, static_cast<uint16_t>(m.questions.size()));
  Put16(out, static_cast<uint16_t>(m.answers.size()));
  Put16(out, static_cast<uint16_t>(m.authorities.size()));
  Put16(out, static_cast<uint16_t>(m.additionals.size()));
  for (const Question& q : m.questions) {
    if (Error e = PutName(out, q.name)) return e;
    Put16(out, q.type);
    Put16(out, q.klass);
  }
  // Answers, authorities and additionals, in the same order as their header counts.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const Resource& r : *section)
      if (Error e = PutResource(out, r)) return e;
  return out;
}

Result<Message> Decode(std::string_view wire) {
  // After this check, the six header reads below cannot fail, which is why their errors are
  // discarded.
  if (wire.size() < kHeaderLen) return Fail("message shorter than its 12-byte header");
  Reader rd(wire);
  Message m;
  uint16_t flags = 0;
  std::array<uint16_t, 4> counts{};
  (void)rd.U16(m.header.id, "header");
  (void)rd.U16(flags, "header");
  // Question, answer, authority and additional counts, in wire order.
  for (uint16_t& c : counts) (void)rd.U16(c, "header");
  Header& h = m.header;
  // QR is bit 15, opcode bits 11–14, AA 10, TC 9, RD 8, RA 7, AD 5, CD 4 and rcode bits 0–3. Bit 6
  // is dropped. For example, 0x8783 gives a response with opcode 0, AA, TC, RD and RA set, and
  // rcode 3.
  h.response = flags >> 15 & 1;
  h.opcode = flags >> 11 & 0xf;
  h.authoritative = flags >> 10 & 1;
  h.truncated = flags >> 9 & 1;
  h.recursion_desired = flags >> 8 & 1;
  h.recursion_available = flags >> 7 & 1;
  h.authentic_data = flags >> 5 & 1;
  h.checking_disabled = flags >> 4 & 1;
  h.rcode = flags & 0xf;
  // No reserve() from the counts: they are outside input; each entry read consumes bytes, so the
  // message's own length bounds what is stored.
  for (uint16_t i = 0; i < counts[0]; i++) {
    Question q;
    if (Error e = rd.Name(q.name)) return e;
    if (Error e = rd.U16(q.type, "question")) return e;
    if (Error e = rd.U16(q.klass, "question")) return e;
    m.questions.push_back(std::move(q));
  }
  // Sections are read in header order. Any bytes after the last record are never looked at.
  if (Error e = ReadResources(rd, counts[1], m.answers)) return e;
  if (Error e = ReadResources(rd, counts[2], m.authorities)) return e;
  if (Error e = ReadResources(rd, counts[3], m.additionals)) return e;
  return m;
}

// Unknown types read as "TYPE" plus the decimal number, such as "TYPE99".
std::string TypeText(uint16_t type) {
  switch (type) {
    case kTypeA: return "A";
    case kTypeNS: return "NS";
    case kTypeCNAME: return "CNAME";
    case kTypePTR: return "PTR";
    case kTypeMX: return "MX";
    case kTypeTXT: return "TXT";
    case kTypeAAAA: return "AAAA";
    default: return "TYPE" + std::to_string(type);
  }
}

// Success (0) has no case here, so it reads "RCODE 0".
std::string RcodeText(uint8_t rcode) {
  switch (rcode) {
    case kRcodeFormErr: return "FORMERR";
    case kRcodeServFail: return "SERVFAIL";
    case kRcodeNXDomain: return "NXDOMAIN";
    case kRcodeNotImp: return "NOTIMP";
    case kRcodeRefused: return "REFUSED";
    default: return "RCODE " + std::to_string(rcode);
  }
}

}  // namespace quorvin::agent::dnsmsg
