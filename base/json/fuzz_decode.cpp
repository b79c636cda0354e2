// Fuzz target for the decoder: any input must either be refused or decode to values that encode
// again, and encoding what was decoded must be stable (decode(encode(x)) encodes the same).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace json = quorvin::base::json;

namespace {

// Nested record whose n is left out when zero, so a decoded 0 and an absent n must re-encode to
// the same text.
struct Inner {
  int32_t n = 0;
  std::string s;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("n", &Inner::n, json::kOmitEmpty), json::Field("s", &Inner::s));
  }
};

struct Base {
  double fps = 0;
  static constexpr auto JsonFields() { return json::Fields(json::Field("fps", &Base::fps)); }
};

// Mixes scalars of several widths, optionals, lists, maps with string and integer keys, by-value,
// pointed-to and embedded records, a time, bytes, raw JSON and a free-form Value, so arbitrary
// input reaches many decoding paths.
struct Doc {
  bool b = false;
  int8_t i8 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string str;
  std::optional<int32_t> opt;
  std::vector<Inner> list;
  std::optional<std::vector<std::string>> maybe;
  std::map<std::string, int64_t> m;
  std::map<int32_t, std::string> im;
  Inner inner;
  std::shared_ptr<Inner> ref;
  Base base;
  quorvin::base::time::Time ts;
  json::Bytes bytes;
  json::RawMessage raw;
  json::Value any;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("b", &Doc::b), Field("i8", &Doc::i8), Field("i64", &Doc::i64),
                        Field("u64", &Doc::u64), Field("f32", &Doc::f32), Field("f64", &Doc::f64),
                        Field("str", &Doc::str), Field("opt", &Doc::opt, json::kOmitEmpty),
                        Field("list", &Doc::list), Field("maybe", &Doc::maybe),
                        Field("m", &Doc::m, json::kOmitEmpty), Field("im", &Doc::im),
                        Field("inner", &Doc::inner), Field("ref", &Doc::ref, json::kOmitEmpty),
                        json::Embed(&Doc::base), Field("ts", &Doc::ts),
                        Field("bytes", &Doc::bytes, json::kOmitEmpty), Field("raw", &Doc::raw),
                        Field("any", &Doc::any));
  }
};

// Aborting turns a broken property into a crash the fuzzer reports; unlike assert it stays active
// under NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Encodes, decodes into a default-constructed T and encodes again. The decoded value must encode,
// and both texts must be byte-identical.
template <class T>
void RoundTrip(const T& first) {
  auto t1 = json::Marshal(first);
  Check(t1.has_value());
  T second{};
  Check(!json::Unmarshal(*t1, second));
  auto t2 = json::Marshal(second);
  Check(t2.has_value() && *t1 == *t2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  json::Value v;
  // Unmarshal returns an error that tests true on failure, so the negation means the input decoded
  // fully.
  if (!json::Unmarshal(in, v)) {
    RoundTrip(v);
    json::Value again;
    // Besides stable text, the re-decoded Value must compare equal to the first.
    Check(!json::Unmarshal(*json::Marshal(v), again) && again == v);
  }

  Doc d;
  // Input with type errors may leave Doc partly filled, so only a fully successful decode is
  // round-tripped.
  if (!json::Unmarshal(in, d)) RoundTrip(d);

  const bool valid = json::Valid(in);
  std::string compact;
  // Compact must succeed exactly when Valid accepts the text.
  Check(!json::Compact(compact, in) == valid);
  if (valid) {
    Check(json::Valid(compact));
    auto ind = json::Indent(in);
    Check(ind.has_value() && json::Valid(*ind));
  }

  // Strict stream reading of up to four values; any error, including end of input, ends the loop.
  // EnsureEnd is called only so that it runs on every input.
  json::Decoder dec(in);
  dec.DisallowUnknownFields();
  for (int i = 0; i < 4; i++) {
    Doc s;
    if (dec.Decode(s)) break;
  }
  (void)dec.EnsureEnd();
  return 0;
}
