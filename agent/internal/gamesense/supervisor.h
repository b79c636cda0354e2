// The game sensor supervisor: holds the sensor configuration the server pushed, runs one sensor
// run at a time once the first configuration has arrived, restarts it with backoff (at once after
// a new configuration), and reports a sensor that keeps failing, and its recovery, as telemetry
// events. The sensor run itself is the run callback. cfgMu_ is taken before the recorder's mutex,
// never the reverse; every public operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <string>

#include "agent/internal/gamesense/recorder.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "protocol/gamesense/sensor.h"
#include "protocol/telemetry/records.h"

namespace quorvin::agent::gamesense {

using base::Context;
using base::Error;
using base::Result;

class Supervisor {
 public:
  // One sensor run under its scope; its error becomes the failed event's detail.
  using RunFunc = std::function<Error(const Context&)>;
  // Waits d or until the scope ends (then returns its error).
  using SleepFunc = std::function<Error(const Context&, base::time::Duration)>;

  // emit may be empty: no events are produced. Without run, each run is runOnce: the sensor at
  // path started with "--run --proto 4".
  Supervisor(std::string path, std::function<void(const protocol::telemetry::Event&)> emit,
             RunFunc run = {});

  // One sensor run: sends the configuration line, feeds the output to the recorder, logs the
  // first 50 lines of error output, and stops the sensor (input closed, killed after 3 s) when
  // ctx ends. Returns why the run ended.
  Error runOnce(const Context& ctx);

  // Installs cfg (type "config", proto 4 whatever it held). An unchanged configuration does
  // nothing; a changed one stops the run in progress, and the loop starts the next one at once.
  void SetConfig(gs::Config cfg);

  // The configuration line written to the sensor: one JSON object and a line feed.
  Result<std::string> configLine() const;

  // Supervises until ctx ends; nothing runs before the first configuration.
  void Run(const Context& ctx);

  // The reason of the latest "error" status of the run in progress (the output reader's).
  void setReason(const std::string& reason);

  Recorder& recorder() { return rec_; }
  Records Drain() { return rec_.Drain(); }
  void Requeue(Records r) { rec_.Requeue(std::move(r)); }

  // For tests: the time a run must last to count as stable, the grace a stopping sensor gets,
  // and the backoff wait.
  base::time::Duration stable_for = base::time::Second * 120;
  base::time::Duration stop_grace = base::time::Second * 3;
  SleepFunc sleep;
  // Where the sensor's diagnostics go; empty: the process log.
  std::function<void(std::string_view)> diag_log;

 private:
  bool waitForConfig(const Context& ctx);
  void beginRun(std::function<void()> cancel);
  bool finishRun();
  std::string takeReason();
  void event(const std::string& type, const std::string& severity, const std::string& message,
             std::map<std::string, std::string> attrs);

  const std::string path_;
  const std::function<void(const protocol::telemetry::Event&)> emit_;
  const RunFunc run_;
  Recorder rec_;

  mutable base::Mutex cfgMu_ ACQUIRED_BEFORE(reasonMu_);
  std::condition_variable_any configuredCv_;
  gs::Config cfg_ GUARDED_BY(cfgMu_);
  bool configured_ GUARDED_BY(cfgMu_) = false;
  std::function<void()> restart_ GUARDED_BY(cfgMu_);
  bool reconfigured_ GUARDED_BY(cfgMu_) = false;

  base::Mutex reasonMu_;
  std::string reason_ GUARDED_BY(reasonMu_);
};

}  // namespace quorvin::agent::gamesense
