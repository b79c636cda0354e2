/*
 * Implements Value. The factories set the kind and store numbers as literal text, which Int64,
 * Uint64 and Float64 parse each time they are called. Copying, destroying and comparing walk the
 * tree with an explicit work list instead of recursion, so nesting depth costs heap rather than
 * stack. Move assignment moves the old contents into a local so that the iterative destructor
 * releases them.
 */
#include "base/json/value.h"

#include <charconv>
#include <cmath>

#include "base/json/json.h"

namespace quorvin::base::json {

namespace {

// Checks the JSON number grammar: an optional minus, then either a single 0 or a run of digits, an
// optional fraction with at least one digit, and an optional exponent with at least one digit. The
// whole string must be used: for "01" the scan stops after the 0, so i is 1 against a size of 2
// and the result is false.
bool IsNumberLiteral(std::string_view s) {
  size_t i = 0;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') i++;
  if (!digit(i)) return false;
  // Reading s[i] is in range because digit(i) just succeeded.
  if (s[i] == '0') i++;
  else
    while (digit(i)) i++;
  if (i < s.size() && s[i] == '.') {
    i++;
    if (!digit(i)) return false;
    while (digit(i)) i++;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (!digit(i)) return false;
    while (digit(i)) i++;
  }
  return i == s.size();
}

Error NotA(std::string_view what, std::string_view type) {
  return errors::New("json: cannot read " + std::string(what) + " as " + std::string(type));
}

}  // namespace

// The scalar fields of the root are copied in the initializer list, and its children go through
// the same work list as every descendant.
Value::Value(const Value& other) : kind_(other.kind_), bool_(other.bool_), bad_number_(other.bad_number_), text_(other.text_) {
  // Deep copy without recursion: every destination's children are sized before descending.
  struct Pending {
    const Value* src;
    Value* dst;
  };
  std::vector<Pending> todo;
  auto children = [&](const Value& src, Value& dst) {
    // The vector is resized before any element address is taken, and it is never resized again, so
    // the pointers pushed here stay valid.
    dst.items_.resize(src.items_.size());
    for (size_t i = 0; i < src.items_.size(); i++) todo.push_back({&src.items_[i], &dst.items_[i]});
    dst.members_.reserve(src.members_.size());  // no reallocation: pointers below stay valid
    for (const Member& m : src.members_) {
      dst.members_.emplace_back(m.first, Value());
      todo.push_back({&m.second, &dst.members_.back().second});
    }
  };
  children(other, *this);
  while (!todo.empty()) {
    // The last pending pair is taken first, but the order does not matter because every
    // destination slot already exists.
    Pending p = todo.back();
    todo.pop_back();
    p.dst->kind_ = p.src->kind_;
    p.dst->bool_ = p.src->bool_;
    p.dst->bad_number_ = p.src->bad_number_;
    p.dst->text_ = p.src->text_;
    children(*p.src, *p.dst);
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first means that if the copy throws, *this keeps its old contents.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Because moving a vector keeps its buffer, an other that lives inside *this stays valid
    // inside old until this scope ends.
    Value old(std::move(*this));  // released iteratively by its destructor
    kind_ = other.kind_;
    bool_ = other.bool_;
    bad_number_ = other.bad_number_;
    text_ = std::move(other.text_);
    items_ = std::move(other.items_);
    members_ = std::move(other.members_);
    // Moved-from vectors are only valid but unspecified, so they are cleared to leave other as an
    // empty null.
    other.items_.clear();
    other.members_.clear();
    other.kind_ = Kind::kNull;
  }
  return *this;
}

Value::~Value() {
  // A leaf has nothing to flatten.
  if (items_.empty() && members_.empty()) return;
  // Move every descendant into a flat list, so that each is destroyed with no children left.
  std::vector<Value> pending;
  auto take = [&pending](Value& v) {
    for (Value& c : v.items_) pending.push_back(std::move(c));
    for (Member& m : v.members_) pending.push_back(std::move(m.second));
    v.items_.clear();
    v.members_.clear();
  };
  take(*this);
  while (!pending.empty()) {
    // v is moved out of pending before its children are appended to pending. It then dies with no
    // children, so its own destructor takes the early return.
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Int(int64_t n) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::to_string(n);
  return v;
}

Value Value::Uint(uint64_t n) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::to_string(n);
  return v;
}

Value Value::Float(double x) {
  Value v;
  v.kind_ = Kind::kNumber;
  Result<std::string> s = FormatFloat(x);
  if (s) {
    v.text_ = std::move(*s);
  } else {
    v.bad_number_ = true;
    // bad_number_ makes Int64, Uint64 and Float64 refuse this text.
    v.text_ = std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf");
  }
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::MakeObject(Object members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

Result<Value> Value::Number(std::string_view literal) {
  if (!IsNumberLiteral(literal))
    return errors::New("json: not a number literal: " + Quote(literal));
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_.assign(literal);
  return v;
}

Result<int64_t> Value::Int64() const {
  // A negative value may reach 2^63 and a positive one only 2^63-1. For "-9223372036854775808",
  // mag is 2^63, and 0 - mag wraps to 2^63, which converts to INT64_MIN.
  if (kind_ != Kind::kNumber || bad_number_) return NotA(kind_ == Kind::kNumber ? "number " + text_ : "non-number", "int64");
  bool neg;
  uint64_t mag;
  if (!detail::ParseIntegerLiteral(text_, neg, mag) ||
      mag > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1))
    return NotA("number " + text_, "int64");
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

Result<uint64_t> Value::Uint64() const {
  if (kind_ != Kind::kNumber || bad_number_) return NotA(kind_ == Kind::kNumber ? "number " + text_ : "non-number", "uint64");
  bool neg;
  uint64_t mag;
  // Any literal the parser reports as negative is refused.
  if (!detail::ParseIntegerLiteral(text_, neg, mag) || neg) return NotA("number " + text_, "uint64");
  return mag;
}

Result<double> Value::Float64() const {
  if (kind_ != Kind::kNumber || bad_number_) return NotA(kind_ == Kind::kNumber ? "number " + text_ : "non-number", "float64");
  double d;
  if (!detail::ParseDouble(text_, d)) return NotA("number " + text_, "float64");
  return d;
}

const Value* Value::Find(std::string_view key) const {
  // Linear scan that returns the first match. Non-objects have no members, so they give nullptr.
  for (const Member& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  for (Member& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value& Value::Set(std::string key, Value v) {
  // The key is replaced in place when present, so Set never adds a duplicate key.
  if (kind_ == Kind::kNull) kind_ = Kind::kObject;
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  members_.emplace_back(std::move(key), std::move(v));
  return members_.back().second;
}

Value& Value::Append(Value v) {
  if (kind_ == Kind::kNull) kind_ = Kind::kArray;
  items_.push_back(std::move(v));
  return items_.back();
}

bool operator==(const Value& a, const Value& b) {
  // Pairs are checked depth-first from a stack, and the first mismatch returns false. bool_ and
  // text_ are compared for every kind because they keep their defaults wherever they are unused.
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind_ != y->kind_ || x->bool_ != y->bool_ || x->text_ != y->text_ ||
        x->items_.size() != y->items_.size() || x->members_.size() != y->members_.size())
      return false;
    for (size_t i = 0; i < x->items_.size(); i++) todo.push_back({&x->items_[i], &y->items_[i]});
    for (size_t i = 0; i < x->members_.size(); i++) {
      // Members are paired by position, so equal members in a different order compare unequal.
      if (x->members_[i].first != y->members_[i].first) return false;
      todo.push_back({&x->members_[i].second, &y->members_[i].second});
    }
  }
  return true;
}

}  // namespace quorvin::base::json
