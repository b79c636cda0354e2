#include "protocol/wire/pb/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvin::protocol::wire::pb {
namespace {

namespace v1 = ::quorvin::wire::v1;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

using Path = std::vector<const FieldDescriptor*>;

// Every way down from Frame to a string field, map keys and values included.
void StringPaths(const Descriptor* d, Path& path, std::vector<Path>* out) {
  for (int i = 0; i < d->field_count(); i++) {
    const FieldDescriptor* f = d->field(i);
    path.push_back(f);
    if (f->type() == FieldDescriptor::TYPE_STRING) out->push_back(path);
    if (f->type() == FieldDescriptor::TYPE_MESSAGE) StringPaths(f->message_type(), path, out);
    path.pop_back();
  }
}

// A frame whose only text is `text`, at the end of `path`.
v1::Frame FrameWith(const Path& path, const std::string& text) {
  v1::Frame frame;
  Message* m = &frame;
  for (const FieldDescriptor* f : path) {
    const auto* r = m->GetReflection();
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) r->AddString(m, f, text);
      else r->SetString(m, f, text);
    } else {
      m = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
    }
  }
  return frame;
}

// "Metric.kind"; a map's key or value is named by its map field, "Metric.labels".
std::string FieldName(const Path& path) {
  const FieldDescriptor* f = path.back();
  if (path.size() > 1 && path[path.size() - 2]->is_map()) f = path[path.size() - 2];
  return f->full_name();
}

TEST(UTF8Test, EveryStringFieldIsChecked) {
  std::vector<Path> paths;
  Path path;
  StringPaths(v1::Frame::descriptor(), path, &paths);
  ASSERT_GT(paths.size(), 100u);  // the walk itself found the schema
  for (const Path& p : paths) {
    std::string name = FieldName(p);
    SCOPED_TRACE(name);
    base::errors::Error err = ValidateUTF8(FrameWith(p, "ok \xff"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::errors::Is(err, ErrInvalidUTF8()));
    EXPECT_EQ(err.text(), "string field " + name + " contains invalid UTF-8");
    EXPECT_FALSE(ValidateUTF8(FrameWith(p, "链路 ok ünïcode 🙂")));
  }
}

TEST(UTF8Test, WhatCountsAsValid) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "abcdefghijklmnopq", true},
      {"two to four bytes", "é中🙂", true},
      {"replacement character itself", "\xEF\xBF\xBD", true},
      {"stray byte after ascii words", "abcdefghijklmnop\xff", false},
      {"stray byte inside a word", "abc\x80" "defghijk", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short", "abcdefgh\xE4\xB8", false},
  };
  v1::Frame f;
  std::string* host = f.mutable_hello()->mutable_hostname();
  for (const Case& c : cases) {
    *host = c.text;
    EXPECT_EQ(ValidateUTF8(f).ok(), c.ok) << c.name;
  }
}

TEST(UTF8Test, ParserRefusesInvalidText) {
  // Sent by a peer that does not check: the parse itself fails, for fields and map keys alike.
  v1::Frame bad;
  bad.mutable_hello()->set_hostname("\xff");
  v1::Frame badKey;
  (*badKey.mutable_packet()->add_metrics()->mutable_labels())["\xff"] = "v";
  for (const v1::Frame* f : {&bad, &badKey}) {
    std::string bytes;
    f->SerializePartialToString(&bytes);
    v1::Frame back;
    EXPECT_FALSE(back.ParseFromString(bytes));
  }
}

}  // namespace
}  // namespace quorvin::protocol::wire::pb
