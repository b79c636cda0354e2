/*
 * Keeps the external server list in memory and in a JSON file in the data root, and serves the
 * console's local-agent operations on it. Open loads the file once. Each change builds a new copy
 * of the list under mu_, saves it sorted by name, and adopts it only when the write succeeded, so
 * a failed write leaves entries_ as it was. After a saved Add, Remove or SetPermissions, changed()
 * starts a timer thread that calls on_changed_ after the delay. Those threads sit in timers_ under
 * their own mutex, and the destructor cancels and joins them.
 */
#include "desktop/internal/extservers/extservers.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "desktop/internal/appdata/appdata.h"
#include "protocol/permission/permission.h"

namespace quorvin::desktop::extservers {

namespace ctx = base::context;
namespace errors = base::errors;
using base::Error;
using base::Result;

namespace {

struct FileRecord {
  int SchemaVersion = 0;
  std::vector<Entry> Servers;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("schema_version", &FileRecord::SchemaVersion),
                              Field("servers", &FileRecord::Servers));
  }
};

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... a) {
  base::log::Print("external servers: " + fmt::format(f, std::forward<A>(a)...));
}

// Plain http is for a server on this machine only.
Error CheckTransport(const std::string& raw) {
  auto u = base::net::ParseURL(raw);
  // A URL that does not parse is refused as user input, with the parse error's text in the
  // message.
  if (!u) return errors::Make("local agent server URL: " + u.error().text(), {api::ErrLocalAgentServerRefused(), u.error()});
  // Only plain http is examined further; any other scheme passes this check.
  if (u->scheme != "http") return Error();
  // Host names are compared without case, so "LOCALHOST" also counts as this machine.
  const std::string host = base::text::ToLower(u->Hostname());
  if (host == "localhost") return Error();
  if (auto ip = base::net::ParseAddr(host); ip && ip->IsLoopback()) return Error();
  return errors::Make("local agent server URL must use https for a server on another machine: "
                      "its enrolment and agent tokens would cross the network unencrypted",
                      {api::ErrLocalAgentServerRefused()});
}

}  // namespace

// Computed on each call. Add and SetPermissions store it whenever no list is given.
std::vector<std::string> DefaultGrant() { return protocol::permission::DefaultStandalone().Sorted(); }

Manager::Manager(std::string root, StatusFunc status, std::function<void()> on_changed, base::time::Duration delay)
    : root_(std::move(root)), status_(std::move(status)), on_changed_(std::move(on_changed)), delay_(delay),
      timers_scope_(ctx::WithCancel(ctx::Context::Background())) {}

std::unique_ptr<Manager> Manager::Open(std::string root, StatusFunc status, std::function<void()> on_changed,
                                       base::time::Duration change_delay) {
  std::unique_ptr<Manager> m(new Manager(std::move(root), std::move(status), std::move(on_changed), change_delay));
  // load() requires mu_. Nothing else can reach the Manager yet, so the lock only satisfies that
  // rule.
  base::MutexLock l(m->mu_);
  m->load();
  return m;
}

Manager::~Manager() {
  // Cancelling first cuts short every pending delay, so those callbacks are dropped.
  timers_scope_.cancel();
  std::list<std::unique_ptr<Timer>> timers;
  {
    base::MutexLock l(timers_mu_);
    // The timers are moved out under the lock and joined after it is released.
    timers.swap(timers_);
  }
  timers.clear();  // joins each
}

void Manager::load() {
  entries_.clear();
  // read_ starts true because a missing root or a missing file both mean a known, empty list.
  read_ = true;
  if (root_.empty()) return;
  auto text = appdata::ReadFile(root_ + "/" + kFile);
  if (!text) {
    read_ = false;
    Logf("read external server list: {}", text.error().text());
    return;
  }
  // A missing file yields no text: the list stays empty and counts as read.
  if (!text->has_value()) return;
  FileRecord rec;
  Error err = base::json::Unmarshal(**text, rec);
  // A parse failure or any schema version other than 1 discards the whole file.
  if (err || rec.SchemaVersion != kSchemaVersion) {
    // The file stays as it is until a change replaces it.
    read_ = false;
    Logf("external server list is unreadable (schema {}); starting with none", rec.SchemaVersion);
    return;
  }
  entries_ = std::move(rec.Servers);
}

Error Manager::save(std::vector<Entry>& list) {
  if (root_.empty()) return errors::New("extservers: no data directory to save the server list in");
  // Sorting the caller's copy gives the adopted in-memory list the same name order as the file.
  // stable_sort keeps equal names in their input order.
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  FileRecord rec{kSchemaVersion, list};
  auto text = base::json::MarshalIndent(rec, "", "  ");
  if (!text) return text.error();
  // Mode 0600 limits the file, which holds enrolment tokens, to its owner.
  if (Error err = appdata::WriteFile(root_, kFile, *text, 0600)) return err;
  // A successful write makes the list known again, even after a start that could not use the file.
  read_ = true;
  return Error();
}

// Runs the change callback after the delay, on a task of its own.
void Manager::changed() {
  if (!on_changed_) return;
  auto timer = std::make_unique<Timer>();
  Timer* t = timer.get();
  base::MutexLock l(timers_mu_);
  // Finished timers are pruned at each new change, so the list keeps only timers that may still be
  // running.
  for (auto it = timers_.begin(); it != timers_.end();) it = (*it)->done ? timers_.erase(it) : std::next(it);
  // Each change gets its own thread and delay, and changes are not merged: four quick edits give
  // four callbacks.
  t->thread = std::jthread([this, t, scope = timers_scope_.ctx] {
    // The destructor cancels this scope; on_changed_ runs only when Sleep reports false.
    if (!scope.Sleep(delay_)) on_changed_();
    // Set last, so joining a pruned timer waits at most for its thread to return.
    t->done = true;
  });
  timers_.push_back(std::move(timer));
}

std::vector<Entry> Manager::Entries() const {
  base::MutexLock l(mu_);
  return entries_;
}

bool Manager::ListRead() const {
  base::MutexLock l(mu_);
  return read_;
}

Result<api::LocalAgentServer> Manager::Add(const base::Context&, const api::LocalAgentServerSpec& spec) {
  if (Error err = CheckTransport(spec.URL)) return err;
  // A spec without permissions gets DefaultGrant(), so a new entry always has a grant.
  Entry e{spec.Name, spec.URL, spec.TLSInsecure, spec.Permissions ? *spec.Permissions : DefaultGrant(),
          spec.EnrollToken};
  {
    base::MutexLock l(mu_);
    for (const Entry& have : entries_) {
      // Names and URLs are compared as exact strings, and for each existing entry the name is
      // checked before the URL.
      if (have.Name == e.Name) return api::ErrLocalAgentServerExists();
      if (have.URL == e.URL)
        return errors::Make(fmt::format("{}: {} already points at {}", api::ErrLocalAgentServerExists().text(),
                                        base::text::Quote(have.Name), e.URL),
                            {api::ErrLocalAgentServerExists()});
    }
    // The change is made on a copy, and entries_ takes it only after save succeeds.
    std::vector<Entry> next = entries_;
    next.push_back(e);
    if (Error err = save(next)) return errors::Wrap(err, "save external server list");
    entries_ = std::move(next);
  }
  // changed() takes timers_mu_ only, and mu_ is already released here.
  changed();
  // The agent restarts to reach it: until it reports, the server is being connected to.
  return api::LocalAgentServer{e.Name, e.URL, e.TLSInsecure, *e.Permissions, false, {.State = "connecting"}};
}

Result<std::vector<api::LocalAgentServer>> Manager::List(const base::Context&) {
  // Copies the list under the lock, so status_ is called without holding it.
  const std::vector<Entry> list = Entries();
  std::vector<api::LocalAgentServer> out;
  for (const Entry& e : list) {
    // A null grant lists as empty, and a server counts as enrolled once its token has been
    // cleared.
    api::LocalAgentServer s{e.Name, e.URL, e.TLSInsecure, e.Permissions.value_or(std::vector<std::string>{}),
                            e.EnrollToken.empty(), {}};
    if (status_) {
      s.Status = status_(e.Name);
    } else {
      s.Status.State = "stopped";
    }
    out.push_back(std::move(s));
  }
  return out;
}

Error Manager::Remove(const base::Context&, const std::string& name) {
  {
    base::MutexLock l(mu_);
    std::vector<Entry> next;
    bool found = false;
    for (const Entry& e : entries_) {
      if (e.Name == name) {
        found = true;
      } else {
        next.push_back(e);
      }
    }
    // All entries with that name are dropped. With none, neither the list nor the file changes.
    if (!found) return api::ErrLocalAgentServerNotFound();
    if (Error err = save(next)) return errors::Wrap(err, "save external server list");
    entries_ = std::move(next);
  }
  changed();
  return Error();
}

Error Manager::SetPermissions(const base::Context&, const std::string& name,
                              const std::optional<std::vector<std::string>>& permissions) {
  {
    base::MutexLock l(mu_);
    std::vector<Entry> next = entries_;
    auto it = std::find_if(next.begin(), next.end(), [&](const Entry& e) { return e.Name == name; });
    if (it == next.end()) return api::ErrLocalAgentServerNotFound();
    // nullopt resets the grant to DefaultGrant(); an empty vector stores an explicitly empty
    // grant.
    it->Permissions = permissions ? *permissions : DefaultGrant();
    if (Error err = save(next)) return errors::Wrap(err, "save external server list");
    entries_ = std::move(next);
  }
  changed();
  return Error();
}

void Manager::ClearToken(const std::string& name) {
  base::MutexLock l(mu_);
  std::vector<Entry> next = entries_;
  bool cleared = false;
  for (Entry& e : next) {
    if (e.Name == name && !e.EnrollToken.empty()) {
      e.EnrollToken.clear();
      cleared = true;
    }
  }
  // With nothing to clear, no file is written and no callback is scheduled.
  if (!cleared) return;
  // A failed write is only logged and the token stays in memory, so the server still reads as not
  // enrolled.
  if (Error err = save(next)) {
    Logf("clear spent enrollment token for {}: {}", base::text::Quote(name), err.text());
    return;
  }
  entries_ = std::move(next);
}

}  // namespace quorvin::desktop::extservers
