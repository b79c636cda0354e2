// The non-template parts of the typed codec: error building, number parsing, times, bytes, raw
// messages, free-form values, and the text helpers (Valid, Compact, Indent).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/json/utf8.h"
#include "base/text/text.h"

namespace quorvin::base::json {

namespace detail {

// Resets the target to a fresh Value before setting kind and text, so no earlier content of the
// slot survives the change of kind.
struct ValueAccess {
  static void SetNumberLiteral(Value& v, std::string_view lit) {
    v = Value();
    v.kind_ = Value::Kind::kNumber;
    v.text_.assign(lit);
  }
  static void SetString(Value& v, std::string_view s) {
    v = Value();
    v.kind_ = Value::Kind::kString;
    v.text_.assign(s);
  }
  static void SetKind(Value& v, Value::Kind k) {
    v = Value();
    v.kind_ = k;
  }
};

namespace {

// Gathers keys from the innermost link up to the root, then joins them in reverse with '.'; links
// root "a", then "b", innermost "c" give "a.b.c". A null path gives an empty string.
std::string PathText(const PathLink* path) {
  std::vector<std::string_view> keys;
  for (const PathLink* l = path; l; l = l->parent) keys.push_back(l->key);
  std::string out;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!out.empty()) out.push_back('.');
    out.append(*it);
  }
  return out;
}

// Leaves out the field part of the message when the path is empty.
Error MakeTypeError(std::string value, std::string type, std::string field, size_t offset) {
  std::string text = field.empty()
                         ? fmt::format("json: cannot decode {} into value of type {}", value, type)
                         : fmt::format("json: cannot decode {} into field {} of type {}", value,
                                       field, type);
  return errors::Typed(TypeError{std::move(value), std::move(type), std::move(field), offset},
                       std::move(text));
}

std::string InField(const PathLink* path) {
  std::string p = PathText(path);
  // Empty for a top-level value, else " in field a.b", ready to splice into a message.
  return p.empty() ? std::string() : " in field " + p;
}

}  // namespace

void Ctx::Mismatch(Node n, std::string_view type) {
  // Only the first mismatch is recorded; later ones are ignored and decoding goes on.
  if (first) return;
  first = MakeTypeError(std::string(n.kind_name()), std::string(type), PathText(path), n.offset());
}

void Ctx::NumberMismatch(Node n, std::string_view type) {
  if (first) return;
  // Unlike Mismatch, the value names the literal, e.g. "number 1.5", so the message shows the
  // number that did not fit.
  first = MakeTypeError("number " + std::string(n.text()), std::string(type), PathText(path),
                        n.offset());
}

void Ctx::KeyMismatch(std::string_view key, std::string_view type, size_t offset) {
  if (first) return;
  std::string field = PathText(path);
  std::string text = fmt::format("json: cannot decode number {} into map key{} of type {}", key,
                                 field.empty() ? "" : " of field " + field, type);
  first = errors::Typed(TypeError{"number " + std::string(key), std::string(type), field, offset},
                        std::move(text));
}

// A TypeError from a hook is treated like a built-in mismatch and gets the current path when it
// has no field of its own; any other error goes to Fatal, whose result is returned.
bool Ctx::HookError(Error e) {
  if (const TypeError* te = errors::As<TypeError>(e)) {
    // A mismatch is already recorded; this one is dropped but still reported as handled.
    if (first) return true;
    if (te->field.empty() && path) {
      first = MakeTypeError(te->value, te->type, PathText(path), te->offset);
    } else {
      first = std::move(e);
    }
    return true;
  }
  return Fatal(std::move(e));
}

void Ctx::UnknownField(std::string_view key) {
  // Sent to Keep, not recorded as a type mismatch; the key is quoted in the message.
  Keep(errors::New("json: unknown field " + text::Quote(key)));
}

// Accepts an optional '-' then only digits; "-" alone, "1.0", "1e3" and magnitudes above
// UINT64_MAX fail. The sign is kept apart from the magnitude, so range checks for signed targets
// are left to the caller.
bool ParseIntegerLiteral(std::string_view lit, bool& negative, uint64_t& magnitude) {
  size_t i = 0;
  negative = !lit.empty() && lit[0] == '-';
  if (negative) i = 1;
  if (i >= lit.size()) return false;
  uint64_t v = 0;
  for (; i < lit.size(); i++) {
    const char c = lit[i];
    if (c < '0' || c > '9') return false;  // a fraction or an exponent
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Overflow check before multiplying: at v = 1844674407370955161 the limit is (UINT64_MAX - d)
    // / 10, so d = 5 still fits and d = 6 returns false.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  magnitude = v;
  return true;
}

namespace {

// For a literal that from_chars found out of range: true when its magnitude is too large (an
// overflow), false when too small (an underflow, which reads as zero).
bool Overflows(std::string_view lit) {
  // Skips the sign, which has no bearing on magnitude.
  size_t i = (!lit.empty() && lit[0] == '-') ? 1 : 0;
  int64_t order = 0;  // decimal exponent of the first non-zero digit, before the 'e' part
  bool seen = false, in_frac = false;
  int64_t int_digits = 0, frac_zeros = 0;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; i++) {
    const char c = lit[i];
    if (c == '.') {
      in_frac = true;
      continue;
    }
    if (!in_frac) {
      // Leading zeros before the point do not count toward int_digits.
      if (seen || c != '0') {
        seen = true;
        int_digits++;
      }
    } else if (!seen) {
      if (c == '0') frac_zeros++;
      else seen = true;
    }
  }
  // The magnitude's decimal order: "123.4" gives 2, "0.001" gives -3 (two zeros after the point),
  // "0.0" gives -1.
  order = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
  int64_t exp = 0;
  if (i < lit.size()) {
    i++;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    // Clamping the exponent to 1e9 stops exp*10 from overflowing on very long exponents; any such
    // exponent is already far out of double's range.
    for (; i < lit.size(); i++) exp = std::min<int64_t>(exp * 10 + (lit[i] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  // "1e400" gives 0 + 400 > 0, an overflow; "1e-400" gives -400, an underflow.
  return order + exp > 0;
}

// Overflow fails; underflow yields a zero keeping the literal's sign, so "-1e-400" reads as -0.0.
template <class F>
bool ParseFloating(std::string_view lit, F& out) {
  F v{};
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v, std::chars_format::general);
  // The parse must consume the whole literal; a trailing character is a failure.
  if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
    out = v;
    return true;
  }
  if (r.ec == std::errc::result_out_of_range && !Overflows(lit)) {
    out = (!lit.empty() && lit[0] == '-') ? -F(0) : F(0);
    return true;
  }
  return false;
}

}  // namespace

bool ParseDouble(std::string_view lit, double& out) { return ParseFloating(lit, out); }
bool ParseFloat32(std::string_view lit, float& out) { return ParseFloating(lit, out); }

// Null leaves t unchanged; a non-string is recorded as a mismatch and decoding continues; a string
// that fails RFC 3339 parsing stops decoding through Fatal.
bool DecodeTime(Ctx& c, Node n, time::Time& t) {
  if (n.kind() == Node::Kind::kNull) return true;
  if (n.kind() != Node::Kind::kString) {
    c.Mismatch(n, "time");
    return true;
  }
  Result<time::Time> r = time::ParseRFC3339(n.text());
  if (!r) {
    Error cause = r.error();
    return c.Fatal(errors::Make(
        fmt::format("json: bad time {}{}: {}", text::Quote(n.text()), InField(c.path), cause.text()),
        {cause}));
  }
  t = *r;
  return true;
}

bool DecodeBytes(Ctx& c, Node n, Bytes& b) {
  // Null clears the bytes, unlike time, which null leaves as it was.
  if (n.kind() == Node::Kind::kNull) {
    b.data.clear();
    return true;
  }
  if (n.kind() != Node::Kind::kString) {
    c.Mismatch(n, "bytes");
    return true;
  }
  Result<std::string> r = crypto::DecodeBase64Std(n.text());
  if (!r) {
    Error cause = r.error();
    // A bad base64 string goes to Keep rather than Fatal, and b keeps its old contents.
    c.Keep(errors::Make(fmt::format("json: bad base64 text{}: {}", InField(c.path), cause.text()),
                        {cause}));
    return true;
  }
  b.data = std::move(*r);
  return true;
}

// Copies the node's raw text, nested values included, without decoding it.
bool DecodeRaw(Ctx&, Node n, RawMessage& r) {
  r.text.assign(n.raw());
  return true;
}

namespace {

void SetScalar(Ctx& c, Node n, Value& v) {
  switch (n.kind()) {
    case Node::Kind::kNull:
      v = Value();
      break;
    case Node::Kind::kBool:
      v = Value::Bool(n.boolean());
      break;
    // A number is stored as its literal text, checked only to parse as a double; one that does not
    // is recorded as a float64 mismatch and becomes null.
    case Node::Kind::kNumber: {
      double d;
      if (ParseDouble(n.text(), d)) {
        ValueAccess::SetNumberLiteral(v, n.text());
      } else {
        c.NumberMismatch(n, "float64");
        v = Value();
      }
      break;
    }
    case Node::Kind::kString:
      ValueAccess::SetString(v, n.text());
      break;
    // Arrays and objects never arrive here; DecodeFreeValue handles them.
    default:
      break;
  }
}

}  // namespace

bool DecodeFreeValue(Ctx& c, Node root, Value& out) {
  if (root.kind() != Node::Kind::kArray && root.kind() != Node::Kind::kObject) {
    SetScalar(c, root, out);
    return true;
  }
  // Depth-first without recursion. A frame's target stays put: its parent's children are
  // sized before any of them is visited.
  struct Frame {
    Node node;
    Value* target;
    size_t next = 0;
    Node::ElementIterator ei;
    Node::MemberIterator mi;
    std::unordered_map<std::string_view, size_t> index;  // large objects only
  };
  // Reserving children to the node's size means emplace_back never reallocates, so slot pointers
  // and the Value* in frames stay valid.
  auto open = [&](Node n, Value& v, std::vector<Frame>& stack) {
    if (n.kind() == Node::Kind::kArray) {
      ValueAccess::SetKind(v, Value::Kind::kArray);
      v.array().reserve(n.size());
      stack.push_back(Frame{n, &v, 0, n.elements().begin(), {}, {}});
    } else {
      ValueAccess::SetKind(v, Value::Kind::kObject);
      v.object().reserve(n.size());
      stack.push_back(Frame{n, &v, 0, {}, n.members().begin(), {}});
    }
  };
  std::vector<Frame> stack;
  open(root, out, stack);
  while (!stack.empty()) {
    Frame& f = stack.back();
    // All children visited; the frame is done.
    if (f.next == f.node.size()) {
      stack.pop_back();
      continue;
    }
    f.next++;
    // Placeholder only; both branches below replace it with the actual child.
    Node child = f.node;
    Value* slot;
    if (f.node.kind() == Node::Kind::kArray) {
      child = *f.ei;
      ++f.ei;
      f.target->array().emplace_back();
      slot = &f.target->array().back();
    } else {
      Node::Member m = *f.mi;
      ++f.mi;
      child = m.value;
      // The last of repeated members wins, in the place of the first.
      Value::Object& obj = f.target->object();
      size_t at = obj.size();
      // Under 16 members, a linear scan finds an existing entry for the key; duplicates are
      // merged, so at most one matches.
      if (obj.size() < 16) {
        for (size_t i = 0; i < obj.size(); i++)
          if (obj[i].first == m.key) at = i;
      } else {
        // Built once, at the first member arriving after the object reaches 16 entries; its keys
        // view obj's strings, which stay put because obj was reserved.
        if (f.index.empty())
          for (size_t i = 0; i < obj.size(); i++) f.index.emplace(obj[i].first, i);
        auto [it, inserted] = f.index.emplace(m.key, obj.size());
        at = it->second;
      }
      // A new key is appended; a repeated one reuses its slot, so {"a":1,"b":2,"a":3} becomes
      // [a:3, b:2].
      if (at == obj.size()) {
        obj.emplace_back(std::string(m.key), Value());
        if (!f.index.empty()) f.index[m.key] = at;
      }
      slot = &obj[at].second;
    }
    // Containers are pushed and filled later; scalars are set at once.
    if (child.kind() == Node::Kind::kArray || child.kind() == Node::Kind::kObject) {
      open(child, *slot, stack);  // may move f; not used after this
    } else {
      SetScalar(c, child, *slot);
    }
  }
  return true;
}

// Reserves two bytes extra for the quotes; base64 output needs no escaping, so it is copied
// straight in.
bool EncodeBytes(Writer& w, const Bytes& b) {
  const std::string s = crypto::Base64Std(b.data);
  char* p = w.Reserve(s.size() + 2);
  p[0] = '"';
  std::memcpy(p + 1, s.data(), s.size());
  p[s.size() + 1] = '"';
  w.Advance(s.size() + 2);
  return true;
}

namespace {

// Arrays and objects are left to EncodeFreeValue's loop and write nothing here.
bool EncodeScalar(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: w.Null(); return true;
    case Value::Kind::kBool: w.Bool(v.boolean()); return true;
    case Value::Kind::kNumber:
      // A number flagged by bad_number fails the writer instead of producing invalid JSON.
      if (v.bad_number()) return w.Fail(errors::New("json: unsupported value: " + v.literal()));
      w.Put(v.literal());
      return true;
    case Value::Kind::kString: w.String(v.str()); return true;
    default: return true;
  }
}

}  // namespace

// Iterative, like the decoder: a container's opening bracket is written when it is pushed, its
// closing bracket when it is popped, and a comma goes before each child after the first. The first
// failing scalar ends the walk with false, after what was already written.
bool EncodeFreeValue(Writer& w, const Value& root) {
  struct Frame {
    const Value* v;
    size_t next;
  };
  auto is_container = [](const Value& v) { return v.is_array() || v.is_object(); };
  if (!is_container(root)) return EncodeScalar(w, root);
  std::vector<Frame> stack;
  w.Put(root.is_array() ? '[' : '{');
  stack.push_back({&root, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool arr = f.v->is_array();
    const size_t size = arr ? f.v->array().size() : f.v->object().size();
    if (f.next == size) {
      w.Put(arr ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) w.Put(',');
    const Value* child;
    if (arr) {
      child = &f.v->array()[f.next];
    } else {
      const Value::Member& m = f.v->object()[f.next];
      w.String(m.first);
      w.Put(':');
      child = &m.second;
    }
    f.next++;
    if (is_container(*child)) {
      w.Put(child->is_array() ? '[' : '{');
      stack.push_back({child, 0});
    } else if (!EncodeScalar(w, *child)) {
      return false;
    }
  }
  return true;
}

// A case-insensitive key match. When member_key is pure ASCII, lengths must agree and bytes are
// compared with A-Z folded; any non-ASCII byte sends the pair to text::EqualFold instead.
bool FoldMatch(std::string_view member_key, std::string_view field_key) {
  bool ascii = true;
  for (char ch : member_key)
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  if (!ascii) return text::EqualFold(member_key, field_key);
  if (member_key.size() != field_key.size()) return false;
  for (size_t i = 0; i < member_key.size(); i++) {
    char a = member_key[i], b = field_key[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// Writes ,"key": in one reservation of key.size() + 4 bytes (comma, two quotes, colon); the key is
// copied verbatim with no escaping, so it needs none.
void AppendMemberKey(Writer& w, std::string_view key, bool first) {
  char* p = w.Reserve(key.size() + 4);
  char* o = p;
  if (!first) *o++ = ',';
  *o++ = '"';
  std::memcpy(o, key.data(), key.size());
  o += key.size();
  *o++ = '"';
  *o++ = ':';
  w.Advance(static_cast<size_t>(o - p));
}

}  // namespace detail

// For a number the literal follows the kind name after a space; the field is always empty, since
// no path is known here.
Error MismatchError(Node n, std::string_view type) {
  std::string value(n.kind_name());
  if (n.kind() == Node::Kind::kNumber) value.append(" ").append(n.text());
  std::string text = fmt::format("json: cannot decode {} into value of type {}", value, type);
  return errors::Typed(TypeError{std::move(value), std::string(type), "", n.offset()},
                       std::move(text));
}

namespace {

// Copies valid JSON text without white space outside strings, escaping < > & U+2028 U+2029.
void CompactValid(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  bool in_str = false;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (in_str) {
      if (c == '\\') {
        out.push_back(c);
        // The escaped character is copied verbatim; the input is valid, so a backslash is never
        // last.
        out.push_back(s[++i]);
        continue;
      }
      // The closing quote ends the string and then falls through to be copied.
      if (c == '"') in_str = false;
      if (c == '<' || c == '>' || c == '&') {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; masking the low bit of the third
      // byte matches both.
      if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
          static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
      out.push_back(c);
      continue;
    }
    // White space between tokens is dropped.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_str = true;
    out.push_back(c);
  }
}

void Newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out.append(prefix);
  for (int i = 0; i < depth; i++) out.append(indent);
}

// Lays out valid JSON text with one member or element per line.
void IndentValid(std::string& out, std::string_view s, std::string_view prefix,
                 std::string_view indent) {
  // Doubling the size is only a guess to save reallocations.
  out.reserve(out.size() + s.size() * 2);
  bool in_str = false, need_indent = false;
  int depth = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (!in_str && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
    // An opening bracket puts off its newline until the next token that is not a closer; "[1]"
    // becomes "[", newline, prefix plus one indent, "1", newline, prefix, "]".
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      depth++;
      Newline(out, prefix, indent, depth);
    }
    if (in_str) {
      out.push_back(c);
      if (c == '\\') out.push_back(s[++i]);
      else if (c == '"') in_str = false;
      continue;
    }
    switch (c) {
      case '"':
        in_str = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        need_indent = true;  // delayed, so that empty containers stay [] and {}
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        Newline(out, prefix, indent, depth);
        break;
      case ':':
        out.push_back(c);
        out.push_back(' ');
        break;
      case '}':
      case ']':
        // The container was empty, so no newline or depth step was taken to undo; "[]" stays "[]".
        if (need_indent) {
          need_indent = false;
        } else {
          depth--;
          Newline(out, prefix, indent, depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

// The text is fully parsed first because CompactValid assumes valid JSON; the written form is
// compact, with < > & and U+2028/2029 escaped.
bool Writer::Raw(std::string_view json) {
  Result<Document> doc = Document::Parse(json);
  if (!doc) return Fail(errors::Make("json: invalid raw message: " + doc.error().text(), {doc.error()}));
  std::string tmp;
  CompactValid(tmp, json);
  Put(tmp);
  return true;
}

bool Valid(std::string_view text) { return Document::Parse(text).has_value(); }

// Appends to out only after the text parses, so on error out is unchanged.
Error Compact(std::string& out, std::string_view text) {
  Result<Document> doc = Document::Parse(text);
  if (!doc) return doc.error();
  CompactValid(out, text);
  return Error();
}

Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent) {
  Result<Document> doc = Document::Parse(text);
  if (!doc) return doc.error();
  std::string out;
  IndentValid(out, text, prefix, indent);
  return out;
}

// Parses from a copy of pos_, so the decoder's position is not advanced. EndOfInput means no
// further value follows, which is success; a further value that parses gives MultipleValues; any
// other parse error is returned as it is.
Error Decoder::EnsureEnd() {
  size_t p = pos_;
  Result<Document> doc = Document::ParsePrefix(text_, p);
  if (!doc) {
    Error e = doc.error();
    if (errors::Is(e, EndOfInput())) return Error();
    return e;
  }
  return MultipleValues();
}

}  // namespace quorvin::base::json
