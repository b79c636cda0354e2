// Document: one JSON text parsed into a flat, read-only tree; Node: a view of one value in it.
// Decoding parses the whole value first (so a syntax error changes nothing), then walks the tree.
// The parser is not recursive: nesting is bounded by kMaxDepth and hostile input cannot exhaust
// the stack. Strings are decoded once: invalid UTF-8 and unpaired surrogate escapes become U+FFFD.
// A Document and its Nodes are immutable and may be read from several threads; the input text
// must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/json/errors.h"

namespace quorvin::base::json {

// Deeper nesting is a syntax error ("exceeded max depth").
inline constexpr int kMaxDepth = 10000;
// Longer input is refused before parsing.
inline constexpr size_t kMaxInput = size_t{1} << 30;

class Document;

class Node {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  // "null", "bool", "number", "string", "array", "object": how errors name the JSON type.
  std::string_view kind_name() const;

  bool boolean() const;           // kBool
  // kString: the decoded text (valid UTF-8). kNumber: the literal exactly as written.
  std::string_view text() const;
  // Elements of an array, members of an object, else 0.
  size_t size() const;
  // Byte offset of the value in the input, and its text there (uncompacted).
  size_t offset() const;
  std::string_view raw() const;

  struct Member;  // {key, value}
  class ElementIterator;
  class MemberIterator;
  template <class It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  Range<ElementIterator> elements() const;  // empty unless kArray
  Range<MemberIterator> members() const;    // empty unless kObject, in input order

 private:
  friend class Document;
  Node(const Document* d, uint32_t i) : doc_(d), idx_(i) {}
  const Document* doc_ = nullptr;
  uint32_t idx_ = 0;
};

struct Node::Member {
  std::string_view key;
  Node value;
};

class Document {
 public:
  // Parses exactly one value; only white space may follow it.
  static Result<Document> Parse(std::string_view input);
  // Parses the first value at or after `pos`, skipping white space before it, and leaves `pos`
  // just after the value. EndOfInput() when only white space remains.
  static Result<Document> ParsePrefix(std::string_view input, size_t& pos);

  Node root() const { return Node(this, 0); }

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // One value of the flat tree, in document order. Containers record where their subtree ends;
  // an object's members are a key (a string slot) followed by the value's subtree.
  struct Slot {
    Node::Kind kind;
    uint8_t flags;  // strings: text lives in the arena; bool: the value
    uint32_t a;     // string/number: text offset; container: index one past the subtree
    uint32_t b;     // string/number: text length; container: element or member count
    uint32_t at;    // byte offset of the value in the input
  };

 private:
  friend class Node;
  friend class Node::ElementIterator;
  friend class Node::MemberIterator;
  friend class Parser;
  Document() = default;
  std::string_view input_;
  std::string arena_;  // decoded strings that differ from their input text
  std::vector<Slot> slots_;
};

class Node::ElementIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Node;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Node;
  ElementIterator() = default;
  Node operator*() const { return Node(doc_, idx_); }
  ElementIterator& operator++();
  ElementIterator operator++(int) { ElementIterator t = *this; ++*this; return t; }
  bool operator==(const ElementIterator& o) const { return idx_ == o.idx_; }

 private:
  friend class Node;
  ElementIterator(const Document* d, uint32_t i) : doc_(d), idx_(i) {}
  const Document* doc_ = nullptr;
  uint32_t idx_ = 0;
};

class Node::MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Member;
  MemberIterator() = default;
  Member operator*() const;
  MemberIterator& operator++();
  MemberIterator operator++(int) { MemberIterator t = *this; ++*this; return t; }
  bool operator==(const MemberIterator& o) const { return idx_ == o.idx_; }

 private:
  friend class Node;
  MemberIterator(const Document* d, uint32_t i) : doc_(d), idx_(i) {}
  const Document* doc_ = nullptr;
  uint32_t idx_ = 0;  // the key's slot
};

// Inline accessors: the typed walk calls these for every value.
inline Node::Kind Node::kind() const { return doc_->slots_[idx_].kind; }
inline bool Node::boolean() const {
  const Document::Slot& s = doc_->slots_[idx_];
  return s.kind == Kind::kBool && s.flags != 0;
}
inline std::string_view Node::text() const {
  const Document::Slot& s = doc_->slots_[idx_];
  if (s.kind == Kind::kString)
    return std::string_view((s.flags ? doc_->arena_.data() : doc_->input_.data()) + s.a, s.b);
  if (s.kind == Kind::kNumber) return std::string_view(doc_->input_.data() + s.a, s.b);
  return std::string_view();
}
inline size_t Node::size() const {
  const Document::Slot& s = doc_->slots_[idx_];
  return (s.kind == Kind::kArray || s.kind == Kind::kObject) ? s.b : 0;
}
inline size_t Node::offset() const { return doc_->slots_[idx_].at; }

inline Node::Range<Node::ElementIterator> Node::elements() const {
  const Document::Slot& s = doc_->slots_[idx_];
  if (s.kind != Kind::kArray) return {ElementIterator(doc_, 0), ElementIterator(doc_, 0)};
  return {ElementIterator(doc_, idx_ + 1), ElementIterator(doc_, s.a)};
}
inline Node::Range<Node::MemberIterator> Node::members() const {
  const Document::Slot& s = doc_->slots_[idx_];
  if (s.kind != Kind::kObject) return {MemberIterator(doc_, 0), MemberIterator(doc_, 0)};
  return {MemberIterator(doc_, idx_ + 1), MemberIterator(doc_, s.a)};
}

namespace internal {
// Index one past the subtree of the value at slot i.
inline uint32_t SkipValue(const std::vector<Document::Slot>& slots, uint32_t i) {
  const Document::Slot& s = slots[i];
  return (s.kind == Node::Kind::kArray || s.kind == Node::Kind::kObject) ? s.a : i + 1;
}
}  // namespace internal

inline Node::ElementIterator& Node::ElementIterator::operator++() {
  idx_ = internal::SkipValue(doc_->slots_, idx_);
  return *this;
}
inline Node::Member Node::MemberIterator::operator*() const {
  return Member{Node(doc_, idx_).text(), Node(doc_, idx_ + 1)};
}
inline Node::MemberIterator& Node::MemberIterator::operator++() {
  idx_ = internal::SkipValue(doc_->slots_, idx_ + 1);
  return *this;
}

}  // namespace quorvin::base::json
