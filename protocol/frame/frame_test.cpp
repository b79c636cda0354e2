/*
 * Checks that Validate counts the payload references that are set, whatever they hold. Also checks
 * that frame equality compares the held records rather than the objects holding them.
 */
#include "protocol/frame/frame.h"

#include <gtest/gtest.h>

namespace quorvin::protocol::frame {
namespace {

TEST(FrameTest, ValidateCountsPayloads) {
  Frame none;
  Frame zeroAck;
  zeroAck.Ack = std::make_shared<Ack>();  // an all-zero record is still a payload
  Frame zeroPacket;
  zeroPacket.Packet = std::make_shared<telemetry::Packet>();
  Frame two;
  two.Hello = std::make_shared<Hello>();
  two.IncidentSnapshotRequest = std::make_shared<config::IncidentSnapshotRequest>();
  // Copies two's two references and then sets the other seven, so all nine are present. Reusing
  // zeroPacket's and zeroAck's objects is harmless because only presence is counted.
  Frame all = two;
  all.Packet = zeroPacket.Packet;
  all.HostSnapshot = std::make_shared<telemetry::HostSnapshot>();
  all.MonitorStatus = std::make_shared<MonitorStatus>();
  all.IncidentSnapshot = std::make_shared<telemetry::IncidentSnapshot>();
  all.Ack = zeroAck.Ack;
  all.DesiredState = std::make_shared<config::DesiredState>();
  all.SnapshotRequest = std::make_shared<config::SnapshotRequest>();

  struct Case {
    const char* name;
    // Held by reference: the frames above outlive the cases array that refers to them.
    const Frame& frame;
    int variants;
    bool ok;
  } cases[] = {
      {"none", none, 0, false},       {"zero ack", zeroAck, 1, true},
      {"zero packet", zeroPacket, 1, true}, {"two", two, 2, false},
      {"all nine", all, 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.frame.variants(), c.variants);
    Error err = c.frame.Validate();
    if (c.ok) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_TRUE(base::errors::Is(err, ErrExactlyOne()));
      EXPECT_EQ(err.text(), "wire: frame must carry exactly one payload");
    }
  }
}

TEST(FrameTest, EqualityComparesRecordsNotObjects) {
  Frame a, b;
  a.Ack = std::make_shared<Ack>(Ack{.HighestSequence = 7});
  // A separate object holding an equal record, so EXPECT_EQ passes only if the records themselves
  // are compared.
  b.Ack = std::make_shared<Ack>(Ack{.HighestSequence = 7});
  EXPECT_EQ(a, b);
  b.Ack = std::make_shared<Ack>(Ack{.HighestSequence = 8});
  EXPECT_NE(a, b);
  b.Ack = nullptr;
  // Each frame still carries exactly one payload, but in different slots, so they must differ.
  b.Hello = std::make_shared<Hello>();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quorvin::protocol::frame
