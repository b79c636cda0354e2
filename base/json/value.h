// Value: free-form JSON for the places that read or write JSON without a record (payloads passed
// along, settings blobs, tests). Objects keep their member order; numbers keep their literal text,
// so an int64 or uint64 survives a round trip exactly. A plain value type: copies are deep, and
// one Value may be read from several threads but written by one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"

namespace quorvin::base::json {

namespace detail {
struct ValueAccess;
}  // namespace detail

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();  // iterative: a deeply nested value never exhausts the stack

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t n);
  static Value Uint(uint64_t n);
  // Shortest text that reads back as x. NaN and infinities are kept as such and make any
  // encoding of the value fail, as they would in a record.
  static Value Float(double x);
  static Value String(std::string s);
  static Value MakeArray(Array items = {});
  static Value MakeObject(Object members = {});
  // A number from its JSON literal ("-12", "1.5e3"); an error when s is not one.
  static Result<Value> Number(std::string_view literal);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool boolean() const { return bool_; }           // false unless kBool
  const std::string& str() const { return text_; }  // kString: the text
  const std::string& literal() const { return text_; }  // kNumber: the JSON literal

  // Numeric readings of a number, with the integer rules of records: only an integer literal
  // that fits. Float64 refuses overflow ("1e400"). Other kinds are errors.
  Result<int64_t> Int64() const;
  Result<uint64_t> Uint64() const;
  Result<double> Float64() const;

  const Array& array() const { return items_; }  // empty unless kArray
  Array& array() { return items_; }
  const Object& object() const { return members_; }  // empty unless kObject
  Object& object() { return members_; }

  // The member with exactly this key, or nullptr (also for non-objects).
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Replaces the member's value in place, or appends the member; makes a null value an object.
  Value& Set(std::string key, Value v);
  // Appends to an array; makes a null value an array.
  Value& Append(Value v);

  // Same kind and contents; numbers compare by literal text, objects by member order.
  friend bool operator==(const Value& a, const Value& b);

  // True when Float() was given NaN or an infinity (the value cannot be encoded).
  bool bad_number() const { return bad_number_; }

 private:
  friend struct detail::ValueAccess;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  bool bad_number_ = false;
  std::string text_;
  Array items_;
  Object members_;
};

}  // namespace quorvin::base::json
