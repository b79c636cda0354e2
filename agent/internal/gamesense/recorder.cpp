/*
 * Turns sensor messages into runs (one per followed process session), per-second buckets, gaps for
 * stretches without frames, and machine seconds, all queued for upload. One current session lives
 * in cur_; a left session is parked by pid and can be resumed while it was last seen within an
 * hour. Changed runs and gaps are queued once each through ID sets, while buckets and machine
 * seconds are bounded queues that drop their oldest entries. Drain hands everything out and
 * empties the queues, and Requeue puts a failed batch back ahead of newer entries. Public entry
 * points lock mu_, and the private helpers run under it.
 */
#include "agent/internal/gamesense/recorder.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/log/log.h"

namespace quorvin::agent::gamesense {

namespace {

constexpr char kDiag[] = "diag";
constexpr char kBase[] = "base";
// A parked session is dropped once the time being handled is more than an hour after its last
// second.
constexpr base::time::Duration kParkedFor = base::time::Second * 3600;
// Frameless seconds with the same reason up to 5 s apart extend one gap.
constexpr base::time::Duration kGapJoin = base::time::Second * 5;

// These capabilities are listed on a run only at diag depth.
bool diagOnly(std::string_view cap) {
  return cap == "cpu_split" || cap == "gpu_split" || cap == "latency" || cap == "proc_vram";
}

}  // namespace

Recorder::Recorder(base::time::Clock now, std::function<std::string()> new_id,
                   std::function<void(std::string_view)> logf)
    : now_(std::move(now)), new_id_(std::move(new_id)), logf_(std::move(logf)) {}

Time Recorder::now() const { return base::time::NowFrom(now_).UTC(); }

// A message without a timestamp is placed at the current time.
Time Recorder::msgTime(const Time& ts) const { return ts.IsZero() ? now() : ts.UTC(); }

void Recorder::log(const std::string& line) {
  if (logf_) {
    logf_(line);
  } else {
    base::log::Print(line);
  }
}

std::string Recorder::newID() {
  if (new_id_) return new_id_();
  base::Result<std::string> id = base::crypto::NewUUID();
  if (id) return *id;
  // The random source failed: an id unique within this process still keeps records apart.
  static std::atomic<uint64_t> seq{0};
  // The counter fills the last 12 hex digits, so the first fallback id ends in 000000000001.
  return fmt::format("00000000-0000-4000-8000-{:012x}", ++seq);
}

bool Recorder::session::accepts(std::string_view profile_id, bool profiled_flag,
                                const std::string& depth_for) const {
  // A session matches when either side is unprofiled; when both are profiled, the profile id and
  // depth must agree, so profile "a" meeting profile "b" starts a new run.
  if (!(profiled_flag && profiled)) return true;
  return run->ProfileID == profile_id && depth == depth_for;
}

bool Recorder::sameProcess(int64_t pid, std::string_view proc) const {
  // A match of either pid or name counts, so a process restarted under the same name stays in the
  // current run.
  return cur_ && (pid == curPID_ || proc == cur_->run->Proc);
}

std::string Recorder::depthFor(std::string_view profile_id) const {
  if (profile_id.empty()) return kBase;
  auto it = tiers_.find(std::string(profile_id));
  // A profile with no tier, or with any tier other than diag, records at base depth.
  return it != tiers_.end() && it->second == kDiag ? kDiag : kBase;
}

std::vector<std::string> Recorder::capsFor(std::string_view depth) const {
  if (depth == kDiag) return caps_;
  std::vector<std::string> out;
  for (const std::string& c : caps_) {
    if (!diagOnly(c)) out.push_back(c);
  }
  return out;
}

void Recorder::hello(const gs::Hello& h) {
  base::MutexLock l(mu_);
  source_ = h.Source;
  caps_ = h.Caps;
}

void Recorder::setProfileTiers(const gs::Config& cfg) {
  base::MutexLock l(mu_);
  tiers_.clear();
  for (const gs::ConfigProfile& p : cfg.Profiles) tiers_[p.ID] = p.Tier;
}

void Recorder::status(const gs::Status& s) {
  base::MutexLock l(mu_);
  // Both idle and error park the current session, ending its run until the process is seen again.
  if (s.State == "idle" || s.State == "error") {
    parkCurrent(now());
  } else if (s.State == "tracking") {
    // A missing PID becomes 0, and a session with pid 0 is closed without being parked.
    track(s.PID.value_or(0), s.Proc, s.Title, s.ProfileID, true);
  }
}

void Recorder::track(int64_t pid, const std::string& name, const std::string& title,
                     const std::string& profile_id, bool profiled) {
  // Tracking without a process name changes nothing.
  if (name.empty()) return;
  if (sameProcess(pid, name) && cur_->accepts(profile_id, profiled, depthFor(profile_id))) {
    // A pid of 0 does not replace the pid already known.
    if (pid > 0) curPID_ = pid;
    retitle(title);
    stampProfile(profile_id, profiled);
    return;
  }
  switchTo(pid, name, title, profile_id, profiled, now());
}

void Recorder::stampProfile(const std::string& profile_id, bool profiled) {
  // Only the first profiled message stamps the run; a later profiled one with a different profile
  // already failed accepts and started a new run.
  if (!profiled || cur_->profiled) return;
  cur_->profiled = true;
  if (!profile_id.empty()) {
    cur_->run->ProfileID = profile_id;
    markDirty(cur_->run);
  }
  std::string depth = depthFor(profile_id);
  if (depth != cur_->depth) {
    cur_->depth = depth;
    cur_->run->Caps = capsFor(depth);
    markDirty(cur_->run);
  }
}

void Recorder::switchTo(int64_t pid, const std::string& name, const std::string& title,
                        const std::string& profile_id, bool profiled, Time t) {
  // The order matters: the gap is closed, the current run is parked at t, and expired parked
  // sessions are dropped before the lookup.
  closeGap();
  parkCurrent(t);
  sweepParked(t);
  auto it = parked_.find(pid);
  // A parked session resumes only under the same pid and name and with a compatible profile; the
  // resumed run loses its end time.
  if (it != parked_.end() && it->second.run->Proc == name &&
      it->second.accepts(profile_id, profiled, depthFor(profile_id))) {
    cur_ = std::move(it->second);
    parked_.erase(it);
    cur_->run->EndedAt.reset();
    curPID_ = pid;
    // Cleared so that closeRun falls back to the current time when no second arrives after the
    // resume.
    lastBucketTS_ = Time();
    retitle(title);
    stampProfile(profile_id, profiled);
    markDirty(cur_->run);
    return;
  }
  start(pid, name, title, profile_id, profiled, t);
}

void Recorder::start(int64_t pid, const std::string& name, const std::string& title,
                     const std::string& profile_id, bool profiled, Time t) {
  auto run = std::make_shared<gs::Run>();
  run->ID = newID();
  run->Proc = name;
  run->Title = title;
  run->ProfileID = profile_id;
  run->StartedAt = t;
  run->LastSeenAt = t;
  run->Source = source_;
  std::string depth = depthFor(profile_id);
  run->Caps = capsFor(depth);
  cur_ = session{run, profiled, depth};
  curPID_ = pid;
  lastBucketTS_ = Time();
  markDirty(run);
}

void Recorder::parkCurrent(Time t) {
  if (!cur_) return;
  // Copied before closeRun resets cur_; the copy shares the run, so the end time set there is also
  // seen by the parked session.
  session s = *cur_;
  int64_t pid = curPID_;
  closeRun();
  // A session without a positive pid is closed but cannot be parked or resumed.
  if (pid < 1) return;
  parked_[pid] = std::move(s);
  sweepParked(t);
}

void Recorder::closeRun() {
  // A run ends at its last second's timestamp, or at the current time when it had none since it
  // started or resumed.
  cur_->run->EndedAt = lastBucketTS_.IsZero() ? now() : lastBucketTS_;
  markDirty(cur_->run);
  cur_.reset();
  curPID_ = 0;
  lastBucketTS_ = Time();
}

void Recorder::sweepParked(Time t) {
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (t.Sub(it->second.run->LastSeenAt) > kParkedFor) {
      // A gap whose run is dropped is closed, so it is not extended any further.
      if (openGap_ && openGap_->RunID == it->second.run->ID) closeGap();
      it = parked_.erase(it);
    } else {
      ++it;
    }
  }
}

void Recorder::endRun() {
  base::MutexLock l(mu_);
  parkCurrent(now());
}

Recorder::session* Recorder::sessionFor(int64_t pid, std::string_view proc) {
  // The pointer stays valid only until cur_ or parked_ changes.
  if (sameProcess(pid, proc)) return &*cur_;
  auto it = parked_.find(pid);
  if (it != parked_.end() && it->second.run->Proc == proc) return &it->second;
  return nullptr;
}

void Recorder::retitle(const std::string& title) {
  if (title.empty() || title == cur_->run->Title) return;
  cur_->run->Title = title;
  markDirty(cur_->run);
}

void Recorder::markDirty(const std::shared_ptr<gs::Run>& run) {
  // Each run is queued once until Drain; later changes go to the same shared object, so they need
  // no new entry.
  if (dirtySet_.insert(run->ID).second) dirty_.push_back(run);
}

void Recorder::closeGap() {
  openGap_.reset();
  gapLastTS_ = Time();
}

void Recorder::countDrop(int64_t& counter, const char* what) {
  ++counter;
  // Logs at the 1st drop and then at every 600th.
  if (counter == 1 || counter % 600 == 0) {
    log(fmt::format("gamesense: dropped {} buffered {}; the upload path is not keeping up", counter,
                    what));
  }
}

void Recorder::markGapDirty(const std::shared_ptr<gs::Gap>& gap) {
  if (gapSet_.count(gap->ID)) return;
  // When the queue is full the oldest gap is evicted to make room.
  if (gaps_.size() >= kMaxWaiting) {
    gapSet_.erase(gaps_.front()->ID);
    gaps_.pop_front();
    countDrop(gapsDropped_, "interruption(s)");
  }
  gapSet_.insert(gap->ID);
  gaps_.push_back(gap);
}

void Recorder::push(gs::Bucket b) {
  if (buckets_.size() >= kMaxWaiting) {
    buckets_.pop_front();
    countDrop(dropped_, "second(s)");
  }
  buckets_.push_back(std::move(b));
}

void Recorder::pushHost(gs::HostSecond h) {
  if (hosts_.size() >= kMaxWaiting) {
    hosts_.pop_front();
    countDrop(hostsDropped_, "machine second(s)");
  }
  hosts_.push_back(std::move(h));
}

void Recorder::sec(const gs::Sec& s) {
  base::MutexLock l(mu_);
  const Time t = msgTime(s.TS);
  closeGap();
  // A second without a process name is never given a run of its own nor credited to another
  // process's run.
  if (s.Proc.empty() && !(cur_ && s.PID == curPID_)) {
    log("gamesense: discarding a second whose process could not be named");
    return;
  }
  if (sameProcess(s.PID, s.Proc)) {
    // A name match under a new pid takes that pid over.
    if (s.PID != curPID_) curPID_ = s.PID;
  } else {
    // A session started by a second has no title or profile and is unprofiled.
    switchTo(s.PID, s.Proc, "", "", false, t);
  }
  cur_->run->LastSeenAt = t;
  lastBucketTS_ = t;
  markDirty(cur_->run);
  push(gs::Bucket{cur_->run->ID, t, s.Sample});
}

void Recorder::gapSec(const gs::GapSec& g) {
  base::MutexLock l(mu_);
  const Time t = msgTime(g.TS);
  // Expired parked sessions are dropped before the lookup so they cannot take the second.
  sweepParked(t);
  session* s = sessionFor(g.PID, g.Proc);
  if (s == nullptr) {
    ++gapOrphans_;
    if (gapOrphans_ == 1 || gapOrphans_ % 600 == 0) {
      log(fmt::format(
          "gamesense: discarded {} frameless second(s) belonging to no recorded session",
          gapOrphans_));
    }
    closeGap();
    return;
  }
  // For example, with a last second at 10 s, one at 13 s (3 s later) extends the gap, while one at
  // 16 s, or at the same time or earlier, starts a new gap.
  if (openGap_ && openGap_->RunID == s->run->ID && openGap_->Reason == g.Reason) {
    base::time::Duration d = t.Sub(gapLastTS_);
    if (d > base::time::Duration() && d <= kGapJoin) {
      openGap_->EndedAt = t;
      gapLastTS_ = t;
      markGapDirty(openGap_);
      return;
    }
  }
  auto gap = std::make_shared<gs::Gap>();
  gap->ID = newID();
  gap->RunID = s->run->ID;
  gap->Reason = g.Reason;
  // A new gap covers the one second that ends at its timestamp.
  gap->StartedAt = t.Add(-base::time::Second);
  gap->EndedAt = t;
  openGap_ = gap;
  gapLastTS_ = t;
  markGapDirty(gap);
}

void Recorder::hostSec(const gs::HostSec& h) {
  base::MutexLock l(mu_);
  // Empty machine samples are not queued.
  if (h.HostSample.Empty()) return;
  pushHost(gs::HostSecond{msgTime(h.TS), h.HostSample});
}

Records Recorder::Drain() {
  base::MutexLock l(mu_);
  Records r;
  // Runs are copied, so changes made to live runs after the drain do not alter the records handed
  // out.
  for (const auto& run : dirty_) r.Runs.push_back(*run);
  dirty_.clear();
  dirtySet_.clear();
  for (const auto& gap : gaps_) r.Gaps.push_back(*gap);
  gaps_.clear();
  gapSet_.clear();
  r.Buckets.assign(std::make_move_iterator(buckets_.begin()), std::make_move_iterator(buckets_.end()));
  buckets_.clear();
  r.HostSeconds.assign(std::make_move_iterator(hosts_.begin()), std::make_move_iterator(hosts_.end()));
  hosts_.clear();
  return r;
}

namespace {

// Puts back before what arrived since; keeps the newest kMaxWaiting. Returns how many went.
template <class T>
int64_t requeueList(std::deque<T>& live, std::vector<T>&& back) {
  if (back.empty()) return 0;
  // The returned items go in front of newer arrivals in their own order, and the excess is trimmed
  // from the oldest end: 3 live items plus 2 returned under a limit of 4 drops the first returned
  // item.
  live.insert(live.begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
  int64_t excess = 0;
  while (live.size() > kMaxWaiting) {
    live.pop_front();
    ++excess;
  }
  return excess;
}

}  // namespace

void Recorder::Requeue(Records r) {
  base::MutexLock l(mu_);
  if (int64_t n = requeueList(buckets_, std::move(r.Buckets)); n > 0) {
    dropped_ += n;
    log(fmt::format("gamesense: dropped {} requeued second(s) that no longer fit", n));
  }
  if (int64_t n = requeueList(hosts_, std::move(r.HostSeconds)); n > 0) {
    hostsDropped_ += n;
    log(fmt::format("gamesense: dropped {} requeued machine second(s) that no longer fit", n));
  }
  for (gs::Run& run : r.Runs) {
    // A run still followed (current or parked) goes back as its live record, so a change made
    // after the drain is not hidden behind the older copy.
    std::shared_ptr<gs::Run> live;
    if (cur_ && cur_->run->ID == run.ID) live = cur_->run;
    for (const auto& [pid, s] : parked_) {
      if (!live && s.run->ID == run.ID) live = s.run;
    }
    markDirty(live ? live : std::make_shared<gs::Run>(std::move(run)));
  }
  for (gs::Gap& gap : r.Gaps) {
    // The open gap goes back as its live object, so an extension after the drain stays in the
    // queued record.
    bool open = openGap_ && openGap_->ID == gap.ID;
    markGapDirty(open ? openGap_ : std::make_shared<gs::Gap>(std::move(gap)));
  }
}

}  // namespace quorvin::agent::gamesense
