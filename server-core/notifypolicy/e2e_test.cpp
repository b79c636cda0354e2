// The whole road of one notice: failing rounds confirm a fault, the fault opens an incident, the
// incident is planned under the site's policy, and the tick hands it to the real notification
// service, which posts it to a webhook listening on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "server-core/eventbus/bus.h"
#include "server-core/fault/detection.h"
#include "server-core/fault/outcome.h"
#include "server-core/fault/rounds.h"
#include "server-core/fault/signals.h"
#include "server-core/fault/testing_deps.h"
#include "server-core/notification/notify.h"
#include "server-core/notification/service.h"
#include "server-core/notifypolicy/service_internal.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::notifypolicy {
namespace {

using base::time::Second;

// Rounds are stamped at kT + 60·index seconds and ticks at kT + offset, so every offset in these
// tests is a count of seconds after the first round.
const Time kT = Time::Unix(1'780'000'000);

// Accepts one connection at a time, keeps each request body and answers 200. A listener made
// down holds its port without listening, so connections to it are refused until Up.
class WebhookListener {
 public:
  enum State { kUp, kDown };
  // sin_port stays 0 from the value-initialised address, so bind takes a free loopback port and
  // getsockname reads it back. On any failure the test gets a non-fatal failure and port_ stays 0.
  explicit WebhookListener(State state = kUp) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "webhook listener: " << errno;
      return;
    }
    port_ = ntohs(addr.sin_port);
    if (state == kUp) Up();
  }
  // Starts listening with a backlog of 8 and starts the one accept thread. Call it once only: on a
  // listener made down, or through the constructor.
  void Up() {
    if (listen(fd_, 8) != 0) {
      ADD_FAILURE() << "webhook listen: " << errno;
      return;
    }
    thread_ = std::thread([this] { Loop(); });
  }
  // Shutdown must come before join. Loop leaves only when accept fails, so joining first would
  // block forever.
  ~WebhookListener() {
    shutdown(fd_, SHUT_RDWR);  // wakes accept
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  // Returns a copy taken under the lock, because the accept thread appends to bodies_ at the same
  // time.
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> l(mu_);
    return bodies_;
  }

 private:
  // Reads until the headers and the declared body are in. Example: "\r\n\r\n" found at offset 120
  // with Content-Length 300 gives want = 120 + 4 + 300 = 424, and reading stops at 424 bytes.
  void Loop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t want = std::string::npos;
      while (want == std::string::npos || in.size() < want) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t head = in.find("\r\n\r\n");
        if (want == std::string::npos && head != std::string::npos) {
          size_t cl = in.find("Content-Length: ");
          if (cl == std::string::npos) cl = in.find("content-length: ");
          // 16 is the length of "Content-Length: ". Only the two spellings searched for are
          // recognised; without either, want is head + 4 and the body is empty.
          want = head + 4 + (cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10));
        }
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        // A connection that closed before its headers ended leaves want at npos and is recorded as
        // an empty body.
        bodies_.push_back(want == std::string::npos ? "" : in.substr(in.find("\r\n\r\n") + 4));
      }
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// The assembly's adapter from the notification service's dispatcher to the Notifier role.
struct DispatchNotifier final : Notifier {
  // Its service is set in SetUp before any tick can call Notify. A dispatcher error is passed on
  // unchanged, and per-channel outcomes are copied field by field.
  notification::Dispatcher dispatcher;
  Result<std::vector<ChannelOutcome>> Notify(const Context& ctx,
                                             const std::vector<std::string>& ids,
                                             const notifytext::Payload& p) override {
    auto got = dispatcher.Notify(ctx, ids, p);
    if (!got) return got.error();
    std::vector<ChannelOutcome> out;
    for (auto& o : *got) out.push_back(ChannelOutcome{o.ChannelID, o.Err});
    return out;
  }
};

class EndToEndTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    // The names seeded here are what the notice must carry: group "Office", agent display name
    // "Desk", task "Router" at 10.0.0.1.
    Exec("INSERT INTO sites (id, name) VALUES ('s1', 'Home')");
    Exec("INSERT INTO monitor_groups (id, site_id, name) VALUES ('g', 's1', 'Office')");
    Exec("INSERT INTO agents (id, site_id, public_key, token_hash, hostname, display_name) "
         "VALUES ('a1', 's1', x'00', 'h', 'host1', 'Desk')");
    Exec("INSERT INTO probe_tasks (id, site_id, group_id, kind, target, name) VALUES "
         "('t1', 's1', 'g', 'icmp', '10.0.0.1', 'Router')");

    channels_ = notification::New(db_.get(), false, nullptr);
    auto [channel, err] = channels_->Create(ctx_, "Hook", "webhook", {{"url", hook_.URL()}}, true);
    ASSERT_FALSE(err) << err.text();
    // Wires the dispatcher to the channel service the webhook channel was just created in.
    notifier_.dispatcher.service = channels_.get();

    // Fault detection and planning read one clock, now_. Packet and TickAt move it, so they set
    // the time of planning and of sending alike.
    auto clock = [this] { return now_; };
    policies_ = std::make_unique<Service>(
        Deps{.db = db_.get(), .settings = nullptr, .notifier = &notifier_, .clock = clock});
    ASSERT_FALSE(policies_->EnsureBuiltins(ctx_, "s1"));
    // Without an attached channel, admit finds an empty channel list and plans no opening at all.
    ASSERT_FALSE(policies_->AttachChannelToBuiltins(ctx_, "s1", channel));
    fault::Deps deps = roles_.Make(*db_, policies_.get());
    deps.clock = clock;
    faults_ = std::make_unique<fault::Service>(std::move(deps));
  }

  // One packet of rounds of t1 ('F' fails), committed as ingest commits it.
  void Packet(const std::string& rounds, int64_t first) {
    // Any character other than 'F' is a passing round. A failing round has value 100 against
    // threshold 100 with "gte", so it crosses the threshold.
    std::vector<fault::Round> rs;
    for (char c : rounds) {
      fault::Round r;
      r.TargetID = "t1";
      r.Kind = "icmp";
      r.GroupID = "g";
      // first is the round's index. Packet("SS", 20) stamps kT+1200 and kT+1260.
      r.TS = kT.UnixSec() + 60 * first++;
      r.Class = c == 'F' ? fault::ClassFail : fault::ClassOK;
      r.MetricKind = "probe.icmp.loss_pct";
      r.Comparator = "gte";
      r.Value = c == 'F' ? 100 : 0;
      r.Threshold = 100;
      r.Layer = "wan";
      r.Det = fault::DefaultDetection();
      r.Meta.Edit().ID = "t1";
      r.Meta.Edit().Kind = "icmp";
      r.Meta.Edit().Name = "Router";
      r.Meta.Edit().Addr = "10.0.0.1";
      r.Meta.Edit().MaxRoundGap = Second * 300;
      rs.push_back(r);
    }
    // The clock moves to the last round, so plans are dated then. "FFF" from 0 sets now_ to
    // kT+120.
    now_ = Time::Unix(rs.back().TS);
    // The rounds go through one transaction, and the plans are written inside it. Nothing is
    // planned until Commit.
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    auto out = faults_->EvaluateAgentTx(ctx_, *tx, "a1", "s1", rs);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_FALSE(tx->Commit());
  }
  void TickAt(int64_t offset) {
    now_ = kT.Add(Second * offset);
    ASSERT_FALSE(policies_->Tick(ctx_));
  }
  // A missing request records a failure and returns an empty payload, so the checks that follow
  // fail instead of reading past the end.
  notifytext::Payload Sent(size_t i) {
    auto bodies = hook_.Bodies();
    notifytext::Payload p;
    if (i >= bodies.size()) {
      ADD_FAILURE() << "no request " << i;
      return p;
    }
    EXPECT_FALSE(base::json::Unmarshal(bodies[i], p)) << bodies[i];
    return p;
  }

  Time now_ = kT;
  // Declared before the services, so the URL exists when the channel is created, and the listener
  // is destroyed after everything that could post to it.
  WebhookListener hook_;
  std::unique_ptr<notification::Service> channels_;
  DispatchNotifier notifier_;
  std::unique_ptr<Service> policies_;
  fault::testdeps::Roles roles_;
  std::unique_ptr<fault::Service> faults_;
};

TEST_F(EndToEndTest, FailureThenRecoveryEachNotifiedOnce) {
  Packet("FFF", 0);
  std::string incident = QueryText("SELECT id FROM incidents").value_or("");
  ASSERT_FALSE(incident.empty());
  // The incident was confirmed at kT+120. A tick at that moment finds the opening not yet due.
  TickAt(120);  // the opening waits for the policy's delay
  EXPECT_TRUE(hook_.Bodies().empty());

  TickAt(1000);
  ASSERT_EQ(hook_.Bodies().size(), 1u);
  notifytext::Payload open = Sent(0);
  EXPECT_EQ(open.Event, "incident.opened");
  EXPECT_EQ(open.IncidentID, incident);
  EXPECT_EQ(open.SiteID, "s1");
  EXPECT_EQ(open.State, "open");
  EXPECT_EQ(open.GroupName, "Office");
  ASSERT_EQ(open.Details.size(), 1u);
  EXPECT_EQ(open.Details[0].TargetName, "Router");
  EXPECT_EQ(open.Details[0].AgentHost, "Desk");
  EXPECT_EQ(open.Scope, "single");
  // The notice carries the tick's time, kT+1000, not the confirmation time, because payloads are
  // built when sent.
  EXPECT_EQ(open.At, kT.Add(Second * 1000));

  // The same packet again (a replay) plans and sends nothing more.
  Packet("FFF", 0);
  TickAt(1100);
  EXPECT_EQ(hook_.Bodies().size(), 1u);

  // These rounds fall at kT+1200 and kT+1260. Resolution cancels anything pending and plans the
  // recovery for the channel whose opening was sent.
  Packet("SS", 20);
  EXPECT_EQ(QueryText("SELECT state FROM incidents"), "resolved");
  TickAt(1300);
  ASSERT_EQ(hook_.Bodies().size(), 2u);
  notifytext::Payload rec = Sent(1);
  EXPECT_EQ(rec.Event, "incident.resolved");
  EXPECT_EQ(rec.State, "resolved");
  // A resolution notice lists recovered targets instead of firing details.
  EXPECT_TRUE(rec.Details.empty());
  ASSERT_EQ(rec.RecoveredTargets.size(), 1u);
  EXPECT_EQ(rec.RecoveredTargets[0].Name, "Router");
  EXPECT_EQ(rec.RecoveredTargets[0].Addr, "10.0.0.1");
  // Two sent rows: the opening and the recovery.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM notification_deliveries WHERE status = 'sent'"), 2);

  // No pending row is left, so a later tick posts nothing.
  TickAt(2000);
  EXPECT_EQ(hook_.Bodies().size(), 2u);
}

TEST_F(EndToEndTest, ChannelDownAtTheOpeningStillHearsOfTheRecovery) {
  // Bound but not listening, so the opening posted to it is refused while the first channel still
  // receives it.
  WebhookListener down(WebhookListener::kDown);
  auto [channel, err] = channels_->Create(ctx_, "Down", "webhook", {{"url", down.URL()}}, true);
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(policies_->AttachChannelToBuiltins(ctx_, "s1", channel));

  Packet("FFF", 0);
  std::string incident = QueryText("SELECT id FROM incidents").value_or("");
  ASSERT_FALSE(incident.empty());
  TickAt(1000);
  ASSERT_EQ(hook_.Bodies().size(), 1u);
  EXPECT_EQ(Sent(0).Event, "incident.opened");
  // The refused delivery is recorded as such.
  EXPECT_EQ(QueryText("SELECT status FROM notification_deliveries WHERE channel_id = ? AND "
                      "event_kind = 'incident.opened'",
                      {channel}),
            "failed");

  // ResolveTx plans recoveries for failed openings as well as sent ones, so this channel gets the
  // recovery once it is listening.
  down.Up();
  Packet("SS", 20);
  EXPECT_EQ(QueryText("SELECT state FROM incidents"), "resolved");
  TickAt(1300);
  ASSERT_EQ(hook_.Bodies().size(), 2u);
  EXPECT_EQ(Sent(1).Event, "incident.resolved");
  // Only the recovery reached this listener; the refused opening is never sent again.
  ASSERT_EQ(down.Bodies().size(), 1u);
  notifytext::Payload rec;
  ASSERT_FALSE(base::json::Unmarshal(down.Bodies()[0], rec)) << down.Bodies()[0];
  EXPECT_EQ(rec.Event, "incident.resolved");
  EXPECT_EQ(rec.IncidentID, incident);
  ASSERT_EQ(rec.RecoveredTargets.size(), 1u);
  EXPECT_EQ(rec.RecoveredTargets[0].Name, "Router");
  EXPECT_EQ(QueryText("SELECT status FROM notification_deliveries WHERE channel_id = ? AND "
                      "event_kind = 'incident.resolved'",
                      {channel}),
            "sent");
}

}  // namespace
}  // namespace quorvin::servercore::notifypolicy
