/*
 * Checks the snapshot store against a fake clock: the inclusive 60 s windows of requests and
 * snapshots, fresh prefixed request ids, and which snapshot ids answer a request. Each test builds
 * its own Store from the clock's fn(), then moves time by assigning to the clock's now.
 */
#include "server-core/hostlive/store.h"

#include <gtest/gtest.h>

namespace quorvin::servercore::hostlive {
namespace {

using base::time::Duration;
using base::time::Second;

// The returned function captures this, so the FakeClock must outlive any Store built from it.
struct FakeClock {
  // The odd 250 in the second argument checks that the windows work on full Time values, not on
  // whole seconds only.
  Time now = Time::Unix(1'800'000'000, 250);
  base::time::Clock fn() {
    return [this] { return now; };
  }
};

HostSnapshot Snap(std::string request_id, int64_t total) {
  HostSnapshot s;
  s.RequestID = std::move(request_id);
  s.ProcessTotal = total;
  return s;
}

TEST(HostLive, PendingLastsSixtySecondsInclusive) {
  struct Case {
    Duration age;
    bool pending;
  } cases[] = {
      {Duration(0), true},
      {Second * 60, true},
      {Second * 60 + Duration(1), false},
      {Second * 61, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.String());
    FakeClock clock;
    Store st(clock.fn());
    Time start = clock.now;
    SnapshotRequest req = *st.Request("agent_1", {"processes", "connections"});
    clock.now = start.Add(c.age);
    std::optional<SnapshotRequest> got = st.Pending("agent_1");
    EXPECT_EQ(got.has_value(), c.pending);
    if (got) {
      EXPECT_EQ(*got, req);
    }
    // An expired request is removed, not merely hidden: turning the clock back cannot revive it.
    clock.now = start;
    EXPECT_EQ(st.Pending("agent_1").has_value(), c.pending);
    // A request made for one agent is never pending for another.
    EXPECT_FALSE(st.Pending("agent_2"));
  }
}

TEST(HostLive, RequestIdsAreFreshAndPrefixed) {
  Store st;
  SnapshotRequest a = *st.Request("agent_1", {});
  SnapshotRequest b = *st.Request("agent_1", {});
  // The five characters of "snap_" plus the 36 characters of the random UUID text.
  ASSERT_EQ(a.RequestID.size(), 5u + 36u);
  EXPECT_EQ(a.RequestID.substr(0, 5), "snap_");
  // The UUID text is written in lowercase hex.
  EXPECT_EQ(a.RequestID.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_NE(a.RequestID, b.RequestID);
}

TEST(HostLive, OnlyAMatchingOrUnlabelledSnapshotAnswersTheRequest) {
  struct Case {
    const char* name;
    int answer;  // 0: the first request's id, 1: the second's, 2: empty, 3: an unknown id
    bool still_pending;
  } cases[] = {
      {"superseded request id", 0, true},
      {"current request id", 1, false},
      {"empty request id", 2, false},
      {"unknown request id", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Store st(clock.fn());
    SnapshotRequest first = *st.Request("agent_1", {"processes"});
    SnapshotRequest second = *st.Request("agent_1", {"connections"});
    // The second request replaced the first, so a snapshot that answers the first leaves the
    // second pending.
    EXPECT_EQ(st.Pending("agent_1"), second);  // only the newer one is pending
    const std::string ids[] = {first.RequestID, second.RequestID, "", "snap_other"};
    st.StoreSnapshot("agent_1", Snap(ids[c.answer], 7));
    LatestResult got = st.Latest("agent_1");
    EXPECT_TRUE(got.Found);  // stored whether or not it answered the request
    EXPECT_EQ(got.Snapshot.ProcessTotal, 7);
    EXPECT_EQ(got.Pending, c.still_pending);
    EXPECT_EQ(st.Pending("agent_1").has_value(), c.still_pending);
  }
}

TEST(HostLive, LatestReadableForSixtySecondsThenEmptyUntilReplaced) {
  FakeClock clock;
  Store st(clock.fn());
  // An agent with no snapshot and no request gets a default result.
  LatestResult none = st.Latest("never_seen");
  EXPECT_FALSE(none.Found);
  EXPECT_FALSE(none.Pending);
  EXPECT_EQ(none.Snapshot, HostSnapshot());

  Time start = clock.now;
  st.StoreSnapshot("agent_1", Snap("", 3));
  clock.now = start.Add(Second * 30);
  EXPECT_TRUE(st.Latest("agent_1").Found);
  // At exactly 60 s the snapshot is still readable; at 61 s it is not, and an empty snapshot is
  // returned.
  clock.now = start.Add(Second * 60);
  EXPECT_TRUE(st.Latest("agent_1").Found);
  clock.now = start.Add(Second * 61);
  LatestResult stale = st.Latest("agent_1");
  EXPECT_FALSE(stale.Found);
  EXPECT_EQ(stale.Snapshot, HostSnapshot());

  // A request that the agent never answers stops showing as pending after its window.
  ASSERT_TRUE(st.Request("agent_1", {"processes"}));
  EXPECT_TRUE(st.Latest("agent_1").Pending);
  // The request was made at 61 s; another 61 s puts it past its window.
  clock.now = clock.now.Add(Second * 61);
  EXPECT_FALSE(st.Latest("agent_1").Pending);

  // A fresh snapshot replaces the stale one and is readable at once.
  st.StoreSnapshot("agent_1", Snap("", 9));
  LatestResult fresh = st.Latest("agent_1");
  EXPECT_TRUE(fresh.Found);
  EXPECT_EQ(fresh.Snapshot.ProcessTotal, 9);
}

}  // namespace
}  // namespace quorvin::servercore::hostlive
