/*
 * Checks CloseError's text with and without a reason. Checks that CloseStatus finds the code
 * through wrapping, joining and several causes, while plain text and success give -1.
 */
#include "protocol/wire/close.h"

#include <gtest/gtest.h>

#include "base/errors/error.h"

namespace quorvin::protocol::wire {
namespace {

namespace errors = base::errors;

TEST(CloseErrorTest, Text) {
  EXPECT_EQ(NewCloseError(4000, "superseded").text(), "connection closed with code 4000: superseded");
  EXPECT_EQ(NewCloseError(1011, "").text(), "connection closed with code 1011");
  // A negative code and a reason holding a colon pass through unchanged; the code is not
  // range-checked.
  EXPECT_EQ(NewCloseError(-5, "a: b").text(), "connection closed with code -5: a: b");
  EXPECT_EQ((CloseError{1000, ""}.Error()), "connection closed with code 1000");
}

TEST(CloseErrorTest, StatusFollowsTheChain) {
  Error closed = NewCloseError(4004, "agent deleted");
  Error wrapped = errors::Wrap(errors::Wrap(closed, "read frame"), "session");
  // A text that merely reads like a close error has no code.
  Error lookalike = errors::New("connection closed with code 4004: agent deleted");
  // The first close error along the chain wins.
  Error two = errors::Make("both", {errors::Wrap(NewCloseError(4000, "superseded"), "x"),
                                    NewCloseError(1001, "")});
  struct Case {
    const char* name;
    Error err;
    CloseCode want;
  } cases[] = {
      {"direct", closed, 4004},
      {"wrapped twice", wrapped, 4004},
      {"joined", errors::Join({errors::New("other"), closed}), 4004},
      {"first of two", two, 4000},
      {"lookalike text", lookalike, -1},
      {"success", Error(), -1},
  };
  for (const Case& c : cases) {
    // The case name identifies the failing row.
    EXPECT_EQ(CloseStatus(c.err), c.want) << c.name;
  }
  // errors::As hands back the payload itself, so after two wraps both the code and the reason are
  // intact.
  const CloseError* ce = errors::As<CloseError>(wrapped);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(*ce, (CloseError{4004, "agent deleted"}));
  EXPECT_EQ(wrapped.text(), "session: read frame: connection closed with code 4004: agent deleted");
}

}  // namespace
}  // namespace quorvin::protocol::wire
