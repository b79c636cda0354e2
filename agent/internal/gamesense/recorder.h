// The game-run recorder: turns the sensor's lines into runs, frame buckets, gaps and machine
// seconds, and keeps them in memory, bounded, until the drain task takes them (Drain) or gives
// them back after a failed outbox append (Requeue). Runs and gaps go out once per drain however
// often they changed. One mutex guards everything; every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "protocol/gamesense/records.h"
#include "protocol/gamesense/sensor.h"

namespace quorvin::agent::gamesense {

namespace gs = protocol::gamesense;
using base::time::Time;

// Waiting frame buckets, gaps and machine seconds each stop at this many; the oldest goes first.
inline constexpr size_t kMaxWaiting = 600;

// What one drain hands over, in this order.
struct Records {
  std::vector<gs::Run> Runs;
  std::vector<gs::Bucket> Buckets;
  std::vector<gs::Gap> Gaps;
  std::vector<gs::HostSecond> HostSeconds;
  bool Empty() const { return Runs.empty() && Buckets.empty() && Gaps.empty() && HostSeconds.empty(); }
};

class Recorder {
 public:
  // now empty: the system clock. new_id empty: random lower-case UUIDs. logf empty: the process log.
  explicit Recorder(base::time::Clock now = {}, std::function<std::string()> new_id = {},
                    std::function<void(std::string_view)> logf = {});

  // Sensor lines, one at a time.
  void hello(const gs::Hello& h);
  void status(const gs::Status& s);
  void sec(const gs::Sec& s);
  void gapSec(const gs::GapSec& g);  // reason non-empty
  void hostSec(const gs::HostSec& h);

  // On every accepted sensor configuration.
  void setProfileTiers(const gs::Config& cfg);
  // After every sensor run.
  void endRun();

  Records Drain();
  // Takes back what a drain gave when its outbox append failed.
  void Requeue(Records r);

 private:
  struct session {
    std::shared_ptr<gs::Run> run;
    bool profiled = false;
    std::string depth;  // "diag" or "base"
    bool accepts(std::string_view profile_id, bool profiled_flag, const std::string& depth_for) const;
  };

  Time now() const;
  Time msgTime(const Time& ts) const;
  void log(const std::string& line);
  std::string newID();
  bool sameProcess(int64_t pid, std::string_view proc) const REQUIRES(mu_);
  std::string depthFor(std::string_view profile_id) const REQUIRES(mu_);
  std::vector<std::string> capsFor(std::string_view depth) const REQUIRES(mu_);

  void track(int64_t pid, const std::string& name, const std::string& title,
             const std::string& profile_id, bool profiled) REQUIRES(mu_);
  void stampProfile(const std::string& profile_id, bool profiled) REQUIRES(mu_);
  void switchTo(int64_t pid, const std::string& name, const std::string& title,
                const std::string& profile_id, bool profiled, Time t) REQUIRES(mu_);
  void start(int64_t pid, const std::string& name, const std::string& title,
             const std::string& profile_id, bool profiled, Time t) REQUIRES(mu_);
  void parkCurrent(Time t) REQUIRES(mu_);
  void sweepParked(Time t) REQUIRES(mu_);
  void closeRun() REQUIRES(mu_);
  session* sessionFor(int64_t pid, std::string_view proc) REQUIRES(mu_);
  void retitle(const std::string& title) REQUIRES(mu_);
  void markDirty(const std::shared_ptr<gs::Run>& run) REQUIRES(mu_);
  void closeGap() REQUIRES(mu_);
  void markGapDirty(const std::shared_ptr<gs::Gap>& gap) REQUIRES(mu_);
  void push(gs::Bucket b) REQUIRES(mu_);
  void pushHost(gs::HostSecond h) REQUIRES(mu_);
  // Counts one drop; logs at the first and every 600th.
  void countDrop(int64_t& counter, const char* what) REQUIRES(mu_);

  const base::time::Clock now_;
  const std::function<std::string()> new_id_;
  const std::function<void(std::string_view)> logf_;

  mutable base::Mutex mu_;
  std::string source_ GUARDED_BY(mu_);
  std::vector<std::string> caps_ GUARDED_BY(mu_);
  std::map<std::string, std::string> tiers_ GUARDED_BY(mu_);
  std::optional<session> cur_ GUARDED_BY(mu_);
  int64_t curPID_ GUARDED_BY(mu_) = 0;
  Time lastBucketTS_ GUARDED_BY(mu_);
  std::map<int64_t, session> parked_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<gs::Run>> dirty_ GUARDED_BY(mu_);
  std::set<std::string> dirtySet_ GUARDED_BY(mu_);
  std::deque<gs::Bucket> buckets_ GUARDED_BY(mu_);
  int64_t dropped_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<gs::Gap> openGap_ GUARDED_BY(mu_);
  Time gapLastTS_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<gs::Gap>> gaps_ GUARDED_BY(mu_);
  std::set<std::string> gapSet_ GUARDED_BY(mu_);
  int64_t gapOrphans_ GUARDED_BY(mu_) = 0;
  int64_t gapsDropped_ GUARDED_BY(mu_) = 0;
  std::deque<gs::HostSecond> hosts_ GUARDED_BY(mu_);
  int64_t hostsDropped_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvin::agent::gamesense
