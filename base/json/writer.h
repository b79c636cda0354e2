// Writer: appends compact JSON to a string with the wire's exact text rules. Marshal drives it;
// custom field hooks receive it to write their one value. Strings escape " \ and control
// characters (\n \r \t \b \f short, others \u00xx), < > & as \u003c \u003e \u0026, U+2028 and
// U+2029, and write each invalid UTF-8 byte as \ufffd. Floats take the shortest text that reads
// back exactly, plain for 1e-6 <= |x| < 1e21, else "1e+21" / "1e-7"; NaN and infinities fail.
// A Writer is used by one thread; the first failure sticks and the output is then discarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::base::json {

class Writer {
 public:
  // Appends to *out when destroyed (nothing when Discard() was called). The text is built in the
  // writer's own buffer: no zero-filled growth of the string, one copy at the end.
  explicit Writer(std::string* out) : out_(out) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Null() { Put("null", 4); }
  void Bool(bool b) { b ? Put("true", 4) : Put("false", 5); }
  void Int(int64_t n);
  void Uint(uint64_t n);
  // Fail and return false for NaN and infinities.
  bool Float(double x);
  bool Float32(float x);
  void String(std::string_view s);  // quoted and escaped
  // RFC 3339 with up to nine fraction digits; fails for a year outside 0..9999.
  bool Time(const time::Time& t);
  // A JSON text written compacted, its strings re-escaped (< > & U+2028 U+2029); fails when
  // the text is not exactly one JSON value.
  bool Raw(std::string_view json);

  // Composite values, for hooks that write an object or array by hand. Key and Element put the
  // separating comma themselves.
  void BeginObject() { Put('{'); }
  void Key(std::string_view key);  // ,"key": with key escaped
  void EndObject() { Put('}'); }
  void BeginArray() { Put('['); }
  void Element();  // , unless the array is still empty
  void EndArray() { Put(']'); }

  // Records err as the writer's failure unless one is already recorded; returns false.
  bool Fail(Error err);
  const Error& error() const { return err_; }
  bool failed() const { return static_cast<bool>(err_); }
  // Drops everything written so far; the destructor then appends nothing.
  void Discard() { p_ = begin_; }

  // Low level: writes bytes as they are.
  void Put(char c) {
    if (p_ == end_) Grow(1);
    *p_++ = c;
  }
  void Put(const char* s, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void Put(std::string_view s) { Put(s.data(), s.size()); }
  // Makes room for n more bytes and returns where they go; Advance(k) commits k <= n of them.
  char* Reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
    return p_;
  }
  void Advance(size_t k) { p_ += k; }
  // The byte written last, or 0.
  char last() const {
    if (p_ != begin_) return p_[-1];
    return out_->empty() ? '\0' : out_->back();
  }

 private:
  void Grow(size_t n);
  std::string* out_;
  char inline_[512];  // small texts never touch the heap before the final copy
  char* begin_ = inline_;
  char* p_ = inline_;
  char* end_ = inline_ + sizeof inline_;
  Error err_;
};

// Appends s escaped by the rules above, without quotes.
void AppendEscaped(std::string& out, std::string_view s);
// s quoted and escaped: the JSON string for s.
std::string Quote(std::string_view s);

// Shortest round-trip text of x in the layout above, or an error for NaN and infinities.
Result<std::string> FormatFloat(double x);

}  // namespace quorvin::base::json
