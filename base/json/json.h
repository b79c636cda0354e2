// The wire's JSON codec. A record type lists its fields once (key, member, marks) and both
// Marshal and Unmarshal follow that list: members in field order, omit marks, flattened embedded
// records, absent lists as null and present empty ones as []. Text rules are those of Writer
// (encoding) and Document (parsing). Every function here is pure and thread-safe; a Decoder is
// used by one thread at a time.
//
// Describing a record:
//
//   struct ProbeTarget {
//     std::string monitor_id;
//     std::string kind;
//     ProbeParams params;                                   // by value: always an object
//     std::optional<std::vector<std::string>> exe;         // absent -> null, empty -> []
//     int32_t config_serial = 0;                            // refuses values beyond int32
//     static constexpr auto JsonFields() {
//       using json::Field;
//       return json::Fields(Field("monitor_id", &ProbeTarget::monitor_id, json::kOmitEmpty),
//                           Field("kind", &ProbeTarget::kind),
//                           Field("params", &ProbeTarget::params),
//                           Field("exe", &ProbeTarget::exe),
//                           Field("config_serial", &ProbeTarget::config_serial, json::kOmitEmpty));
//     }
//   };
//
// A type that cannot hold the static member may instead have a free function found by ADL:
// `constexpr auto JsonFields(json::Tag<T>)`. Keys must be plain printable ASCII and unique after
// flattening; both are checked at compile time.
//
// Member types and their JSON:
//   bool; every integer width (decoding refuses what does not fit); float, double;
//   std::string; time::Time (RFC 3339, never omitted); Bytes (standard base64 with padding;
//     empty -> "", or null under kNullIfEmpty; std::optional<Bytes> for absent);
//   RawMessage (JSON passed through; empty = absent -> null); Value (free-form);
//   described records by value (always an object, never omitted) and embedded (Embed, flattened);
//   std::optional<T>, std::shared_ptr<T>, std::unique_ptr<T>: absent -> null (or left out under
//     kOmitEmpty; a present value is written even when zero);
//   std::vector<T>: always present, so empty -> [] (kNullIfEmpty writes null instead, as a list
//     that was never filled looks on the wire). Use std::optional<std::vector<T>> where the
//     record keeps absent (null) apart from empty ([]);
//   std::map / std::unordered_map with std::string or integer keys: members in ascending byte
//     order of the key text (integer keys as decimal text, sorted as text); empty -> {} (or null
//     under kNullIfEmpty; std::optional<map> for absent);
//   any type T for which Codec<T> is specialised (below).
//
// Decoding: members match their key exactly, else without regard to case (Unicode simple
// folding), the earlier field winning; unknown members are ignored (refused in strict mode);
// the last of repeated members wins, records and maps merging. `null` leaves scalars, times and
// by-value records unchanged and makes optionals, pointers, lists and maps absent/empty; a list
// is replaced by the decoded elements. A wrong JSON type or a number that does not fit is a
// TypeError: the first is returned, the field keeps its value, and decoding goes on with the rest
// (a bad base64 text and, in strict mode, an unknown member are kept the same way). An
// unparsable time text and a hook's own error stop decoding where they occur; either way the
// members decoded before the error keep their new values. The walk recurses once per level of
// the record types, so a record type that contains itself recurses up to kMaxDepth times.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/errors/error.h"
#include "base/json/document.h"
#include "base/json/errors.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/time/time.h"

namespace quorvin::base::json {

// Byte strings: standard base64 with padding on the wire; decoding skips CR and LF.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A JSON text carried as it is. Encoding writes it compacted, with < > & U+2028 U+2029 escaped
// inside its strings and every other byte kept, and fails when it is not valid JSON; empty means
// absent and is written as null. Decoding stores the value's text as it stands in the input
// ("null" for null).
struct RawMessage {
  std::string text;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// Field marks, combined with |. A field without marks is always written.
enum Mark : unsigned {
  kOmitEmpty = 1u << 0,    // left out when "", 0, false, absent, or an empty/absent list or map
  kNullIfEmpty = 1u << 1,  // a plain list, map or Bytes that is empty is written as null
};

// One field of a record description. Hook, when not void, replaces the coding of this field.
template <class C, class M, class Hook = void>
struct FieldSpec {
  using Class = C;
  using Type = M;
  using HookType = Hook;
  std::string_view key;  // empty for an embedded record
  M C::*member;
  unsigned marks;
  bool embedded;
};

namespace detail {
consteval bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      return false;
  }
  return true;
}
}  // namespace detail

template <class C, class M>
consteval FieldSpec<C, M> Field(std::string_view key, M C::*member, unsigned marks = 0) {
  if (!detail::ValidKey(key)) throw "json: a key must be non-empty printable ASCII without \" \\ < > &";
  return {key, member, marks, false};
}
// The field coded by Hook: Field<DurationMs>("timeout", &T::timeout).
template <class Hook, class C, class M>
consteval FieldSpec<C, M, Hook> Field(std::string_view key, M C::*member, unsigned marks = 0) {
  if (!detail::ValidKey(key)) throw "json: a key must be non-empty printable ASCII without \" \\ < > &";
  return {key, member, marks, false};
}
// A described record whose fields are written in its place, under no key of its own.
template <class C, class M>
consteval FieldSpec<C, M> Embed(M C::*member) {
  return {std::string_view(), member, 0, true};
}

template <class... F>
constexpr std::tuple<F...> Fields(F... f) {
  return std::tuple<F...>(f...);
}

// For JsonFields(Tag<T>) found by argument-dependent lookup.
template <class T>
struct Tag {};

// Specialise Codec<T> to give every value of type T its own JSON (a hook for one field has the
// same shape):
//
//   template <> struct json::Codec<Duration> {
//     static Error Encode(Writer& w, const Duration& v);  // writes exactly one value
//     static Error Decode(Node n, Duration& v);          // is also called for null
//     static bool IsEmpty(const Duration& v);            // optional; used by kOmitEmpty
//   };
//
// Decode reports a value of the wrong shape with MismatchError(n, "<type>"): it is kept as a
// TypeError (with the field filled in) and decoding goes on. Any other error stops decoding.
// A hook may call Decode() and EncodeTo() below for the parts it does not handle itself.
template <class T>
struct Codec {
  static constexpr bool kBuiltin = true;
};

// The error a hook returns for a value of the wrong JSON type or range.
Error MismatchError(Node n, std::string_view type);

// Options of decoding.
struct DecodeOptions {
  // Members that no field matches are refused: "json: unknown field \"name\"" (a TypeError-like
  // recorded error; decoding goes on).
  bool disallow_unknown_fields = false;
};

// Encoding -------------------------------------------------------------------------------------

// The compact JSON text of v: no white space, no final newline. Fails (writing nothing) on NaN or
// infinite floats, times outside years 0..9999, invalid raw JSON and hook errors.
template <class T>
Result<std::string> Marshal(const T& v);
// Appends the text of v to out; on failure out is left as it was.
template <class T>
Error AppendMarshal(std::string& out, const T& v);
// Marshal with a line per member or element: each line starts with prefix and one indent per
// level, `"key": value`, empty containers as [] and {}, no final newline.
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix = "",
                                  std::string_view indent = "  ");
// Marshal plus "\n": the body of an API reply.
template <class T>
Result<std::string> Encode(const T& v);
// Writes v through w (for hooks: the default coding of a part). False when w failed.
template <class T>
bool EncodeTo(Writer& w, const T& v);

// Decoding -------------------------------------------------------------------------------------

// Decodes the whole text into out: exactly one value and white space. A syntax error changes
// nothing; type errors are described above. A top-level null changes nothing.
template <class T>
Error Unmarshal(std::string_view text, T& out, const DecodeOptions& opts = {});
// Decodes a parsed value into out (for hooks, and for callers that look at a Node first).
template <class T>
Error Decode(Node n, T& out, const DecodeOptions& opts = {});

// Reads consecutive values from one text, such as a request body already read in full (the
// caller bounds its size). The text must outlive the Decoder.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}
  // Strict reading: members that no field matches are errors.
  void DisallowUnknownFields() { opts_.disallow_unknown_fields = true; }
  // Decodes the next value into out, leaving the rest of the text for later calls.
  // EndOfInput() when only white space is left.
  template <class T>
  Error Decode(T& out);
  // Success when only white space follows the values read so far; a syntax error as it is;
  // MultipleValues() when another whole value follows.
  Error EnsureEnd();
  // Bytes consumed so far.
  size_t InputOffset() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  DecodeOptions opts_;
};

// Text helpers ---------------------------------------------------------------------------------

// True when text is exactly one JSON value (with surrounding white space).
bool Valid(std::string_view text);
// Appends text compacted: white space outside strings dropped, < > & U+2028 U+2029 inside strings
// escaped, everything else as written. Fails (appending nothing) on invalid JSON.
Error Compact(std::string& out, std::string_view text);
// The valid JSON text laid out like MarshalIndent.
Result<std::string> Indent(std::string_view text, std::string_view prefix = "",
                           std::string_view indent = "  ");

}  // namespace quorvin::base::json

#include "base/json/codec_impl.h"  // IWYU pragma: export
