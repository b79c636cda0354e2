/*
 * Keeps an in-memory status document with one entry per configured server and mirrors it to a JSON
 * file. Workers call set with a statusChange built by the status* factories below. set and refresh
 * edit the document under mu_ and then signal dirty_, a one-slot channel, so a burst of signals
 * collapses into one pending write. run waits on that signal and calls write, which serializes a
 * snapshot under the lock and replaces the file through a temporary in the same directory. When
 * run's loop ends, finish keeps the file only if some entry is terminal.
 */
#include "agent/agentrt/status.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/internal/enroll/enroll.h"
#include "agent/internal/fsutil/fsutil.h"
#include "agent/internal/session/session.h"
#include "base/log/log.h"

namespace quorvin::agent::agentrt {

namespace errors = base::errors;
using base::MutexLock;

// Entries start in the connecting state, in config order. index_ maps each server name to its
// position in doc_.servers; with duplicate names, index_ keeps the later position while both
// entries stay in the list.
statusWriter::statusWriter(std::string path, wal::Store* outbox, const Config& cfg, base::time::Clock clock)
    : path_(std::move(path)), outbox_(outbox), clock_(std::move(clock)) {
  const int64_t now = nowUnix();
  MutexLock l(mu_);
  doc_.pid = ::getpid();
  doc_.agent_version = kAgentVersion;
  doc_.started_at = now;
  doc_.updated_at = now;
  for (const ServerConfig& s : cfg.Servers) {
    index_[s.Name] = doc_.servers.size();
    doc_.servers.push_back({.name = s.Name, .url = s.URL, .state = kStateConnecting, .since = now});
  }
}

// An empty path turns the status file off, so callers get null and must check before use.
std::shared_ptr<statusWriter> newStatusWriter(const std::string& path, wal::Store* outbox, const Config& cfg) {
  if (path.empty()) return nullptr;
  return std::make_shared<statusWriter>(path, outbox, cfg);
}

void statusWriter::set(const std::string& name, const statusChange& change) {
  {
    MutexLock l(mu_);
    // Unknown names change nothing, yet dirty_ is still signalled below, so a write still follows.
    if (auto it = index_.find(name); it != index_.end()) {
      const int64_t now = nowUnix();
      serverStatus& e = doc_.servers[it->second];
      change(e, now);
      // The pending count is re-read from the outbox on every change while mu_ is held, which
      // matches the writer-then-outbox lock order.
      e.pending = outbox_ ? outbox_->Pending(name) : 0;
      doc_.updated_at = now;
    }
  }
  (void)dirty_.TrySend(true);
}

// Updates only the pending counts and updated_at, then signals a write.
void statusWriter::refresh() {
  {
    MutexLock l(mu_);
    for (serverStatus& e : doc_.servers) e.pending = outbox_ ? outbox_->Pending(e.name) : 0;
    doc_.updated_at = nowUnix();
  }
  (void)dirty_.TrySend(true);
}

void statusWriter::run(const Context& ctx) {
  for (;;) {
    // Each received signal produces one write of the current document, so changes made during a
    // write are picked up by the next one. Write errors are logged and the loop goes on.
    if (!dirty_.Receive(ctx)) break;
    if (Error e = write()) base::log::Printf("write status file {}: {}", path_, e.text());
  }
  finish();
}

namespace {

// Creates dir and each missing ancestor with mode 0755, one prefix at a time; an existing prefix
// (EEXIST) is not an error. Example: for "/a/b" it tries "/a", then "/a/b". The scan starts at
// index 1, so the root is never passed to mkdir.
Error makeParents(const std::string& dir) {
  if (dir.empty()) return Error();
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string p = dir.substr(0, i);
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return fsutil::PathError("mkdir", p, errno);
  }
  return Error();
}

}  // namespace

Error statusWriter::write() {
  std::string data;
  {
    MutexLock l(mu_);
    // Marshalling happens under the lock so the document cannot change midway; the file work below
    // runs without it.
    auto j = base::json::Marshal(doc_);
    if (!j) return j.error();
    data = std::move(*j);
  }
  data += '\n';
  const size_t slash = path_.rfind('/');
  // Example: "/status.json" gives "/", "status.json" gives ".", and "/x/status.json" gives "/x".
  const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash == 0 ? 1 : slash);
  if (Error e = makeParents(dir)) return e;
  std::string tmp = dir + "/.status-XXXXXX.tmp";
  // mkstemps fills the six X's and keeps the 4-character ".tmp" suffix. Because the temporary sits
  // in the target directory, the rename below stays within one file system and replaces the file
  // in one step.
  const int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return fsutil::PathError("open", tmp, errno);
  Error err;
  size_t off = 0;
  while (!err && off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // An interrupted write is retried, and short writes advance off until every byte is out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = fsutil::PathError("write", tmp, errno);
    else off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = fsutil::PathError("close", tmp, errno);
  // mkstemps creates the file as 0600; chmod widens it to 0644 so others can read the status.
  if (!err && ::chmod(tmp.c_str(), 0644) != 0) err = fsutil::PathError("chmod", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path_.c_str()) != 0) err = fsutil::PathError("rename", tmp, errno);
  // On any failure the temporary is removed, and an existing status file is left as it was.
  if (err) ::unlink(tmp.c_str());
  return err;
}

bool statusWriter::hasTerminal() {
  MutexLock l(mu_);
  for (const serverStatus& e : doc_.servers)
    if (e.state == kStateTerminal) return true;
  return false;
}

void statusWriter::finish() {
  // With a terminal entry, the final document is written and kept. If that write fails, or no
  // entry is terminal, the file is removed.
  if (hasTerminal()) {
    Error e = write();
    if (!e) return;
    base::log::Printf("write status file {}: {}", path_, e.text());
  }
  ::unlink(path_.c_str());
}

statusDoc statusWriter::doc() {
  MutexLock l(mu_);
  return doc_;
}

statusChange statusResuming(const std::string& agent_id) {
  return [agent_id](serverStatus& e, int64_t now) {
    e.state = kStateConnecting;
    e.since = now;
    e.agent_id = agent_id;
  };
}

statusChange statusEnrollBegin() {
  return [](serverStatus& e, int64_t now) {
    // since moves only on entering enrolling, so repeated attempts keep the time enrolment first
    // began.
    if (e.state != kStateEnrolling) e.since = now;
    e.state = kStateEnrolling;
    e.agent_id.clear();
  };
}

statusChange statusEnrollRetry(Duration delay, const Error& err) {
  return [delay, err](serverStatus& e, int64_t now) {
    // State and since stay as they were. Example: now 1010 and a 5 s delay give next_retry_at
    // 1015.
    e.next_retry_at = now + delay.WholeSeconds();
    e.last_error = statusError{enrollStatusCode(err), err.text()};
  };
}

statusChange statusEnrolled(const std::string& agent_id) {
  return [agent_id](serverStatus& e, int64_t now) {
    // Unlike statusResuming, this also clears the retry time and the last error.
    e.state = kStateConnecting;
    e.since = now;
    e.agent_id = agent_id;
    e.next_retry_at = 0;
    e.last_error.reset();
  };
}

statusChange statusConnected(const std::string& agent_id) {
  return [agent_id](serverStatus& e, int64_t now) {
    e.state = kStateConnected;
    e.since = now;
    e.agent_id = agent_id;
    e.last_connected_at = now;
    e.next_retry_at = 0;
    e.last_error.reset();
  };
}

statusChange statusWaitingRetry(Duration delay, const Error& err) {
  return [delay, err](serverStatus& e, int64_t now) {
    // last_connected_at is left alone, so it still shows the last successful connection while
    // waiting.
    e.state = kStateWaitingRetry;
    e.since = now;
    e.next_retry_at = now + delay.WholeSeconds();
    e.last_error = statusError{session::Classify(err), err.text()};
  };
}

statusChange statusTerminal(const Error& err) {
  return [err](serverStatus& e, int64_t now) {
    e.state = kStateTerminal;
    e.since = now;
    e.next_retry_at = 0;
    e.last_error = statusError{terminalStatusCode(err), err.text()};
  };
}

// Specific sentinel errors are checked first, in this order. Otherwise session::Classify decides,
// and both an empty class and "network" are reported as "stopped".
std::string terminalStatusCode(const Error& err) {
  if (errors::Is(err, ErrNoEnrollmentToken())) return "no_token";
  if (errors::Is(err, enroll::ErrRejected())) return "enroll_rejected";
  if (errors::Is(err, ErrLocalStateNotSaved())) return "local_state";
  if (errors::Is(err, session::ErrAgentSuperseded())) return "superseded";
  if (errors::Is(err, session::ErrAgentRevoked())) return "revoked";
  if (errors::Is(err, session::ErrSchemaRejected())) return "schema_mismatch";
  std::string c = session::Classify(err);
  if (!c.empty() && c != "network") return c;
  return "stopped";
}

// Unlike terminalStatusCode, superseded, revoked and schema errors are not singled out, and
// Classify's result is returned unchanged, even when empty.
std::string enrollStatusCode(const Error& err) {
  if (errors::Is(err, enroll::ErrRejected())) return "enroll_rejected";
  if (errors::Is(err, ErrNoEnrollmentToken())) return "no_token";
  if (errors::Is(err, ErrLocalStateNotSaved())) return "local_state";
  return session::Classify(err);
}

}  // namespace quorvin::agent::agentrt
