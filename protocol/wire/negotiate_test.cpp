/*
 * Pins, case by case, how Negotiate reads accept texts and how SubprotocolContentType maps
 * subprotocol names. Together they fix which content type each input text yields.
 */
#include "protocol/wire/negotiate.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvin::protocol::wire {
namespace {

// Protobuf wins whenever its quality is above 0, even over a JSON range with a higher quality. NaN
// fails the comparison with 0. "q = 0" is skipped because its first two characters are not "q=".
// Only the type, not its parameters, is searched for "protobuf".
TEST(NegotiateTest, AcceptTexts) {
  const std::string_view pb = kContentTypeProtobuf;
  const std::string_view js = kContentTypeJSON;
  struct Case {
    std::string accept;
    std::string_view want;
  } cases[] = {
      {"application/x-protobuf", pb},
      {"application/json", js},
      {"application/json;q=1, application/x-protobuf;q=0.1", pb},
      {"application/x-protobuf;q=0", js},
      {"APPLICATION/X-PROTOBUF", pb},
      {"application/vnd.google.protobuf", pb},
      {"*/*", js},
      {"", js},
      {"application/x-protobuf;q=abc", pb},      // unparsable: stays 1
      {"application/x-protobuf;q=0.5;q=0", js},  // the last valid quality counts
      {"application/x-protobuf; q = 0", pb},     // not a quality at all
      {"application/x-protobuf;q=NaN", js},
      {"application/x-protobuf;q=nan", js},
      {"application/x-protobuf;q=+Inf", pb},
      {"application/x-protobuf;q=-inf", js},
      {"application/x-protobuf;q=1e400", pb},  // overflow does not parse: stays 1
      {"application/x-protobuf;q=0;q=bad", js},
      {"application/x-protobuf; Q=0", js},     // the parameter name in any case
      {"application/x-protobuf;q= 0 ", js},
      {"application/x-protobuf;level=1;q=-0.5", js},
      {"  application/x-protobuf  ; charset=utf-8", pb},
      {"text/plain, */*;q=0.8,application/x-protobuf;q=0.01", pb},
      {"application/json,,", js},
      {"x-protobuf-ish/thing;q=0.001", pb},    // "protobuf" anywhere in the type
      {"application/json;profile=protobuf", js},  // but not in a parameter
  };
  // The accept text is printed in quotes so that blanks and empty strings are visible in failures.
  for (const Case& c : cases) {
    EXPECT_EQ(Negotiate(c.accept), c.want) << "accept: \"" << c.accept << "\"";
  }
}

// The match is exact: it ignores neither letter case nor trailing blanks.
TEST(NegotiateTest, SubprotocolContentType) {
  EXPECT_EQ(SubprotocolContentType("quorvin.v1.protobuf"), kContentTypeProtobuf);
  for (std::string_view other : {"quorvin.v1.json", "", "quorvin.v1.PROTOBUF", "quorvin.v1.protobuf ",
                                 "application/x-protobuf"}) {
    EXPECT_EQ(SubprotocolContentType(other), kContentTypeJSON) << other;
  }
}

}  // namespace
}  // namespace quorvin::protocol::wire
