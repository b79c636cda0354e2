/*
 * Tests the error model: identity-based matching through wraps and multi-cause errors, typed
 * payload lookup, success values, errno text, and Result. Sentinels with equal text but distinct
 * identity show that matching never looks at text.
 */
#include "base/errors/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace quorvin::base::errors {
namespace {

// Two sentinels sharing text; only identity tells them apart.
const Error kNotFound = New("not found");
const Error kOther = New("not found");  // same text, different identity

struct CloseInfo {
  int code;
};

TEST(Error, IsFindsSentinelThroughTwoWrapsByIdentityOnly) {
  Error err = Wrap(Wrap(kNotFound, "open token"), "enroll");
  EXPECT_EQ(err.text(), "enroll: open token: not found");
  EXPECT_TRUE(Is(err, kNotFound));
  EXPECT_FALSE(Is(err, kOther));
  // Equal text alone does not match: a fresh error has no link to the sentinel.
  EXPECT_FALSE(Is(New("enroll: open token: not found"), kNotFound));
}

TEST(Error, MakeWrapsEveryOperandAndTextCopiesCutTheChain) {
  Error a = New("a"), b = New("b");
  Error both = Make("enroll: a: b", {a, b});
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
  // "%v" of an error: only its text goes in, not the chain.
  Error cut = Make("obtain enrollment token: " + a.text() + ": " + b.text(), {b});
  EXPECT_FALSE(Is(cut, a));
  EXPECT_TRUE(Is(cut, b));
}

TEST(Error, AsFindsFirstTypedErrorInChain) {
  Error inner = Typed(CloseInfo{4004}, "closed 4004");
  // The typed error is the second cause behind a plain one and two links deep, so As must search
  // depth-first past both.
  Error outer = Wrap(Make("x: " + inner.text(), {New("plain"), inner}), "session");
  const CloseInfo* ci = As<CloseInfo>(outer);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->code, 4004);
  EXPECT_EQ(As<CloseInfo>(New("x")), nullptr);
  EXPECT_EQ(As<CloseInfo>(Error()), nullptr);
}

TEST(Error, JoinAndSuccessValues) {
  EXPECT_EQ(Error().text(), "<nil>");
  EXPECT_FALSE(Wrap(Error(), "ctx"));
  EXPECT_FALSE(Join({Error(), Error()}));
  Error j = Join({New("one"), Error(), kNotFound});
  EXPECT_EQ(j.text(), "one\nnot found");
  EXPECT_TRUE(Is(j, kNotFound));
}

TEST(Error, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
}

TEST(Result, HoldsValueOrError) {
  // The implicit conversion from a value makes a successful Result.
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_FALSE(ok.error());
  Result<std::string> bad = Wrap(kNotFound, "get");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kNotFound));
  // value_or converts the fallback to std::string when the Result holds an error.
  EXPECT_EQ(bad.value_or("x"), "x");

  // A failure without an error is still a failure, in release builds too.
  Result<int> empty = Error();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrEmptyResult()));
}

}  // namespace
}  // namespace quorvin::base::errors
