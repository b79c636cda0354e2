#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/internal/gamesense/output.h"
#include "agent/internal/gamesense/process.h"
#include "agent/internal/gamesense/supervisor.h"
#include "base/log/log.h"

namespace quorvin::agent::gamesense {

namespace {

constexpr int kDiagnosticLines = 50;
constexpr size_t kProbeReadLimit = kMaxLine + 1;
constexpr base::time::Duration kProbeTimeout = base::time::Second * 30;

void logLine(const std::function<void(std::string_view)>& logf, const std::string& line) {
  if (logf) {
    logf(line);
  } else {
    base::log::Print(line);
  }
}

// A sensor that exits before reading its input has closed the pipe: the write fails with EPIPE,
// and the SIGPIPE it raises would end the whole process. That signal is held back on this thread
// and consumed here.
Error writeAll(int fd, std::string_view data) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  Error err;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      if (e == EPIPE) {
        const timespec now{};
        while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
        }
      }
      err = base::errors::New(std::strerror(e));
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

// A signal raised once, awaited with a bound.
class Done {
 public:
  void Raise() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool WaitFor(base::time::Duration d) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::nanoseconds(d.count()), [&] { return done_; });
  }
  // Waits for the signal or the end of ctx; true for the signal.
  bool WaitOr(const Context& ctx) {
    std::unique_lock l(mu_);
    return !ctx.Wait(l, cv_, [&] { return done_; }) || done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
};

}  // namespace

void logDiagnostics(LineReader& lines, const std::function<void(std::string_view)>& logf) {
  std::string line;
  int n = 0;
  while (lines.Next(line)) {
    ++n;
    if (n <= kDiagnosticLines) {
      logLine(logf, "game sensor: " + line);
    } else if (n == kDiagnosticLines + 1) {
      logLine(logf, "game sensor: further diagnostics suppressed for this run");
    }
  }
}

ProbeAnswer Probe(const Context& ctx, const std::string& path, bool gpu) {
  const ProbeAnswer failed;
  base::context::CancelGuard scope = base::context::WithTimeout(ctx, kProbeTimeout);
  const Context pctx = scope.ctx;
  std::vector<std::string> args{"--probe"};
  if (gpu) args.emplace_back("--gpu");
  Result<std::unique_ptr<Child>> child = Child::Start(path, args, {.out = true});
  if (!child) return failed;
  Child& c = **child;
  // The deadline kills the sensor, which ends the read below.
  Done done;
  std::jthread watcher([&] {
    if (!done.WaitOr(pctx)) c.KillGroup();
  });
  size_t total = 0;
  LineReader lines([&](char* buf, size_t n) -> Result<size_t> {
    if (total >= kProbeReadLimit) return size_t{0};
    n = std::min(n, kProbeReadLimit - total);
    Result<size_t> r = FdReader(c.out())(buf, n);
    if (r) total += *r;
    return r;
  }, kMaxLine, 4096);
  std::string first;
  bool got = lines.Next(first);
  c.CloseOut();
  Result<int> code = c.Wait();
  done.Raise();
  watcher.join();
  if (!got || !code || *code != 0 || pctx.Done()) return failed;
  return parseProbeLine(first);
}

Error Supervisor::runOnce(const Context& ctx) {
  Result<std::unique_ptr<Child>> started =
      Child::Start(path_, {"--run", "--proto", std::to_string(kSensorProto)},
                   {.in = true, .out = true, .err = true});
  if (!started) return base::errors::Wrap(started.error(), "start sensor");
  Child& c = **started;

  Result<std::string> line = configLine();
  if (!line) {
    c.CloseIn();
    c.KillGroup();
    (void)c.Wait();
    return base::errors::Wrap(line.error(), "send sensor config");
  }
  // A sensor that ends before it has read its configuration (or while it is written) closed its
  // input: the write fails, but what it wrote and how it ended say why, so the run goes on to
  // read them as for a sensor that ends later.
  if (Error sent = writeAll(c.in(), *line)) {
    logLine(diag_log, fmt::format("game sensor: send config: {}", sent.text()));
    c.CloseIn();
  }

  std::jthread diagnostics([&] {
    LineReader lines(FdReader(c.err()), kMaxLine, 4096);
    logDiagnostics(lines, diag_log);
    // An over-long line stops the reader; what follows is read and dropped.
    char sink[4096];
    while (::read(c.err(), sink, sizeof sink) > 0) {
    }
  });
  Done done;
  const base::time::Duration grace = stop_grace;
  std::jthread watcher([&] {
    if (done.WaitOr(ctx)) {
      c.CloseIn();
      return;
    }
    c.CloseIn();  // asks the sensor to stop
    if (!done.WaitFor(grace)) c.KillGroup();
  });

  LineReader out(FdReader(c.out()));
  Error readErr = consume(out, rec_, [this](const std::string& r) { setReason(r); });
  if (readErr) {
    logLine(diag_log, fmt::format("game sensor: unreadable output ({}); restarting", readErr.text()));
    c.KillGroup();
    char sink[4096];
    while (::read(c.out(), sink, sizeof sink) > 0) {
    }
  }
  Result<int> code = c.Wait();
  done.Raise();
  watcher.join();
  diagnostics.join();

  if (Error e = ctx.Err()) return e;
  if (readErr) return base::errors::Wrap(readErr, "sensor output unreadable");
  if (!code) return code.error();
  if (*code == 0) return base::errors::New("sensor exited");
  return base::errors::New(fmt::format("sensor exited with code {}", *code));
}

}  // namespace quorvin::agent::gamesense
