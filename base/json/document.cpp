/*
 * Parses JSON text into a flat Document: a vector of slots in document order, one for each value
 * and each object key, plus an arena for strings that had to be unescaped. Parser::Run works
 * iteratively, keeping a stack of indexes of open container slots. When a container closes, its b
 * holds its number of direct children and its a holds the index just past its last descendant.
 * Strings without escapes or bad bytes point back into the input by offset, so the input text must
 * outlive the Document. Node::raw recovers a value's original text by rescanning the input.
 */
#include "base/json/document.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "base/json/utf8.h"

namespace quorvin::base::json {

namespace {

using Kind = Node::Kind;

// Bytes that end the fast scan of a string: the quote, the backslash, control characters and
// every non-ASCII byte (which needs a UTF-8 check).
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

// These are the only four white-space bytes JSON allows; others, such as form feed, are syntax
// errors.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Renders one byte for error texts. 'a' becomes 'a', a byte below 0x20 or above 0x7e becomes a \x
// escape such as '\x0a', and both quote characters are written so they stay readable.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const Error& EndOfInput() {
  // Built once and shared by every caller.
  static const Error e = errors::New("EOF");
  return e;
}

const Error& MultipleValues() {
  static const Error e = errors::New("multiple JSON values");
  return e;
}

// Builds a Document from text without recursion: an explicit stack of open containers.
class Parser {
 public:
  Parser(std::string_view in, Document& d) : in_(in), d_(d) {}

  // Parses one value starting at pos (white space first). On success pos is just past it.
  Error Run(size_t& pos);

 private:
  // The SyntaxError keeps the bare message and the byte offset, while the error text adds the
  // "json: " prefix.
  Error Syntax(std::string msg, size_t at) {
    std::string text = "json: " + msg;
    return errors::Typed(SyntaxError{std::move(msg), at}, std::move(text));
  }
  Error Unexpected(size_t at) { return Syntax("unexpected end of JSON input", at); }
  // at must index a byte inside the input, because that byte is quoted in the message.
  Error Invalid(size_t at, std::string_view context) {
    return Syntax(fmt::format("invalid character {} {}", QuoteChar(in_[at]), context), at);
  }
  void SkipSpace() {
    while (p_ < in_.size() && IsSpace(in_[p_])) p_++;
  }
  // Returns the new slot's index, which Run keeps in its stack of open containers.
  uint32_t Push(Kind k, uint8_t flags, uint32_t a, uint32_t b, size_t at) {
    d_.slots_.push_back(Document::Slot{k, flags, a, b, static_cast<uint32_t>(at)});
    return static_cast<uint32_t>(d_.slots_.size() - 1);
  }
  Error String();      // at the opening quote
  Error StringSlow(size_t start, size_t at);
  Error Number();
  Error Literal(std::string_view word, Kind k, uint8_t flags);

  std::string_view in_;
  Document& d_;
  size_t p_ = 0;
};

// The fast path skips ahead with utf8::FindSpecial and accepts valid UTF-8 sequences in place. Any
// escape, control byte or invalid byte hands over to StringSlow, which rescans from that byte. The
// slot records the content's start and length in the input, and at is the opening quote.
Error Parser::String() {
  const size_t at = p_;
  const size_t start = ++p_;
  const char* s = in_.data();
  const size_t n = in_.size();
  while (true) {
    p_ += utf8::FindSpecial<'"', '\\'>(s + p_, s + n);
    if (p_ >= n) return Unexpected(p_);
    const unsigned char c = static_cast<unsigned char>(s[p_]);
    if (c == '"') break;
    if (c >= 0x80) {
      int len = utf8::ValidSequence(s + p_, s + n);
      if (len > 0) {
        p_ += len;
        continue;
      }
    }
    // An escape, a control character or an invalid byte: decode into the arena.
    return StringSlow(start, at);
  }
  Push(Kind::kString, 0, static_cast<uint32_t>(start), static_cast<uint32_t>(p_ - start), at);
  p_++;
  return Error();
}

// The prefix scanned so far is copied into the arena, and decoding carries on from p_. Flag 1 on
// the slot marks its offset as pointing into the arena rather than the input.
Error Parser::StringSlow(size_t start, size_t at) {
  std::string& out = d_.arena_;
  const size_t off = out.size();
  out.append(in_.data() + start, p_ - start);
  const char* s = in_.data();
  const size_t n = in_.size();
  while (true) {
    if (p_ >= n) return Unexpected(p_);
    const unsigned char c = static_cast<unsigned char>(s[p_]);
    if (c == '"') break;
    // Raw control bytes are errors, while invalid UTF-8 bytes below are replaced one byte at a
    // time.
    if (c < 0x20) return Invalid(p_, "in string literal");
    if (c < 0x80 && c != '\\') {
      // Plain ASCII runs are copied in one append, up to the next byte the fast scan would stop
      // on.
      size_t q = p_ + 1;
      while (q < n && !kStringStop[static_cast<unsigned char>(s[q])]) q++;
      out.append(s + p_, q - p_);
      p_ = q;
      continue;
    }
    if (c >= 0x80) {
      int len = utf8::ValidSequence(s + p_, s + n);
      if (len > 0) {
        out.append(s + p_, len);
        p_ += len;
      } else {
        utf8::Append(out, 0xFFFD);
        p_++;
      }
      continue;
    }
    // Backslash.
    if (p_ + 1 >= n) return Unexpected(n);
    const char e = s[p_ + 1];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](size_t q, char32_t& v) -> Error {
          v = 0;
          for (size_t i = 0; i < 4; i++) {
            if (q + i >= n) return Unexpected(n);
            int h = HexValue(s[q + i]);
            if (h < 0) return Invalid(q + i, "in \\u hexadecimal character escape");
            v = v * 16 + static_cast<char32_t>(h);
          }
          return Error();
        };
        char32_t r;
        if (Error err = hex4(p_ + 2, r)) return err;
        p_ += 6;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate followed by an escaped low one is one character; anything else
          // stands alone and becomes U+FFFD. The next escape is then read on its own.
          char32_t lo = 0;
          // All four hex digits are checked first, so the hex4 call cannot fail and its result can
          // be ignored. If no low surrogate follows, p_ is not advanced and the next escape is
          // decoded on its own.
          if (r < 0xDC00 && p_ + 6 <= n && s[p_] == '\\' && s[p_ + 1] == 'u' &&
              HexValue(s[p_ + 2]) >= 0 && HexValue(s[p_ + 3]) >= 0 && HexValue(s[p_ + 4]) >= 0 &&
              HexValue(s[p_ + 5]) >= 0) {
            (void)hex4(p_ + 2, lo);
          }
          if (lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            p_ += 6;
          } else {
            r = 0xFFFD;
          }
        }
        utf8::Append(out, r);
        continue;
      }
      default:
        return Invalid(p_ + 1, "in string escape code");
    }
    p_ += 2;
  }
  Push(Kind::kString, 1, static_cast<uint32_t>(off), static_cast<uint32_t>(out.size() - off), at);
  p_++;
  return Error();
}

// Run calls this only on '-' or a digit. Flag 2 marks a minus sign and flag 1 a fraction or
// exponent. A leading 0 ends the integer part, so in "012" the number is "0" and the '1' is then
// rejected by the caller.
Error Parser::Number() {
  const size_t at = p_;
  const char* s = in_.data();
  const size_t n = in_.size();
  uint8_t flags = 0;
  if (s[p_] == '-') {
    flags |= 2;
    p_++;
    if (p_ >= n) return Unexpected(n);
    if (!IsDigit(s[p_])) return Invalid(p_, "in numeric literal");
  }
  if (s[p_] == '0') {
    p_++;
  } else {
    while (p_ < n && IsDigit(s[p_])) p_++;
  }
  if (p_ < n && s[p_] == '.') {
    flags |= 1;
    p_++;
    if (p_ >= n) return Unexpected(n);
    if (!IsDigit(s[p_])) return Invalid(p_, "after decimal point in numeric literal");
    while (p_ < n && IsDigit(s[p_])) p_++;
  }
  if (p_ < n && (s[p_] == 'e' || s[p_] == 'E')) {
    flags |= 1;
    p_++;
    if (p_ < n && (s[p_] == '+' || s[p_] == '-')) p_++;
    if (p_ >= n) return Unexpected(n);
    if (!IsDigit(s[p_])) return Invalid(p_, "in exponent of numeric literal");
    while (p_ < n && IsDigit(s[p_])) p_++;
  }
  Push(Kind::kNumber, flags, static_cast<uint32_t>(at), static_cast<uint32_t>(p_ - at), at);
  return Error();
}

// Bytes are compared one by one. "tru" at the end of input reports the end, while "trye" reports
// 'y' expecting 'u'. flags tells true (1) from false (0).
Error Parser::Literal(std::string_view word, Kind k, uint8_t flags) {
  const size_t at = p_;
  for (size_t i = 0; i < word.size(); i++) {
    if (p_ + i >= in_.size()) return Unexpected(in_.size());
    if (in_[p_ + i] != word[i])
      return Invalid(p_ + i, fmt::format("in literal {} (expecting {})", word, QuoteChar(word[i])));
  }
  p_ += word.size();
  Push(k, flags, 0, 0, at);
  return Error();
}

Error Parser::Run(size_t& pos) {
  // This is checked before the document is reset, so an oversized input leaves d_ as it was.
  if (in_.size() > kMaxInput) return Syntax("input too large", 0);
  d_.input_ = in_;
  d_.slots_.clear();
  d_.arena_.clear();
  d_.slots_.reserve(in_.size() / 16 + 8);
  std::vector<uint32_t> open;  // containers not yet closed
  p_ = pos;
  SkipSpace();
  const size_t n = in_.size();

  while (true) {
    // A value starts here.
    if (p_ >= n) return Unexpected(n);
    switch (in_[p_]) {
      case '{':
      case '[': {
        // Depth counts open containers, so kMaxDepth nested brackets are allowed and one more is
        // refused.
        if (open.size() >= static_cast<size_t>(kMaxDepth)) return Syntax("exceeded max depth", p_);
        const bool obj = in_[p_] == '{';
        open.push_back(Push(obj ? Kind::kObject : Kind::kArray, 0, 0, 0, p_));
        p_++;
        SkipSpace();
        if (p_ >= n) return Unexpected(n);
        // An empty container goes straight to the closing loop, which recognises it because no
        // slot follows it.
        if (in_[p_] == (obj ? '}' : ']')) break;  // empty: closed below
        if (obj) {
          if (in_[p_] != '"') return Invalid(p_, "looking for beginning of object key string");
          if (Error e = String()) return e;
          SkipSpace();
          if (p_ >= n) return Unexpected(n);
          if (in_[p_] != ':') return Invalid(p_, "after object key");
          p_++;
          SkipSpace();
        }
        continue;  // the first element or member value
      }
      case '"':
        if (Error e = String()) return e;
        break;
      case 't':
        if (Error e = Literal("true", Kind::kBool, 1)) return e;
        break;
      case 'f':
        if (Error e = Literal("false", Kind::kBool, 0)) return e;
        break;
      case 'n':
        if (Error e = Literal("null", Kind::kNull, 0)) return e;
        break;
      default:
        if (in_[p_] == '-' || IsDigit(in_[p_])) {
          if (Error e = Number()) return e;
          break;
        }
        return Invalid(p_, "looking for beginning of value");
    }

    // A value ended (or an empty container is about to close). Climb while containers close.
    bool next_value = false;
    while (!open.empty()) {
      Document::Slot& top = d_.slots_[open.back()];
      const bool obj = top.kind == Kind::kObject;
      SkipSpace();
      if (p_ >= n) return Unexpected(n);
      const char c = in_[p_];
      // The open container is still the last slot pushed, so nothing was parsed inside it and
      // there is no child to count.
      const bool empty_close = (d_.slots_.size() - 1 == open.back());
      // One increment per direct child, made when that child ends. A nested container counts once,
      // when its own close brings the loop back here.
      if (!empty_close) top.b++;
      if (c == (obj ? '}' : ']')) {
        // The slot count at this moment is the index just past the container's last descendant.
        top.a = static_cast<uint32_t>(d_.slots_.size());
        open.pop_back();
        p_++;
        continue;
      }
      if (empty_close || c != ',')
        return Invalid(p_, obj ? "after object key:value pair" : "after array element");
      p_++;
      SkipSpace();
      if (obj) {
        if (p_ >= n) return Unexpected(n);
        if (in_[p_] != '"') return Invalid(p_, "looking for beginning of object key string");
        if (Error e = String()) return e;
        SkipSpace();
        if (p_ >= n) return Unexpected(n);
        if (in_[p_] != ':') return Invalid(p_, "after object key");
        p_++;
        SkipSpace();
      }
      next_value = true;
      break;
    }
    // No container is open after a completed value, so the top-level value is finished.
    if (!next_value) break;
  }
  pos = p_;
  return Error();
}

Result<Document> Document::Parse(std::string_view input) {
  Document d;
  Parser p(input, d);
  size_t pos = 0;
  if (Error e = p.Run(pos)) return e;
  while (pos < input.size() && IsSpace(input[pos])) pos++;
  // After the value only white space may follow; anything else is an error located at that byte.
  if (pos < input.size()) {
    std::string msg = fmt::format("invalid character {} after top-level value", QuoteChar(input[pos]));
    std::string text = "json: " + msg;
    return errors::Typed(SyntaxError{std::move(msg), pos}, std::move(text));
  }
  return d;
}

Result<Document> Document::ParsePrefix(std::string_view input, size_t& pos) {
  size_t p = pos;
  while (p < input.size() && IsSpace(input[p])) p++;
  // Input that holds only white space yields EndOfInput rather than a syntax error, which is how a
  // stream signals its end. pos changes only on success.
  if (p >= input.size()) return EndOfInput();
  Document d;
  Parser parser(input, d);
  if (Error e = parser.Run(p)) return e;
  pos = p;
  return d;
}

std::string_view Node::kind_name() const {
  switch (kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  // Reached only for a kind value outside the enumerators listed above.
  return "value";
}

std::string_view Node::raw() const {
  const Document::Slot& s = doc_->slots_[idx_];
  std::string_view in = doc_->input_;
  size_t p = s.at;
  switch (s.kind) {
    // Scalars have known lengths: null 4, true 4, false 5, and numbers store their length in b.
    case Kind::kNull: return in.substr(p, 4);
    case Kind::kBool: return in.substr(p, s.flags ? 4 : 5);
    case Kind::kNumber: return in.substr(p, s.b);
    default: break;
  }
  // Strings and containers: the text is valid, so only strings need care while scanning.
  int depth = 0;
  size_t q = p;
  while (q < in.size()) {
    char c = in[q];
    if (c == '"') {
      q++;
      while (q < in.size() && in[q] != '"') q += (in[q] == '\\') ? 2 : 1;
      q++;
      // A string value itself is at depth 0, so it ends at its closing quote. Keys and strings
      // inside containers only get skipped over.
      if (depth == 0) break;
      continue;
    }
    q++;
    if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) break;
    }
  }
  return in.substr(p, q - p);
}

}  // namespace quorvin::base::json
