#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server-core/api/testing_fixture_test.h"
#include "server-core/opissue/service.h"
#include "server-core/sse/broker.h"

namespace quorvin::servercore::api {
namespace {

using testing::ApiTest;

// One event stream over a plain socket: the reply head, then the chunked body decoded as it
// arrives.
class Stream {
 public:
  Stream(const std::string& addr, const std::string& target, const std::string& cookie) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nCookie: " + cookie + "\r\n\r\n";
    EXPECT_EQ(send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  ~Stream() { close(fd_); }

  // The head, once it arrived.
  std::string head(int ms = 5000) {
    while (raw_.find("\r\n\r\n") == std::string::npos)
      if (!fill(ms)) return "";
    size_t end = raw_.find("\r\n\r\n");
    head_ = raw_.substr(0, end + 2);
    raw_.erase(0, end + 4);
    headDone_ = true;
    return head_;
  }
  // Waits until the body holds marker at or after from.
  bool until(const std::string& marker, size_t from = 0, int ms = 5000) {
    for (;;) {
      decode();
      if (body_.find(marker, from) != std::string::npos) return true;
      if (ended_ || !fill(ms)) return false;
    }
  }
  // Reads to the end of the body (the last chunk); false when it does not come.
  bool toEnd(int ms = 10000) {
    for (;;) {
      decode();
      if (ended_) return true;
      if (!fill(ms)) return false;
    }
  }
  const std::string& body() const { return body_; }

 private:
  bool fill(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }
  void decode() {
    if (!headDone_) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 2);
      raw_.erase(0, end + 4);
      headDone_ = true;
    }
    for (;;) {
      size_t e = raw_.find("\r\n");
      if (e == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, e), nullptr, 16);
      if (raw_.size() < e + 2 + size + 2) return;
      if (size == 0) {
        ended_ = true;
        return;
      }
      body_ += raw_.substr(e + 2, size);
      raw_.erase(0, e + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_, body_, head_;
  bool headDone_ = false;
  bool ended_ = false;
};

class EventsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    issues_.db = db_.get();
    deps_.SSE = &broker_;
    deps_.OpIssue = &issues_;
    // A stream the test stops reading has its writes blocked until the test reads it again, and
    // when that is depends on how fast the machine runs the test. The listener's write time-out
    // would cut the stream then, which is not what these tests are about: it is longer here than
    // any run of them.
    listen_.WriteTimeout = base::time::Minute * 20;
    Start();
    token_ = Login();
    ASSERT_FALSE(token_.empty());
  }
  std::string cookie() const { return std::string(kSessionCookie) + "=" + token_; }
  void waitSubscribers(size_t n) {
    for (int i = 0; i < 3000 && broker_.SubscriberCount() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(broker_.SubscriberCount(), n);
  }

  sse::Broker broker_;
  opissue::Service issues_;
  std::string token_;
};

const char kEmptyIssues[] = "event: issues\ndata: {\"issues\":[],\"unread_count\":0}\n\n";

TEST_F(EventsTest, HeadersFirstSnapshotAndSites) {
  EXPECT_EQ(Do("GET", "/api/v1/events").status, 401);

  Stream def(addr_, "/api/v1/events", cookie());
  std::string head = def.head();
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << head;
  ASSERT_TRUE(def.until("\n\n"));
  EXPECT_EQ(def.body(), kEmptyIssues);

  Stream other(addr_, "/api/v1/events?site=site_other", cookie());
  ASSERT_TRUE(other.until("\n\n"));
  waitSubscribers(2);

  broker_.Notify("site_other", sse::Event("agent.status.changed", R"({"site_id":"site_other"})"));
  broker_.Notify("site_default", sse::Event("target.status.changed", R"({"site_id":"site_default","target_ids":[]})"));
  broker_.Notify("site_default", sse::Event("issues", ""));
  broker_.Notify("site_default", sse::Event("incident.changed", R"({"incident_id":"i","site_id":"site_default"})"));
  ASSERT_TRUE(def.until("incident.changed"));
  EXPECT_EQ(def.body(), std::string(kEmptyIssues) +
                            "event: target.status.changed\ndata: {\"site_id\":\"site_default\",\"target_ids\":[]}\n\n" +
                            kEmptyIssues +
                            "event: incident.changed\ndata: {\"incident_id\":\"i\",\"site_id\":\"site_default\"}\n\n");
  ASSERT_TRUE(other.until("agent.status.changed"));
  EXPECT_EQ(other.body(), std::string(kEmptyIssues) +
                              "event: agent.status.changed\ndata: {\"site_id\":\"site_other\"}\n\n");

  // Closing the broker ends every stream.
  broker_.Close();
  EXPECT_TRUE(def.toEnd());
  EXPECT_TRUE(other.toEnd());
  waitSubscribers(0);
}

TEST_F(EventsTest, PingEveryPeriod) {
  server_->Stop(base::Context());
  deps_.EventsPing = base::time::Millisecond * 100;
  Start();
  Stream s(addr_, "/api/v1/events", cookie());
  ASSERT_TRUE(s.until(kEmptyIssues));
  ASSERT_TRUE(s.until(": ping\n\n"));
  size_t first = s.body().find(": ping\n\n");
  EXPECT_EQ(s.body().substr(0, first), kEmptyIssues);
  ASSERT_TRUE(s.until(": ping\n\n", first + 1));
}

// A reader that stopped reading is dropped once its queue holds 64 events and one more comes;
// another stream of the site goes on.
TEST_F(EventsTest, StalledStreamIsDroppedOthersGoOn) {
  Stream stalled(addr_, "/api/v1/events", cookie());
  Stream reading(addr_, "/api/v1/events", cookie());
  ASSERT_TRUE(reading.until(kEmptyIssues));
  waitSubscribers(2);

  // Big events fill the stalled connection's buffers, after which its handler blocks in a write
  // and its queue fills.
  const std::string big(256 * 1024, 'x');
  int sent = 0;
  size_t seen = 0;
  while (broker_.SubscriberCount() == 2 && sent < 2000) {
    broker_.Notify("site_default",
                   sse::Event("agent.status.changed", "{\"n\":" + std::to_string(sent) + ",\"pad\":\"" + big + "\"}"));
    ++sent;
    // Paced by the reading stream, so that only the stalled one falls behind.
    std::string marker = "{\"n\":" + std::to_string(sent - 1) + ",";
    ASSERT_TRUE(reading.until(marker, seen)) << sent;
    seen = reading.body().size() - 1;
  }
  ASSERT_EQ(broker_.SubscriberCount(), 1u) << "the stalled stream was never dropped";
  broker_.Notify("site_default", sse::Event("incident.changed", "{\"after\":1}"));
  EXPECT_TRUE(reading.until("{\"after\":1}", seen));
  // The stalled stream gets what was queued, then its response ends.
  EXPECT_TRUE(stalled.toEnd(20000));
  EXPECT_EQ(stalled.body().find("{\"after\":1}"), std::string::npos);
}

}  // namespace
}  // namespace quorvin::servercore::api
