/*
 * Tests the dispatcher against a temporary database and an HttpTestServer that receives the
 * webhook, DingTalk and Telegram requests. The Dispatch fixture stores channels through the
 * service and records each desktop notice instead of showing it. It also opens the log in the
 * database directory, so tests can read back what was logged. Each test calls Notify with chosen
 * ids and compares the outcomes, the server's requests, the desktop notices and the log text.
 */
#include "server-core/notification/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/log/log.h"
#include "base/time/time.h"
#include "server-core/notification/http_test_server.h"
#include "server-core/notification/toast/toast.h"
#include "server-core/notifytext/storm_texts.h"
#include "server-core/notifytext/titles.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::notification {

using notifytext::FaultDetail;
using notifytext::Payload;
using notifytext::RenderLines;
using notifytext::RenderScope;
using notifytext::RenderTitle;

namespace {

using testing::CannedReply;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

Payload Incident() {
  Payload p;
  p.Event = "incident.opened";
  p.IncidentID = "inc_1";
  p.SiteID = "site_1";
  p.State = "open";
  p.Severity = "critical";
  p.Scope = "single";
  p.AgentCount = 1;
  p.SuspectedLayer = "dns";
  p.URL = "https://console.example/incidents/inc_1";
  FaultDetail d;
  d.ProbeKind = "dns";
  d.MetricKind = "probe.dns.error_class";
  d.TargetName = "Resolver";
  d.Target = "192.0.2.53";
  d.Layer = "dns";
  d.Severity = "critical";
  p.Details.push_back(d);
  return p;
}

// One desktop notice as the dispatcher handed it over.
struct Shown {
  std::string title, body, url;
  bool hasDeadline = false;
  // Time left before the context's deadline, measured with base::time::SteadyNanos when the notice
  // was handed over; compared with toast::kBudget.
  int64_t budgetLeft = 0;
};

class Dispatch : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    // A fixed 32-byte key, so channel secrets are sealed on Create and opened again during
    // sending.
    box_.emplace(*store::SecretBox::FromKey(std::string(32, 'k')));
    svc_ = New(db_.get(), false, &*box_);
    ProviderHosts hosts;
    // Both chat providers send to the test server, so their requests show up in Targets().
    hosts.dingtalk = hosts.telegram = srv_.base();
    svc_->providers = ProviderRegistry(hosts);
    disp_ = Dispatcher{.service = svc_.get(),
                       .native = [this](const Context& ctx, std::string_view title, std::string_view body,
                                        std::string_view url) {
                         Shown s{std::string(title), std::string(body), std::string(url)};
                         if (auto d = ctx.Deadline()) {
                           s.hasDeadline = true;
                           s.budgetLeft = *d - base::time::SteadyNanos();
                         }
                         shown_.push_back(s);
                         // nativeErr_ starts empty, so desktop notices succeed until a test sets
                         // it.
                         return nativeErr_;
                       }};
    // Logging into the database directory lets Log() read back every line the dispatcher writes.
    ASSERT_FALSE(base::log::Open(db_.dir() + "/log"));
  }
  void TearDown() override {
    base::log::Close();
    svc_.reset();
    srv_.Stop();
  }

  // A channel under a chosen id, so tests can name it; stored through the store, secrets sealed.
  std::string Add(std::string id, std::string kind, Config cfg, bool enabled = true) {
    auto [made, err] = svc_->Create(ctx_, id, kind, cfg, false);
    EXPECT_FALSE(err) << err.text();
    // The row Create made under its own id is renamed to the chosen id and given the requested
    // enabled flag.
    Exec("UPDATE notification_channels SET id=?, enabled=? WHERE id=?", {id, enabled, made});
    return id;
  }
  std::string Log() {
    std::ifstream in(db_.dir() + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const ReceivedRequest& r : srv_.requests()) out.push_back(r.target);
    return out;
  }

  HttpTestServer srv_{[](const ReceivedRequest& r) {
    // /fail answers 500, so that webhook's failure reason is its status.
    if (r.target.starts_with("/fail")) return CannedReply{.status = 500, .body = "down"};
    // A chat service whose answer passes its own check but whose status refuses the message.
    if (r.target.starts_with("/botREFUSED")) return CannedReply{.status = 502, .body = R"({"ok":true})"};
    // Every other path, including the DingTalk send path, gets 200 with errcode 0.
    return CannedReply{.body = R"({"errcode":0})"};
  }};
  std::optional<store::SecretBox> box_;
  std::unique_ptr<Service> svc_;
  Dispatcher disp_;
  std::vector<Shown> shown_;
  Error nativeErr_;
};

TEST_F(Dispatch, NoIdsReadsNothing) {
  // With the database closed any query fails and is logged: an empty list must not get there.
  ASSERT_FALSE(db_->Close());
  auto none = disp_.Notify(ctx_, {}, Incident());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_THAT(Log(), IsEmpty());

  // A non-empty list reaches the closed database, so the query fails, Notify returns the error and
  // logs it, and nothing is sent.
  auto one = disp_.Notify(ctx_, {"chan_x"}, Incident());
  ASSERT_FALSE(one);
  EXPECT_THAT(Log(), HasSubstr("notify: list channels: "));
  EXPECT_THAT(srv_.requests(), IsEmpty());
}

TEST_F(Dispatch, ServesEveryEnabledChannelAndReportsEach) {
  // A closed port: the mail exchange is refused at once.
  int closedPort = 0;
  {
    HttpTestServer gone([](const ReceivedRequest&) { return CannedReply{}; });
    // The server is destroyed at the end of this block, so nothing listens on its port any more.
    closedPort = gone.port();
  }
  // Failing channels sort first, so they come before the others in the store's natural order;
  // the assertions below hold in any order.
  const std::vector<std::string> ids = {
      Add("a-hook-fail", "webhook", {{"url", srv_.base() + "/fail"}}),
      Add("b-hook-garbled", "webhook", {{"url", srv_.base() + "/garbled"}}),
      Add("c-mail", "email", {{"host", "127.0.0.1"}, {"port", std::to_string(closedPort)},
                              {"from", "q@example.com"}, {"to", "me@example.com"}}),
      Add("c-mail-bare", "email", {{"host", "127.0.0.1"}, {"to", "me@example.com"}}),
      Add("c-tele", "telegram", {{"bot_token", "REFUSED"}, {"chat_id", "42"}}),
      Add("d-desk", "system", {{"lang", "en"}}),
      Add("e-ding", "dingtalk", {{"access_token", "TOKEN1"}, {"lang", "en"}}),
      Add("f-hook-ok", "webhook", {{"url", srv_.base() + "/ok"}}),
      Add("g-hook-off", "webhook", {{"url", srv_.base() + "/off"}}, false),
      Add("h-pager", "pager", {{"url", srv_.base() + "/pager"}}),
      "i-deleted",
  };
  // A configuration that is no object is served as an empty one: the webhook lacks its URL.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE notification_channels SET config='[1,2' WHERE id='b-hook-garbled'"));

  auto got = disp_.Notify(ctx_, ids, Incident());
  ASSERT_TRUE(got) << got.error().text();
  std::map<std::string, ChannelOutcome> byID;
  for (const ChannelOutcome& o : *got) byID[o.ChannelID] = o;

  struct Want {
    std::string id, type;
    bool sent;
    std::string reason;
  };
  // c-mail has no expected reason, so only its failure is checked and not the refusal's wording.
  // c-mail-bare has a host, so the first empty key mailOutcome finds is from.
  const Want want[] = {
      {"a-hook-fail", "webhook", false, "status 500"},
      {"b-hook-garbled", "webhook", false, "webhook url is empty"},
      {"c-mail", "email", false, ""},
      {"c-mail-bare", "email", false, "email from is empty"},
      {"c-tele", "telegram", false, "status 502"},
      {"d-desk", "system", true, ""},
      {"e-ding", "dingtalk", true, ""},
      {"f-hook-ok", "webhook", true, ""},
  };
  // Eight outcomes: the eleven ids minus the disabled webhook, the unknown pager kind and
  // i-deleted, which was never stored.
  ASSERT_EQ(got->size(), std::size(want));
  for (const Want& w : want) {
    ASSERT_TRUE(byID.contains(w.id)) << w.id;
    const ChannelOutcome& o = byID[w.id];
    EXPECT_EQ(o.Type, w.type) << w.id;
    EXPECT_EQ(o.Sent(), w.sent) << w.id << ": " << o.Err.text();
    if (!w.reason.empty()) {
      EXPECT_THAT(o.Err.text(), HasSubstr(w.reason)) << w.id;
    }
  }

  // Disabled, unknown and deleted channels get nothing; the chat token was opened for sending.
  EXPECT_THAT(Targets(), ::testing::UnorderedElementsAre("/fail", ::testing::StartsWith("/robot/send?access_token=TOKEN1"),
                                                         ::testing::StartsWith("/botREFUSED/"),
                                                         "/ok"));
  ASSERT_EQ(shown_.size(), 1u);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("notify webhook " + srv_.base() + ": status 500"));
  EXPECT_THAT(log, HasSubstr("notify webhook : webhook url is empty"));
  EXPECT_THAT(log, HasSubstr("notify email: "));
  EXPECT_THAT(log, HasSubstr("notify telegram: status 502 (body "));
  // find equal to rfind means exactly one "notify email: " line, which comes from c-mail;
  // c-mail-bare stops at the empty-key check before anything is logged.
  EXPECT_EQ(log.find("notify email: "), log.rfind("notify email: ")) << "the unconfigured account logs nothing";
  for (const char* quiet : {"/off", "pager", "i-deleted", "notify system", "notify dingtalk", "/ok"})
    EXPECT_THAT(log, Not(HasSubstr(quiet))) << quiet;
}

TEST_F(Dispatch, DesktopNoticeTextBudgetAndFailure) {
  svc_->nativeDeepLinks = true;
  // The empty config has no lang, so the texts render for "", which normLang treats as zh.
  Add("desk-zh", "system", {});
  Payload p = Incident();
  auto got = disp_.Notify(ctx_, {"desk-zh"}, p);
  ASSERT_TRUE(got);
  ASSERT_EQ(shown_.size(), 1u);
  const Shown& s = shown_[0];
  EXPECT_EQ(s.title, RenderTitle("", p));
  EXPECT_EQ(s.body, RenderScope("", p) + "\n" + RenderLines("", p).front());
  // Deep links are on and the payload has no StormID, so the incident link is chosen.
  EXPECT_EQ(s.url, "quorvin://incident/inc_1");
  EXPECT_TRUE(s.hasDeadline);
  // The notice received a deadline that had not yet passed and was no later than the dispatcher's
  // budget.
  EXPECT_GT(s.budgetLeft, 0);
  EXPECT_LE(s.budgetLeft, toast::kBudget.count());

  // Without lines the body is the scope alone; a failure is logged and reported.
  p.Details.clear();
  nativeErr_ = base::errors::New("notifications unavailable");
  got = disp_.Notify(ctx_, {"desk-zh"}, p);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Err.text(), "notifications unavailable");
  // With Details cleared, the test expects RenderLines to yield no line, so no newline and second
  // line are added.
  EXPECT_EQ(shown_.back().body, RenderScope("", p));
  EXPECT_THAT(Log(), HasSubstr("notify system: notifications unavailable"));
}

TEST(NativeClickURL, DeepLinksPreferTheStormAndEscapeTheID) {
  struct Case {
    bool deep;
    std::string storm, incident, url, want;
  };
  // A storm id wins over an incident id. "inc/a b" is escaped as one path segment to inc%2Fa%20b.
  // Without deep links the console URL is returned even when ids exist.
  const Case cases[] = {
      {true, "stm_1", "inc_1", "https://c/x", "quorvin://storm/stm_1"},
      {true, "", "inc/a b", "https://c/x", "quorvin://incident/inc%2Fa%20b"},
      {true, "s?1;2", "", "", "quorvin://storm/s%3F1%3B2"},
      {true, "", "", "https://c/x", "https://c/x"},
      {true, "", "", "", ""},
      {false, "stm_1", "inc_1", "https://c/x", "https://c/x"},
      {false, "stm_1", "inc_1", "", ""},
  };
  for (const Case& c : cases) {
    Payload p;
    p.StormID = c.storm;
    p.IncidentID = c.incident;
    p.URL = c.url;
    EXPECT_EQ(nativeClickURL(c.deep, p), c.want) << c.deep << " " << c.storm << " " << c.incident;
  }
}

}  // namespace
}  // namespace quorvin::servercore::notification
