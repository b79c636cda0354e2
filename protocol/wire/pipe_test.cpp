/*
 * Tests the in-process pipe from both ends: in-order and by-reference delivery, the bound of
 * kPipeCapacity frames per direction, how cancelled or expiring contexts end waits, the close rule
 * that drains queued frames before reporting the first close, the exactly-one check, and
 * concurrent writers. Ack frames carry a sequence number as a marker, so each read can be matched
 * to the write that produced it. Contexts cancelled in advance show that a queued frame is still
 * delivered, while an empty queue yields Canceled.
 */
#include "protocol/wire/pipe.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace quorvin::protocol::wire {

using frame::Ack;
using frame::ErrExactlyOne;
using frame::Hello;
using frame::MonitorStatus;
using frame::MonitorStatusEntry;
namespace {

namespace ctxs = base::context;
namespace errors = base::errors;

// A frame whose only payload is an Ack holding seq, so a reader can tell which write it is seeing.
Frame AckFrame(uint64_t seq) {
  Frame f;
  f.Ack = std::make_shared<Ack>(Ack{.HighestSequence = seq});
  return f;
}

// A context cancelled before it is returned, so any wait on it ends at once; an operation using it
// succeeds only through its non-waiting TrySend or TryReceive step.
Context Cancelled() {
  auto [ctx, cancel] = ctxs::WithCancel(Context::Background());
  cancel();
  return ctx;
}

// Records a failure when the read failed, then returns 0 in place of a sequence for a failed read
// or a frame without an Ack.
uint64_t SeqOf(const Result<Frame>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().text();
  if (!r || !r->Ack) return 0;
  return r->Ack->HighestSequence;
}

TEST(PipeTest, FramesCrossInOrderAndByReference) {
  auto [a, b] = Pipe();
  auto packet = std::make_shared<telemetry::Packet>();
  Frame f;
  f.Packet = packet;
  // A successful Error converts to false, so ASSERT_FALSE here means the write was accepted.
  ASSERT_FALSE(a->WriteFrame(Context(), f));
  ASSERT_FALSE(b->WriteFrame(Context(), AckFrame(7)));  // the other direction is independent
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_FALSE(a->WriteFrame(Context(), AckFrame(i)));

  Result<Frame> got = b->ReadFrame(Context());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Packet.get(), packet.get());  // the very record, not a copy
  for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(SeqOf(b->ReadFrame(Context())), i);
  EXPECT_EQ(SeqOf(a->ReadFrame(Context())), 7u);
}

TEST(PipeTest, NinthWriteWaitsForTheReader) {
  auto [a, b] = Pipe();
  // Fills a's outgoing queue to exactly kPipeCapacity frames; each one fits through TrySend
  // without waiting.
  for (uint64_t i = 1; i <= kPipeCapacity; ++i) ASSERT_FALSE(a->WriteFrame(Context(), AckFrame(i)));

  // The other direction is not held up by the full one.
  ASSERT_FALSE(b->WriteFrame(Context(), AckFrame(100)));
  EXPECT_EQ(SeqOf(a->ReadFrame(Context())), 100u);

  // The ninth write finds the queue full and waits in Send; WaitScope's child inherits this
  // deadline, so the write ends with DeadlineExceeded.
  auto [short_ctx, cancel] = ctxs::WithTimeout(Context(), base::time::Duration(20'000'000));
  Error err = a->WriteFrame(short_ctx, AckFrame(99));
  cancel();
  EXPECT_TRUE(errors::Is(err, ctxs::DeadlineExceeded())) << err.text();
  // TrySend fails on the full queue and the wait scope is born cancelled, so the write fails at
  // once with Canceled.
  EXPECT_TRUE(errors::Is(a->WriteFrame(Cancelled(), AckFrame(99)), ctxs::Canceled()));

  // A blocked writer gets through once the reader takes one frame.
  std::thread writer([&, a = a] { EXPECT_FALSE(a->WriteFrame(Context(), AckFrame(9))); });
  // Taking frame 1 frees a slot, so frame 9 joins the queue behind frames 2 to 8.
  EXPECT_EQ(SeqOf(b->ReadFrame(Context())), 1u);
  writer.join();
  for (uint64_t i = 2; i <= 9; ++i) EXPECT_EQ(SeqOf(b->ReadFrame(Context())), i);
  // Nothing else was queued: the refused writes left no trace.
  EXPECT_TRUE(errors::Is(b->ReadFrame(Cancelled()).error(), ctxs::Canceled()));
}

TEST(PipeTest, QueuedFrameBeatsCancelledScope) {
  auto [a, b] = Pipe();
  ASSERT_FALSE(a->WriteFrame(Context(), AckFrame(1)));
  // Frame 1 is already queued, so TryReceive returns it before the cancelled context is ever
  // consulted.
  EXPECT_EQ(SeqOf(b->ReadFrame(Cancelled())), 1u);
  EXPECT_TRUE(errors::Is(b->ReadFrame(Cancelled()).error(), ctxs::Canceled()));
}

TEST(PipeTest, CloseDeliversQueuedFramesThenTheCloseError) {
  auto [a, b] = Pipe();
  ASSERT_FALSE(a->WriteFrame(Context(), AckFrame(1)));
  ASSERT_FALSE(a->WriteFrame(Context(), AckFrame(2)));
  ASSERT_FALSE(a->Close(4000, "superseded"));

  EXPECT_EQ(SeqOf(b->ReadFrame(Context())), 1u);
  // A cancelled context still receives frame 2, because the close leaves queued frames in place.
  EXPECT_EQ(SeqOf(b->ReadFrame(Cancelled())), 2u);
  // The queue is now empty, so Receive ends when the close cancels the wait scope; ctx itself has
  // no error, so the recorded close is returned.
  Error after = b->ReadFrame(Context()).error();
  EXPECT_EQ(CloseStatus(after), 4000);
  EXPECT_EQ(after.text(), "connection closed with code 4000: superseded");
}

TEST(PipeTest, FirstCloseWinsForBothEnds) {
  auto [a, b] = Pipe();
  ASSERT_FALSE(a->Close(4000, "superseded"));
  EXPECT_FALSE(b->Close(1000, ""));  // later closes succeed and change nothing
  EXPECT_FALSE(a->Close(1011, "session error"));

  // Both ends share one PipeShared, so reads, writes and pings on either end all report the first
  // close.
  for (const std::shared_ptr<Conn>& end : {a, b}) {
    std::vector<Error> errs = {end->ReadFrame(Context()).error(),
                               end->WriteFrame(Context(), AckFrame(1)), end->Ping(Context())};
    for (const Error& err : errs) {
      const CloseError* ce = errors::As<CloseError>(err);
      ASSERT_NE(ce, nullptr) << err.text();
      EXPECT_EQ(*ce, (CloseError{4000, "superseded"}));
      EXPECT_EQ(CloseStatus(err), 4000);
    }
  }
}

TEST(PipeTest, CloseWithoutReason) {
  auto [a, b] = Pipe();
  ASSERT_FALSE(b->Close(1000, ""));
  // With an empty reason the text carries only the code.
  EXPECT_EQ(a->ReadFrame(Context()).error().text(), "connection closed with code 1000");
}

TEST(PipeTest, ExactlyOneRuleBeforeAnythingElse) {
  auto [a, b] = Pipe();
  Frame two = AckFrame(1);
  two.Hello = std::make_shared<Hello>();
  EXPECT_TRUE(errors::Is(a->WriteFrame(Context(), two), ErrExactlyOne()));
  // A frame with no payload at all breaks the same rule.
  EXPECT_TRUE(errors::Is(a->WriteFrame(Context(), Frame()), ErrExactlyOne()));
  ASSERT_FALSE(a->Close(4000, "superseded"));
  // Validate runs before the closed check, so a malformed frame gets ErrExactlyOne even after the
  // close.
  EXPECT_TRUE(errors::Is(a->WriteFrame(Context(), two), ErrExactlyOne()));
  // Nothing was queued by the refused writes.
  EXPECT_EQ(CloseStatus(b->ReadFrame(Context()).error()), 4000);
}

TEST(PipeTest, Ping) {
  auto [a, b] = Pipe();
  // On an open pipe Ping succeeds; a cancelled context's error is checked before the closed state.
  EXPECT_FALSE(a->Ping(Context()));
  EXPECT_TRUE(errors::Is(a->Ping(Cancelled()), ctxs::Canceled()));
}

TEST(PipeTest, CloseWakesWaitingReadersAndWriters) {
  auto [a, b] = Pipe();
  for (uint64_t i = 1; i <= kPipeCapacity; ++i) ASSERT_FALSE(a->WriteFrame(Context(), AckFrame(i)));
  Error write_err, read_err;
  // a's queue toward b is full, so this writer waits in Send; the reader below waits because b has
  // written nothing.
  std::thread writer([&, a = a] { write_err = a->WriteFrame(Context(), AckFrame(9)); });
  std::thread reader([&, a = a] { read_err = a->ReadFrame(Context()).error(); });
  // Cancelling the shared done context runs each WaitScope's AfterFunc, cancelling both waits.
  ASSERT_FALSE(b->Close(4004, "agent deleted"));
  writer.join();
  reader.join();
  // The writer may have lost the race to the close or won it with a reader's room; either way
  // it returned. Only a close can have ended the reader, whose own queue was empty.
  EXPECT_EQ(CloseStatus(read_err), 4004);
  if (write_err) {
    EXPECT_EQ(CloseStatus(write_err), 4004);
  }
}

TEST(PipeTest, ConcurrentWritersAndReaders) {
  auto [a, b] = Pipe();
  constexpr int kWriters = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, a = a, w] {
      for (int i = 0; i < kEach; ++i) {
        // The writer index goes in the upper 32 bits and the count in the lower, e.g. writer 2's
        // frame 5 is 2<<32|5.
        EXPECT_FALSE(a->WriteFrame(Context(), AckFrame(uint64_t(w) << 32 | uint64_t(i))));
      }
    });
  }
  // Each writer's frames keep their order on the way.
  std::vector<int64_t> last(kWriters, -1);
  for (int n = 0; n < kWriters * kEach; ++n) {
    uint64_t v = SeqOf(b->ReadFrame(Context()));
    int w = int(v >> 32);
    int64_t i = int64_t(v & 0xffffffff);
    ASSERT_LT(w, kWriters);
    // Frames from one writer arrive without gaps, while different writers may interleave.
    EXPECT_EQ(i, last[w] + 1);
    last[w] = i;
  }
  for (auto& t : threads) t.join();
  // All 800 frames have been read, so the next read can only end with the close.
  ASSERT_FALSE(a->Close(1000, "shutdown"));
  EXPECT_EQ(CloseStatus(b->ReadFrame(Context()).error()), 1000);
}

}  // namespace
}  // namespace quorvin::protocol::wire
