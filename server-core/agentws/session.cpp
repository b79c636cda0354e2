/*
 * Drives one agent connection through completions. Reads fill inbox_ up to kInbox, Process hands
 * one item at a time to hooks_.handle on the work pool, and Handled either queues Process again or
 * calls hooks_.end. Writes go out one at a time through StartWrite and OnWritten, with later
 * frames parked in out_ and Enqueue waiting on cv_ for room. Write, ping and pong timers carry a
 * generation number, so a timer whose operation already finished does nothing. Shutdown takes
 * effect once: it stops timers and the queue, asks the link to close, and sees that the end
 * reaches hooks_.end through Process or Handled.
 */
#include "server-core/agentws/session.h"

#include <chrono>
#include <exception>

#include "base/log/log.h"

namespace quorvin::servercore::agentws {

using protocol::wire::kCloseInternalError;
using protocol::wire::kClosePolicyViolation;

namespace {

// Converts the project's Duration by taking its count as nanoseconds, the same unit TouchDue
// compares against; Asio timers and wait_for need a std::chrono type.
std::chrono::nanoseconds Chrono(base::time::Duration d) { return std::chrono::nanoseconds(d.count()); }

}  // namespace

// The three timers are made here on the hub's timer executor and live until Finish resets timers_.
Session::Session(std::shared_ptr<Link> link, std::string agent_id, std::string site_id, const Timing& timing,
                 WorkPool& pool, boost::asio::any_io_executor timers, Hooks hooks)
    : link_(std::move(link)), agentID_(std::move(agent_id)), siteID_(std::move(site_id)), timing_(timing),
      pool_(pool), hooks_(std::move(hooks)), timers_(std::make_unique<Timers>(timers)) {}

// The task holds a shared_ptr, so the session outlives the queued step; a false return from a
// stopped pool is ignored, and the step is then dropped.
void Session::Post(void (Session::*step)()) {
  (void)pool_.Post([self = shared_from_this(), step] { (self.get()->*step)(); });
}

// Requires mu_. Resetting the expiry cancels any wait still pending on t, and that handler then
// gets an error and skips fire; gen lets fire tell whether the round it answers is still current.
void Session::Arm(Timer& t, base::time::Duration d, void (Session::*fire)(uint64_t), uint64_t gen) {
  t.expires_after(Chrono(d));
  t.async_wait([self = shared_from_this(), fire, gen](const boost::system::error_code& ec) {
    // Only a timer that really expired calls fire; a cancelled wait arrives with an error code and
    // is ignored.
    if (!ec) (self.get()->*fire)(gen);
  });
}

// Does nothing after shutdown, so no ping timer is armed on a session that is ending.
void Session::StartPings() {
  base::MutexLock lock(mu_);
  if (!done_) ArmPing();
}

// started_ matters because Shutdown only posts Process once the session has started; a Shutdown
// that came earlier leaves the end to this call.
void Session::Start() {
  bool read = false, end = false;
  {
    base::MutexLock lock(mu_);
    started_ = true;
    if (done_) {
      // The end is posted only when no Process is queued or running, and processing_ then stays
      // set, so a later call does not post another.
      end = !processing_;
      processing_ = true;
    } else {
      reading_ = read = true;
    }
  }
  // The read starts outside mu_ because its completion may run inline and OnRead locks mu_.
  if (read) link_->ReadAsync([self = shared_from_this()](Result<Frame> got) { self->OnRead(std::move(got)); });
  if (end) Post(&Session::Process);
}

// Stores each read result, success or failure, and keeps reading ahead while fewer than kInbox
// items wait. At the limit no read is started until Process frees a slot; for example, if kInbox
// were 4, the fourth item stops reading, and Process popping one leaves 3 and restarts it.
void Session::OnRead(Result<Frame> got) {
  bool more = false, schedule = false;
  {
    base::MutexLock lock(mu_);
    reading_ = false;
    if (done_) return;  // shut down: what is still read is dropped
    bool failed = !got;
    inbox_.push_back(std::move(got));
    // A failed read is the last one: readEnded_ keeps Process from starting another, and the
    // failure waits behind the frames read before it, so those are handled first.
    if (failed) {
      readEnded_ = true;
    } else if (inbox_.size() < kInbox) {
      reading_ = more = true;
    }
    // At most one Process is queued or running; it is posted here only when none is.
    if (!processing_) processing_ = schedule = true;
  }
  if (more) link_->ReadAsync([self = shared_from_this()](Result<Frame> got) { self->OnRead(std::move(got)); });
  if (schedule) Post(&Session::Process);
}

// Handles one frame; once it is handled, Handled queues Process again while frames wait, so
// sessions share the pool fairly. Ends the session once the read failed or the session was shut
// down; the end runs once, for processing_ stays set from then on.
void Session::Process() {
  // A placeholder; it is used only when take is set below.
  Result<Frame> item = Error();
  bool take = false, more = false;
  {
    base::MutexLock lock(mu_);
    // After shutdown nothing more is handled: take stays false, processing_ stays set and the end
    // is delivered below.
    if (!done_) {
      if (inbox_.empty()) {
        // With the inbox empty, clearing processing_ lets the next OnRead post Process again.
        processing_ = false;
        return;
      }
      item = std::move(inbox_.front());
      inbox_.pop_front();
      handling_ = take = true;
      // Resumes a read that OnRead paused at the inbox limit now that a slot is free, but not when
      // one is outstanding or the read has ended.
      if (!reading_ && !readEnded_ && inbox_.size() < kInbox) reading_ = more = true;
    }
  }
  // hooks_.end gets no error for the end after a shutdown; read errors reach it through Handled.
  if (!take) return hooks_.end(shared_from_this(), Error());
  if (more) link_->ReadAsync([self = shared_from_this()](Result<Frame> got) { self->OnRead(std::move(got)); });
  // failed marks the item as the read's failure, which makes Handled end the session instead of
  // going on.
  const bool failed = !item;
  // handled runs once, whether the handler finishes, fails later or throws first.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // handled can be called by the hook and again by the catch blocks below; the shared atomic flag
  // lets only the first call through.
  auto handled = [self = shared_from_this(), failed, once](Error read_err) {
    if (!once->exchange(true)) self->Handled(failed, read_err);
  };
  // An exception ends this session only, logged with the peer's address.
  try {
    hooks_.handle(*this, std::move(item), handled);
  } catch (const std::exception& e) {
    base::log::Printf("agentws: session of {} from {} dropped: {}", agentID_, link_->Peer(), e.what());
    // Shutdown runs before handled, so Handled sees done_ and ends the session rather than queuing
    // the next frame.
    Shutdown(kCloseInternalError, "internal error");
    handled(Error());
  } catch (...) {
    base::log::Printf("agentws: session of {} from {} dropped", agentID_, link_->Peer());
    Shutdown(kCloseInternalError, "internal error");
    handled(Error());
  }
}

// Frees the handling slot for the next frame. It ends the session instead when the item was the
// read's failure or the session was shut down meanwhile; processing_ then stays set, so no further
// Process is posted.
void Session::Handled(bool failed, const Error& read_err) {
  {
    base::MutexLock lock(mu_);
    handling_ = false;
    if (!failed && !done_) {
      if (inbox_.empty()) {
        processing_ = false;
        return;
      }
      // mu_ is released before Post, so the session's lock is not held while the pool's lock is
      // taken.
      lock.Unlock();
      return Post(&Session::Process);
    }
  }
  hooks_.end(shared_from_this(), read_err);
}

// Waits up to timing_.Enqueue for room below kSendQueue, or for shutdown. When no write is under
// way the frame skips out_ and goes straight to StartWrite, so out_ only holds frames behind a
// running write.
bool Session::Enqueue(Frame f) {
  std::optional<Frame> start;
  {
    base::MutexLock lock(mu_);
    bool room = cv_.wait_for(lock, Chrono(timing_.Enqueue), [this]() NO_THREAD_SAFETY_ANALYSIS {
      return done_ || out_.size() < kSendQueue;
    });
    if (done_) return false;
    if (room && writing_) {
      out_.push_back(std::move(f));
      return true;
    }
    // This caller starts the write itself. writing_ is set under the lock so that a concurrent
    // Enqueue queues behind it.
    if (room) {
      writing_ = true;
      start = std::move(f);
    }
  }
  // The wait timed out without room and without shutdown.
  if (!start) {
    Shutdown(kClosePolicyViolation, "write queue overflow");
    return false;
  }
  StartWrite(std::move(*start));
  return true;
}

// Each write gets a fresh generation. The write timer armed with it shuts the session down if
// OnWritten for that generation has not come within timing_.Write.
void Session::StartWrite(Frame f) {
  uint64_t gen;
  {
    base::MutexLock lock(mu_);
    gen = ++writeGen_;
    // timers_ is null after Finish, so no timer is armed then.
    if (timers_) Arm(timers_->write, timing_.Write, &Session::OnWriteTimeout, gen);
  }
  // The write is called outside mu_ because its completion may run inline and lock mu_.
  link_->WriteAsync(std::move(f), [self = shared_from_this(), gen](Error err) { self->OnWritten(gen, err); });
}

void Session::OnWritten(uint64_t gen, const Error& err) {
  std::optional<Frame> next;
  {
    base::MutexLock lock(mu_);
    // Only the completion of the latest write counts.
    if (gen != writeGen_) return;
    ++writeGen_;  // the write's timer is stale from here on
    if (timers_) timers_->write.cancel();
    writing_ = false;
    if (done_) return;  // frames still queued at the shutdown are dropped
    // On success the next queued frame is taken under the lock while writing_ stays true, so
    // writes keep their order and never overlap. notify_all wakes Enqueue callers that are waiting
    // for room.
    if (!err) {
      if (!out_.empty()) {
        next = std::move(out_.front());
        out_.pop_front();
        writing_ = true;
      }
      cv_.notify_all();
    }
  }
  // A failed write closes the session, and Shutdown clears what is still queued.
  if (err) return Shutdown(kCloseInternalError, "write failed");
  if (next) StartWrite(std::move(*next));
}

// Acts only while the same write is outstanding: OnWritten bumps writeGen_, so a timer firing
// after its write finished sees a different gen.
void Session::OnWriteTimeout(uint64_t gen) {
  {
    base::MutexLock lock(mu_);
    if (gen != writeGen_ || done_) return;
  }
  Shutdown(kCloseInternalError, "write failed");
}

// Uses the current pingGen_, so OnPingTimer accepts the firing only if no later round has begun.
void Session::ArmPing() {
  if (timers_) Arm(timers_->ping, timing_.PingEvery, &Session::OnPingTimer, pingGen_);
}

// Starts one ping round. Bumping pingGen_ makes this ping timer and any older pong stale; then
// pongWait_ is set and the pong timer is armed with the new gen before the ping is sent.
void Session::OnPingTimer(uint64_t gen) {
  {
    base::MutexLock lock(mu_);
    if (gen != pingGen_ || done_ || !timers_) return;
    gen = ++pingGen_;
    pongWait_ = true;
    Arm(timers_->pong, timing_.Pong, &Session::OnPongTimeout, gen);
  }
  // The ping is sent outside mu_ because its completion may run inline.
  link_->PingAsync([self = shared_from_this(), gen](Error err) { self->OnPong(gen, err); });
}

// Accepts the answer only for the current round and only while the pong is still awaited, so a
// pong after OnPongTimeout has settled the round is ignored. Success arms the next ping and posts
// hooks_.touch.
void Session::OnPong(uint64_t gen, const Error& err) {
  {
    base::MutexLock lock(mu_);
    if (gen != pingGen_ || !pongWait_ || done_) return;
    pongWait_ = false;
    if (timers_) timers_->pong.cancel();
    // A ping error does not end the session while the agent shows other signs of life;
    // SilentLocked then re-arms the ping.
    if (err) {
      if (!SilentLocked()) return;
      lock.Unlock();
      return Shutdown(kCloseInternalError, "ping failed");
    }
    ArmPing();
  }
  (void)pool_.Post([self = shared_from_this()] { self->hooks_.touch(*self); });
}

// Follows the same rule as a failed ping: the round is settled, and the session ends only if
// SilentLocked finds the agent silent.
void Session::OnPongTimeout(uint64_t gen) {
  {
    base::MutexLock lock(mu_);
    if (gen != pingGen_ || !pongWait_ || done_) return;
    pongWait_ = false;
    if (!SilentLocked()) return;
  }
  Shutdown(kCloseInternalError, "ping failed");
}

bool Session::SilentLocked() {
  // Frames read and not yet handled keep the pong behind them, the read ended (its error
  // decides the end), or reading has not begun (the hub is still sending the first frames, and a
  // pong cannot be seen before a read): the agent is not silent, and the next ping is due as usual.
  if (!started_ || !inbox_.empty() || handling_ || readEnded_) {
    ArmPing();
    return false;
  }
  return true;
}

// Only the first call records its code and closes; later calls return at once. Clearing out_ and
// notifying cv_ wakes any Enqueue waiting for room, which then sees done_ and returns false.
void Session::Shutdown(CloseCode code, std::string_view reason) {
  bool end = false;
  {
    base::MutexLock lock(mu_);
    if (closeSet_) return;
    closeSet_ = true;
    closeCode_ = code;
    done_ = true;
    if (timers_) {
      timers_->ping.cancel();
      timers_->pong.cancel();
      timers_->write.cancel();
    }
    out_.clear();
    cv_.notify_all();
    // Process is posted to deliver the end only when reading has started and no Process is queued
    // or running; otherwise Start, or the Process or Handled under way, delivers it.
    if (started_ && !processing_) end = processing_ = true;
  }
  // The close is started outside mu_. Its completion marks the close over for WhenClosed.
  link_->CloseAsync(code, std::string(reason), [self = shared_from_this()] { self->OnCloseOver(); });
  if (end) Post(&Session::Process);
}

// Set false means no Shutdown has happened yet, and Code is then 0.
Session::CloseInfo Session::closeInfo() {
  base::MutexLock lock(mu_);
  return CloseInfo{closeCode_, closeSet_};
}

// Takes whenClosed_ out under the lock and posts it to the pool, so a callback registered before
// the close runs here.
void Session::OnCloseOver() {
  std::function<void()> f;
  {
    base::MutexLock lock(mu_);
    closeOver_ = true;
    f = std::move(whenClosed_);
  }
  if (f) (void)pool_.Post(std::move(f));
}

// When the close is already over, f runs right here on the caller's thread, not on the pool. Only
// one pending callback is kept, so a second registration before the close replaces the first.
void Session::WhenClosed(std::function<void()> f) {
  {
    base::MutexLock lock(mu_);
    if (!closeOver_) {
      whenClosed_ = std::move(f);
      return;
    }
  }
  f();
}

// Destroying the timers ends their waits. The ping, pong and write paths check timers_ and arm
// nothing from here on.
void Session::Finish() {
  base::MutexLock lock(mu_);
  finished_ = true;
  timers_.reset();
}

// Returns true at most once per interval even under concurrent calls, because only the caller
// whose compare-exchange replaces last wins; 0 makes the first call pass. Example: with every = 1
// s and the last touch at 10 s, a call at 10.4 s returns false, and one at 11.2 s stores 11.2 s
// and returns true.
bool Session::TouchDue(base::time::Duration every) {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastTouch_.load();
  if (last != 0 && now - last < every.count()) return false;
  return lastTouch_.compare_exchange_strong(last, now);
}

// MarkClosed and WaitClosed use their own mutex, so waiting for serve to finish never holds mu_.
void Session::MarkClosed() {
  base::MutexLock lock(closedMu_);
  closed_ = true;
  closedCv_.notify_all();
}

void Session::WaitClosed() {
  base::MutexLock lock(closedMu_);
  closedCv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return closed_; });
}

}  // namespace quorvin::servercore::agentws
