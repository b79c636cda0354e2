// Template machinery behind json.h: the typed encoder and decoder for every supported member type.
// Included by json.h only; nothing here is part of the interface.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvin::base::json {
namespace detail {

// Type classification ---------------------------------------------------------------------------

template <class T> struct IsOptional : std::false_type {};
// Each trait matches one standard template by partial specialisation, and any other type,
// including a cv-qualified one, falls to the false primary template.
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsSharedPtr : std::false_type {};
template <class T> struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T> struct IsUniquePtr : std::false_type {};
template <class T> struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
// std::unordered_map counts as a map too, which is why EncodeMap has a sorting path for maps whose
// iteration order is not already key order.
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T> struct IsStdMap : std::false_type {};
// True only for std::map keyed by std::string with std::less<std::string> or the transparent
// std::less<>; both order keys by unsigned byte comparison, so EncodeMap can stream them without
// sorting. Any other comparator takes the sorting path.
template <class V, class C, class A>
struct IsStdMap<std::map<std::string, V, C, A>> : std::bool_constant<std::is_same_v<C, std::less<std::string>> || std::is_same_v<C, std::less<>>> {};

template <class T>
concept HasMemberFields = requires { T::JsonFields(); };
// Fields can come from a static T::JsonFields() or from a JsonFields(Tag<T>) overload found by
// argument-dependent lookup.
template <class T>
concept HasAdlFields = requires { JsonFields(Tag<T>{}); };
template <class T>
concept Described = HasMemberFields<T> || HasAdlFields<T>;
// A Codec<T> without a kBuiltin member counts as user-supplied. EncodeAny, DecodeAny and
// IsEmptyValue test this before any built-in branch, so such a specialisation overrides built-in
// handling even for bool or std::string.
template <class T>
concept UserCodec = !requires { Codec<T>::kBuiltin; };
// Character types are excluded so they are never written as numbers. signed char and unsigned char
// are still integers, which is why the vector branches refuse std::vector<uint8_t> separately.
template <class T>
concept IntegerType = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                      !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
                      !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                      !std::is_same_v<T, char32_t>;
template <class T>
concept Container = IsVector<T>::value || IsMap<T>::value;

template <class T>
constexpr auto FieldsOf() {
  // When a type has both a member list and a free-function list, the member list wins.
  if constexpr (HasMemberFields<T>)
    return T::JsonFields();
  else
    return JsonFields(Tag<T>{});
}
// The field list is computed once per type as a constant expression. DecodeFieldAt and
// EntriesOfField rely on this when they read std::get<I>(kFields<T>) in constexpr context.
template <class T>
inline constexpr auto kFields = FieldsOf<T>();
template <class T>
using FieldsTuple = std::remove_cvref_t<decltype(kFields<T>)>;

template <class H, class M>
concept HookHasIsEmpty = requires(const M& m) {
  { H::IsEmpty(m) } -> std::convertible_to<bool>;
};

// Decoding context ------------------------------------------------------------------------------

// The chain of keys from the top record down to the field being decoded, on the C++ stack.
struct PathLink {
  // Each link lives in DecodeRecord's stack frame only while that member decodes, so a path is
  // valid only during the nested call.
  const PathLink* parent;
  // Views the key stored in RecordTable's static entries, not the member key from the input, so a
  // case-folded match records the field's own spelling.
  std::string_view key;
};

// Decoding carries on past type errors and remembers only the first one, while a fatal error makes
// every level return false. opts must be set before decoding, because DecodeRecord dereferences
// it.
struct Ctx {
  const DecodeOptions* opts = nullptr;
  const PathLink* path = nullptr;
  Error first;  // first recorded (non-fatal) error
  Error fatal;  // stops decoding

  // Records a type error for node n (value text from n) against type name `type`.
  void Mismatch(Node n, std::string_view type);
  // Records a type error whose value text is "number <literal>".
  void NumberMismatch(Node n, std::string_view type);
  // Later non-fatal errors are dropped, so callers see the earliest mismatch in document order.
  void Keep(Error e) {
    if (!first) first = std::move(e);
  }
  // A hook's error: type errors are kept with the field filled in, others are fatal.
  bool HookError(Error e);
  // Returns false so a caller can write return c.Fatal(e) and unwind decoding. A second call
  // replaces the stored fatal error.
  bool Fatal(Error e) {
    fatal = std::move(e);
    return false;
  }
  void UnknownField(std::string_view key);
  // A map key that is not an integer of the key type.
  void KeyMismatch(std::string_view key, std::string_view type, size_t offset);
};

// Non-template parts, in codec.cpp.
bool ParseIntegerLiteral(std::string_view lit, bool& negative, uint64_t& magnitude);
bool ParseDouble(std::string_view lit, double& out);
bool ParseFloat32(std::string_view lit, float& out);
bool DecodeTime(Ctx& c, Node n, time::Time& t);
bool DecodeBytes(Ctx& c, Node n, Bytes& b);
bool DecodeRaw(Ctx& c, Node n, RawMessage& r);
bool DecodeFreeValue(Ctx& c, Node n, Value& v);
bool EncodeBytes(Writer& w, const Bytes& b);
bool EncodeFreeValue(Writer& w, const Value& v);
bool FoldMatch(std::string_view member_key, std::string_view field_key);
void AppendMemberKey(Writer& w, std::string_view key, bool first);

// Type names for error texts ---------------------------------------------------------------------

template <class T> struct Inner { using type = typename T::value_type; };
template <class T> struct Inner<std::shared_ptr<T>> { using type = T; };
template <class T> struct Inner<std::unique_ptr<T>> { using type = T; };

// Builds Go-style names for error texts. For example int32_t gives "int32",
// std::vector<std::optional<uint16_t>> gives "[]uint16", and std::unordered_map<std::string,
// int64_t> gives "map[string]int64". Wrappers are transparent, and anything unrecognised reads
// "object".
template <class T>
std::string TypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (IntegerType<U>)
    return std::string(std::is_signed_v<U> ? "int" : "uint") + std::to_string(8 * sizeof(U));
  else if constexpr (std::is_same_v<U, double>) return "float64";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_same_v<U, std::string>) return "string";
  else if constexpr (std::is_same_v<U, time::Time>) return "time";
  else if constexpr (std::is_same_v<U, Bytes>) return "bytes";
  else if constexpr (IsOptional<U>::value || IsSharedPtr<U>::value || IsUniquePtr<U>::value)
    return TypeName<typename Inner<U>::type>();
  else if constexpr (IsVector<U>::value) return "[]" + TypeName<typename U::value_type>();
  else if constexpr (IsMap<U>::value)
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  else return "object";
}

// Emptiness for kOmitEmpty -------------------------------------------------------------------------

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (UserCodec<T>) {
    // A user codec without an IsEmpty is never considered empty, so kOmitEmpty has no effect on
    // it.
    if constexpr (HookHasIsEmpty<Codec<T>, T>) return Codec<T>::IsEmpty(v);
    else return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // This also covers floats, so -0.0 compares equal to zero and is omitted while NaN is kept.
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return v.data.empty();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    // An engaged optional holding an empty container counts as empty, but an engaged optional<int>
    // holding 0 does not. So optional<vector>{{}} is left out while optional<int>{0} is written.
    if constexpr (Container<typename T::value_type>) return !v || v->empty();
    else return !v.has_value();
  } else if constexpr (IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    return v == nullptr;
  } else if constexpr (Container<T>) {
    return v.empty();
  } else {
    return false;  // times and by-value records are never left out
  }
}

// Encoding ------------------------------------------------------------------------------------------

template <class T>
bool EncodeAny(Writer& w, const T& v);

template <class T>
bool EncodeRecordMembers(Writer& w, const T& v, bool& first);

// Steps run in a fixed order: splice an embedded record, decide omission, write the key, then
// encode through the field hook or the built-in path. first is shared with sibling and embedded
// fields so commas come out right across them.
template <class F, class T>
bool EncodeField(Writer& w, const T& rec, const F& f, bool& first) {
  using M = typename F::Type;
  using Hook = typename F::HookType;
  const M& m = rec.*(f.member);
  // An embedded record's members are written into the enclosing object with no key of their own.
  // kOmitEmpty and any hook on the embedding field are not consulted.
  if (f.embedded) {
    if constexpr (Described<M>) return EncodeRecordMembers(w, m, first);
    else return true;  // Embed() of a non-record is refused at compile time
  }
  if (f.marks & kOmitEmpty) {
    bool empty;
    // A field-level hook's IsEmpty takes priority over the type's own emptiness rule.
    if constexpr (!std::is_void_v<Hook>) {
      if constexpr (HookHasIsEmpty<Hook, M>) empty = Hook::IsEmpty(m);
      else empty = IsEmptyValue(m);
    } else {
      empty = IsEmptyValue(m);
    }
    if (empty) return true;
  }
  // The key is written only after omission has been ruled out, so an omitted field leaves first
  // untouched and no stray comma appears.
  AppendMemberKey(w, f.key, first);
  first = false;
  if constexpr (!std::is_void_v<Hook>) {
    if (Error e = Hook::Encode(w, m)) return w.Fail(std::move(e));
    // A hook can return no error and still have put the writer into a failed state, so the writer
    // is checked as well.
    return !w.failed();
  } else {
    if constexpr (Container<M> || std::is_same_v<M, Bytes>) {
      // kNullIfEmpty applies only to containers and Bytes: an empty one becomes null instead of []
      // or {}. If kOmitEmpty is also set, the field was already dropped above.
      if (f.marks & kNullIfEmpty) {
        bool empty;
        if constexpr (std::is_same_v<M, Bytes>) empty = m.data.empty();
        else empty = m.empty();
        if (empty) {
          w.Null();
          return true;
        }
      }
    }
    return EncodeAny(w, m);
  }
}

template <class T>
bool EncodeRecordMembers(Writer& w, const T& v, bool& first) {
  // The && fold short-circuits, so fields run in tuple order and none are written after the first
  // failure.
  return std::apply([&](const auto&... f) { return (EncodeField(w, v, f, first) && ...); },
                    kFields<T>);
}

template <class K>
void KeyText(const K& k, std::string& out) {
  if constexpr (std::is_same_v<K, std::string>) {
    out = k;
  } else {
    static_assert(IntegerType<K>, "json: map keys must be strings or integers");
    // 24 bytes hold any 64-bit integer in decimal: up to 20 digits plus a sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, k);
    out.assign(buf, r.ptr);
  }
}

// Both paths emit members in the order of their key texts. Integer keys are therefore compared as
// strings, so keys 2 and 10 come out as "10" before "2".
template <class M>
bool EncodeMap(Writer& w, const M& m) {
  w.Put('{');
  if constexpr (IsStdMap<M>::value) {
    // Already in byte order of the keys.
    bool first = true;
    for (const auto& [k, val] : m) {
      if (!first) w.Put(',');
      first = false;
      w.String(k);
      w.Put(':');
      if (!EncodeAny(w, val)) return false;
    }
  } else {
    // Values are held by pointer to avoid copying. The pointers stay valid because m is const for
    // the whole call.
    std::vector<std::pair<std::string, const typename M::mapped_type*>> items;
    items.reserve(m.size());
    for (const auto& [k, val] : m) {
      items.emplace_back(std::string(), &val);
      KeyText(k, items.back().first);
    }
    // Distinct integers have distinct decimal texts and map keys are unique, so no two items
    // compare equal and sort stability does not matter.
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    bool first = true;
    for (const auto& [k, val] : items) {
      if (!first) w.Put(',');
      first = false;
      w.String(k);
      w.Put(':');
      if (!EncodeAny(w, *val)) return false;
    }
  }
  w.Put('}');
  return true;
}

template <class T>
bool EncodeAny(Writer& w, const T& v) {
  // Errors returned by the codec are recorded on the writer, so one failure path serves both hook
  // errors and writer errors.
  if constexpr (UserCodec<T>) {
    if (Error e = Codec<T>::Encode(w, v)) return w.Fail(std::move(e));
    return !w.failed();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
    return true;
  } else if constexpr (IntegerType<T>) {
    // Every signed type is widened to int64_t and every unsigned type to uint64_t, which keeps
    // values such as uint64 max exact.
    if constexpr (std::is_signed_v<T>) w.Int(static_cast<int64_t>(v));
    else w.Uint(static_cast<uint64_t>(v));
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    // Float and Float32 report failure through their return value, unlike Int and Bool, which are
    // assumed to succeed.
    return w.Float(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return w.Float32(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
    return true;
  } else if constexpr (std::is_same_v<T, time::Time>) {
    return w.Time(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return EncodeBytes(w, v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    // An empty RawMessage has no text to splice, so it is written as null.
    if (v.text.empty()) {
      w.Null();
      return true;
    }
    return w.Raw(v.text);
  } else if constexpr (std::is_same_v<T, Value>) {
    return EncodeFreeValue(w, v);
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    if (!v) {
      w.Null();
      return true;
    }
    return EncodeAny(w, *v);
  } else if constexpr (IsVector<T>::value) {
    // A vector of bytes or chars would otherwise encode as a number array. It is refused so byte
    // strings go through Bytes.
    static_assert(!std::is_same_v<typename T::value_type, uint8_t> &&
                      !std::is_same_v<typename T::value_type, char>,
                  "json: use json::Bytes for byte strings");
    w.Put('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Put(',');
      first = false;
      if (!EncodeAny(w, e)) return false;
    }
    w.Put(']');
    return true;
  } else if constexpr (IsMap<T>::value) {
    return EncodeMap(w, v);
  } else if constexpr (Described<T>) {
    w.Put('{');
    bool first = true;
    if (!EncodeRecordMembers(w, v, first)) return false;
    w.Put('}');
    return true;
  } else {
    // The condition depends on T, so it fires only when a type reaches this branch, not when the
    // template is merely defined.
    static_assert(sizeof(T) == 0, "json: unsupported member type (describe it or specialise Codec)");
    return false;
  }
}

// Decoding ------------------------------------------------------------------------------------------

template <class T>
bool DecodeAny(Ctx& c, Node n, T& v);

using EntryFn = bool (*)(Ctx&, Node, void*);
struct Entry {
  std::string_view key;
  EntryFn fn = nullptr;
};

template <class T>
struct RecordTable;

template <class H, class M>
bool DecodeWithHook(Ctx& c, Node n, M& m) {
  // HookError decides whether the hook's error is kept as a type error (decoding continues) or
  // becomes fatal, and its result is passed upward.
  if (Error e = H::Decode(n, m)) return c.HookError(std::move(e));
  return true;
}

// Each field index gets its own instantiation, which casts the record pointer back to T and
// decodes straight into the member.
template <class T, size_t I>
bool DecodeFieldAt(Ctx& c, Node n, void* obj) {
  constexpr auto f = std::get<I>(kFields<T>);
  using F = std::remove_cvref_t<decltype(f)>;
  auto& m = static_cast<T*>(obj)->*(f.member);
  if constexpr (!std::is_void_v<typename F::HookType>)
    return DecodeWithHook<typename F::HookType>(c, n, m);
  else
    return DecodeAny(c, n, m);
}

template <class T, size_t I, size_t J>
bool DecodeEmbeddedAt(Ctx& c, Node n, void* obj) {
  constexpr auto f = std::get<I>(kFields<T>);
  using U = typename std::remove_cvref_t<decltype(f)>::Type;
  auto& inner = static_cast<T*>(obj)->*(f.member);
  return RecordTable<U>::kEntries[J].fn(c, n, &inner);
}

template <class T, size_t I, class U, size_t... J>
constexpr auto EmbeddedEntries(std::index_sequence<J...>) {
  return std::array<Entry, sizeof...(J)>{
      Entry{RecordTable<U>::kEntries[J].key, &DecodeEmbeddedAt<T, I, J>}...};
}

// A plain field yields one entry. An embedded field yields all of the inner record's entries,
// flattened. For example, fields a, Embed(B with x and y), c give entries a, x, y, c.
template <class T, size_t I>
constexpr auto EntriesOfField() {
  constexpr auto f = std::get<I>(kFields<T>);
  using U = typename std::remove_cvref_t<decltype(f)>::Type;
  if constexpr (f.embedded) {
    static_assert(Described<U>, "json: Embed() needs a described record");
    return EmbeddedEntries<T, I, U>(std::make_index_sequence<RecordTable<U>::kEntries.size()>{});
  } else {
    return std::array<Entry, 1>{Entry{f.key, &DecodeFieldAt<T, I>}};
  }
}

template <class... A>
constexpr auto ConcatEntries(const A&... parts) {
  // The sizes are summed at compile time, and the + 0 makes a record with no fields produce an
  // empty array.
  std::array<Entry, (std::tuple_size_v<A> + ... + 0)> out{};
  size_t k = 0;
  auto add = [&](const auto& part) {
    for (const Entry& e : part) out[k++] = e;
  };
  (add(parts), ...);
  return out;
}

template <class T, size_t... I>
constexpr auto BuildEntries(std::index_sequence<I...>) {
  return ConcatEntries(EntriesOfField<T, I>()...);
}

template <size_t N>
constexpr bool UniqueKeys(const std::array<Entry, N>& es) {
  for (size_t i = 0; i < N; i++)
    for (size_t j = i + 1; j < N; j++)
      if (es[i].key == es[j].key) return false;
  return true;
}

// The flattened list of a record's keys with their decoders, built at compile time.
template <class T>
struct RecordTable {
  // Built once per record type as a constant, and checked for duplicate keys at compile time.
  static constexpr auto kEntries =
      BuildEntries<T>(std::make_index_sequence<std::tuple_size_v<FieldsTuple<T>>>{});
  static_assert(UniqueKeys(kEntries), "json: two fields of a record share a key");
};

// Runs an exact pass first, starting at hint and wrapping around, then a FoldMatch pass in table
// order. With N=3 and hint=2, the exact pass checks indexes 2, 0, 1. Returns -1 when neither pass
// matches.
template <size_t N>
int FindEntry(const std::array<Entry, N>& es, std::string_view key, size_t hint) {
  // Members usually arrive in field order, so the search starts after the last match.
  for (size_t k = 0; k < N; k++) {
    size_t i = hint + k;
    // hint can equal N after the last entry matched. The wrap turns index N+k back into k.
    if (i >= N) i -= N;
    const std::string_view ek = es[i].key;
    if (ek.size() == key.size() && std::memcmp(ek.data(), key.data(), key.size()) == 0)
      return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; i++)
    if (FoldMatch(key, es[i].key)) return static_cast<int>(i);
  return -1;
}

// null leaves the record as it was. A non-object value is recorded as a mismatch and decoding goes
// on. A member that repeats a key is decoded again over the earlier value.
template <class T>
bool DecodeRecord(Ctx& c, Node n, T& v) {
  if (n.kind() == Node::Kind::kNull) return true;
  if (n.kind() != Node::Kind::kObject) {
    c.Mismatch(n, "object");
    return true;
  }
  constexpr const auto& es = RecordTable<T>::kEntries;
  size_t hint = 0;
  for (Node::Member m : n.members()) {
    int i = FindEntry(es, m.key, hint);
    if (i < 0) {
      // Unknown members are skipped silently unless the option asks for them to be reported.
      if (c.opts->disallow_unknown_fields) c.UnknownField(m.key);
      continue;
    }
    hint = static_cast<size_t>(i) + 1;
    PathLink link{c.path, es[i].key};
    c.path = &link;
    bool ok = es[i].fn(c, m.value, &v);
    // The path is restored before ok is tested, so a failing decode leaves c.path pointing at the
    // enclosing record.
    c.path = link.parent;
    if (!ok) return false;
  }
  return true;
}

// On any rejection v keeps its old value. Worked example for int8_t, where kMax is 127: "-128"
// gives magnitude 128 ≤ 128 and is accepted, while "128" exceeds 127 and is a mismatch.
template <class T>
bool DecodeInteger(Ctx& c, Node n, T& v) {
  if (n.kind() == Node::Kind::kNull) return true;
  if (n.kind() != Node::Kind::kNumber) {
    c.Mismatch(n, TypeName<T>());
    return true;
  }
  bool neg;
  uint64_t mag;
  if (!ParseIntegerLiteral(n.text(), neg, mag)) {
    c.NumberMismatch(n, TypeName<T>());
    return true;
  }
  if constexpr (std::is_signed_v<T>) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (neg) {
      if (mag > kMax + 1) {
        c.NumberMismatch(n, TypeName<T>());
        return true;
      }
      // 0 - mag wraps in uint64_t, and the conversion to int64_t yields the negative value. For
      // int64 with mag 2^63, this gives INT64_MIN without overflowing a signed type.
      v = static_cast<T>(static_cast<int64_t>(0 - mag));
    } else {
      if (mag > kMax) {
        c.NumberMismatch(n, TypeName<T>());
        return true;
      }
      v = static_cast<T>(mag);
    }
  } else {
    if (neg || mag > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      c.NumberMismatch(n, TypeName<T>());
      return true;
    }
    v = static_cast<T>(mag);
  }
  return true;
}

// Apart from user codecs, null leaves scalars unchanged, resets optionals and pointers, and clears
// vectors and maps. Type problems are recorded and return true; false means a fatal error.
template <class T>
bool DecodeAny(Ctx& c, Node n, T& v) {
  using K = Node::Kind;
  if constexpr (UserCodec<T>) {
    return DecodeWithHook<Codec<T>>(c, n, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind() == K::kBool) v = n.boolean();
    else if (n.kind() != K::kNull) c.Mismatch(n, "bool");
    return true;
  } else if constexpr (IntegerType<T>) {
    return DecodeInteger(c, n, v);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    if (n.kind() == K::kNumber) {
      bool ok;
      if constexpr (std::is_same_v<T, double>) ok = ParseDouble(n.text(), v);
      else ok = ParseFloat32(n.text(), v);
      if (!ok) c.NumberMismatch(n, TypeName<T>());
    } else if (n.kind() != K::kNull) {
      c.Mismatch(n, TypeName<T>());
    }
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind() == K::kString) v.assign(n.text());
    else if (n.kind() != K::kNull) c.Mismatch(n, "string");
    return true;
  } else if constexpr (std::is_same_v<T, time::Time>) {
    return DecodeTime(c, n, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return DecodeBytes(c, n, v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return DecodeRaw(c, n, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return DecodeFreeValue(c, n, v);
  } else if constexpr (IsOptional<T>::value) {
    if (n.kind() == K::kNull) {
      v.reset();
      return true;
    }
    // An engaged optional is decoded into in place, so a record inside it keeps fields the input
    // does not mention.
    if (!v) v.emplace();
    return DecodeAny(c, n, *v);
  } else if constexpr (IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    using U = typename T::element_type;
    if (n.kind() == K::kNull) {
      v.reset();
      return true;
    }
    // The pointee is value-initialised. An existing pointee is reused in place, as with optional.
    if (!v) v = T(new U());
    return DecodeAny(c, n, *v);
  } else if constexpr (IsVector<T>::value) {
    static_assert(!std::is_same_v<typename T::value_type, uint8_t> &&
                      !std::is_same_v<typename T::value_type, char>,
                  "json: use json::Bytes for byte strings");
    if (n.kind() == K::kNull) {
      v.clear();
      return true;
    }
    if (n.kind() != K::kArray) {
      c.Mismatch(n, TypeName<T>());
      return true;
    }
    // Unlike maps below, a vector is replaced entirely by the input array.
    v.clear();
    v.reserve(n.size());
    for (Node e : n.elements()) {
      v.emplace_back();
      if (!DecodeAny(c, e, v.back())) return false;
    }
    return true;
  } else if constexpr (IsMap<T>::value) {
    using Key = typename T::key_type;
    using Val = typename T::mapped_type;
    if (n.kind() == K::kNull) {
      v.clear();
      return true;
    }
    if (n.kind() != K::kObject) {
      c.Mismatch(n, TypeName<T>());
      return true;
    }
    // The map is not cleared first, so existing entries survive and repeated keys are overwritten.
    for (Node::Member m : n.members()) {
      Val val{};
      // The value is decoded before its key is checked, so a bad key still reports the value's own
      // errors, and then the value is dropped.
      bool ok = DecodeAny(c, m.value, val);
      if constexpr (std::is_same_v<Key, std::string>) {
        v.insert_or_assign(std::string(m.key), std::move(val));
      } else {
        static_assert(IntegerType<Key>, "json: map keys must be strings or integers");
        bool neg;
        uint64_t mag;
        bool fits = ParseIntegerLiteral(m.key, neg, mag);
        Key k{};
        if (fits) {
          if constexpr (std::is_signed_v<Key>) {
            constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<Key>::max());
            fits = neg ? mag <= kMax + 1 : mag <= kMax;
            if (fits) k = neg ? static_cast<Key>(static_cast<int64_t>(0 - mag)) : static_cast<Key>(mag);
          } else {
            fits = !neg && mag <= static_cast<uint64_t>(std::numeric_limits<Key>::max());
            if (fits) k = static_cast<Key>(mag);
          }
        }
        if (!fits) {
          // For example, key "300" for uint8_t keys fails the range check and is reported with the
          // offset of its value.
          c.KeyMismatch(m.key, TypeName<Key>(), m.value.offset());
        } else {
          v.insert_or_assign(k, std::move(val));
        }
      }
      // This is checked after storing, so a fatal error still leaves the partly decoded entry in
      // the map.
      if (!ok) return false;
    }
    return true;
  } else if constexpr (Described<T>) {
    return DecodeRecord(c, n, v);
  } else {
    static_assert(sizeof(T) == 0, "json: unsupported member type (describe it or specialise Codec)");
    return false;
  }
}

template <class T>
Error DecodeRoot(Node n, T& out, const DecodeOptions& opts) {
  Ctx c;
  c.opts = &opts;
  // The result is read from c, which prefers a fatal error over the first kept type error. out may
  // be partly filled either way.
  DecodeAny(c, n, out);
  return c.fatal ? c.fatal : c.first;
}

}  // namespace detail

template <class T>
bool EncodeTo(Writer& w, const T& v) {
  // Writes into the caller's writer and leaves any partial output there on failure.
  return detail::EncodeAny(w, v) && !w.failed();
}

template <class T>
Error AppendMarshal(std::string& out, const T& v) {
  Writer w(&out);
  if (!detail::EncodeAny(w, v) || w.failed()) {
    w.Discard();
    return w.error();
  }
  return Error();
}

template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  if (Error e = AppendMarshal(out, v)) return e;
  return out;
}

template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  // The value is encoded compactly first and then re-indented as text.
  std::string compact;
  if (Error e = AppendMarshal(compact, v)) return e;
  return Indent(compact, prefix, indent);
}

template <class T>
Result<std::string> Encode(const T& v) {
  std::string out;
  if (Error e = AppendMarshal(out, v)) return e;
  // Each encoded value ends with a newline.
  out.push_back('\n');
  return out;
}

template <class T>
Error Decode(Node n, T& out, const DecodeOptions& opts) {
  return detail::DecodeRoot(n, out, opts);
}

template <class T>
Error Unmarshal(std::string_view text, T& out, const DecodeOptions& opts) {
  Result<Document> doc = Document::Parse(text);
  if (!doc) return doc.error();
  // A syntax error is returned before any decoding, so out is left untouched in that case.
  return detail::DecodeRoot(doc->root(), out, opts);
}

template <class T>
Error Decoder::Decode(T& out) {
  // ParsePrefix advances pos_ past the value only on success, so values can be read one after
  // another from one text. Once only white space remains, it returns EndOfInput.
  Result<Document> doc = Document::ParsePrefix(text_, pos_);
  if (!doc) return doc.error();
  return detail::DecodeRoot(doc->root(), out, opts_);
}

}  // namespace quorvin::base::json
