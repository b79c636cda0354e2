/*
 * Pins the vocabulary's rank tables. Each severity and layer word maps to its expected rank, while
 * wrong-case, empty and unknown words fall back to rank 0. RankSeverity additionally reports those
 * words as unknown. The layer test also checks the order's length and its two ends.
 */
#include "server-core/vocab/vocab.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvin::servercore::vocab {
namespace {

TEST(Vocab, SeverityRanks) {
  struct Case {
    std::string word;
    int rank;
    bool known;
  };
  // The CRITICAL row shows that the comparison is case-sensitive: it ranks 0 and is unknown.
  for (const Case& c : std::vector<Case>{{"info", 0, true},
                                         {"warn", 1, true},
                                         {"error", 2, true},
                                         {"critical", 3, true},
                                         {"CRITICAL", 0, false},
                                         {"", 0, false},
                                         {"fatal", 0, false}}) {
    // Attaches the word to every failing expectation inside this loop iteration.
    SCOPED_TRACE(c.word);
    EXPECT_EQ(RankSeverity(c.word).Rank, c.rank);
    EXPECT_EQ(RankSeverity(c.word).ok, c.known);
    EXPECT_EQ(SeverityRankOf(c.word), c.rank);
  }
}

TEST(Vocab, LayerRanks) {
  struct Case {
    std::string word;
    int rank;
  };
  for (const Case& c : std::vector<Case>{{"local", 0},
                                         {"lan", 1},
                                         {"wan", 2},
                                         {"internet", 3},
                                         {"dns", 4},
                                         {"service", 5},
                                         {"wireless", 6},
                                         {"LAN", 0},
                                         {"", 0},
                                         {"mars", 0}}) {
    EXPECT_EQ(LayerRankOf(c.word), c.rank) << c.word;
  }
  // This is an ASSERT rather than an EXPECT because front and back would be undefined on an empty
  // vector.
  ASSERT_EQ(LayerOrder().size(), 7u);
  EXPECT_EQ(LayerOrder().front(), kLayerLocal);
  EXPECT_EQ(LayerOrder().back(), kLayerWireless);
}

}  // namespace
}  // namespace quorvin::servercore::vocab
