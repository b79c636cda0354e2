// The hub behind a real listener on 127.0.0.1, reached by Beast WebSocket clients.
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "protocol/wire/codec.h"
#include "protocol/wire/negotiate.h"
#include "server-core/agentws/hub_test.h"
#include "server-core/httpserver/httpserver.h"

namespace quorvin::servercore::agentws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The test server routes only this path to HandleUpgrade, and Client handshakes on it.
constexpr char kPath[] = "/api/v1/agent/ws";

class WSTest : public HubTest {
 protected:
  void StartServer(Timing t) { StartServer(t, HubDeps()); }
  // Any other path gets 404. addr_ is "host:port", which Host and Port split at the last colon.
  void StartServer(Timing t, Deps d) {
    hub_ = std::make_unique<Hub>(d, t);
    auto s = httpserver::Server::Start({}, [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (r.Path == kPath) return hub_->HandleUpgrade(w, r);
      w.WriteHeader(404);
    });
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    addr_ = server_->Addr();
  }
  void TearDown() override {
    // Sessions are closed through the hub before the listener stops.
    if (hub_) hub_->CloseAll("server shutting down");
    if (server_) server_->Stop(Context::Background());
    HubTest::TearDown();
  }
  std::string Host() const { return addr_.substr(0, addr_.rfind(':')); }
  std::string Port() const { return addr_.substr(addr_.rfind(':') + 1); }

  std::unique_ptr<httpserver::Server> server_;
  std::string addr_;
};

// An agent's WebSocket.
struct Client {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  http::response<http::string_body> refusal;  // the answer when the upgrade is refused
  std::string contentType;

  // Returns the handshake's error. On a refusal the HTTP response is kept in refusal for status
  // and body checks. contentType follows the subprotocol the server chose, and Send and Recv use
  // it to encode frames.
  beast::error_code Connect(const std::string& host, const std::string& port, const std::string& auth,
                            const std::string& protocols, const std::string& origin = "") {
    tcp::resolver r(ioc);
    beast::get_lowest_layer(ws).connect(r.resolve(host, port));
    ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      if (!auth.empty()) req.set(http::field::authorization, auth);
      if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, host + ":" + port, kPath, ec);
    if (ec) refusal = http::response<http::string_body>(res);
    contentType = std::string(protocol::wire::SubprotocolContentType(std::string(res[http::field::sec_websocket_protocol])));
    // Raises the client's message limit to 64 MiB.
    ws.read_message_max(64u << 20);
    return ec;
  }
  void Send(const Frame& f) {
    Result<std::string> b = protocol::wire::MarshalFrame(f, contentType);
    ASSERT_TRUE(b) << b.error().text();
    // JSON goes out as text messages and protobuf as binary; SubprotocolsChooseTheEncoding checks
    // that the server answers in the same way.
    ws.text(contentType == protocol::wire::kContentTypeJSON);
    ws.write(net::buffer(*b));
  }
  // The next frame; the close (code, reason) once the server closed.
  Result<Frame> Recv(bool* text = nullptr) {
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    // A close frame read before the server cut the connection still tells the code.
    if (ec == websocket::error::closed || (ec && ws.reason().code != 0))
      return protocol::wire::NewCloseError(ws.reason().code, std::string(ws.reason().reason.c_str()));
    if (ec) return base::errors::New(ec.message());
    if (text) *text = ws.got_text();
    return protocol::wire::UnmarshalFrame(beast::buffers_to_string(b.data()), contentType);
  }
  // Skips frames until the read fails. A failure that is not a CloseError becomes code -1 with its
  // text, so a dropped connection never equals a real close.
  CloseError RecvClose() {
    for (;;) {
      Result<Frame> f = Recv();
      if (f) continue;
      const CloseError* ce = base::errors::As<CloseError>(f.error());
      return ce ? *ce : CloseError{-1, f.error().text()};
    }
  }
};

TEST_F(WSTest, TokensAreCheckedBeforeTheUpgrade) {
  StartServer(Fast());
  // The refused headers are: none, the scheme in lower case, the scheme with no token, an unknown
  // token, and another scheme. Each gets 401 before any upgrade.
  for (std::string auth : {std::string(""), "bearer " + Token("agent_a1"), std::string("Bearer "),
                           std::string("Bearer tok-nobody"), "Basic " + Token("agent_a1")}) {
    SCOPED_TRACE(auth);
    Client c;
    beast::error_code ec = c.Connect(Host(), Port(), auth, "quorvin.v1.json");
    ASSERT_TRUE(ec);
    EXPECT_EQ(c.refusal.result_int(), 401);
    EXPECT_EQ(c.refusal.body(), "invalid agent token\n");
  }
  // The exact scheme with blanks around the token passes.
  Client ok;
  EXPECT_FALSE(ok.Connect(Host(), Port(), "Bearer  " + Token("agent_a1") + " ", "quorvin.v1.json"));
}

TEST_F(WSTest, SubprotocolsChooseTheEncoding) {
  StartServer(Fast());
  struct Case {
    std::string offer;
    bool text;
  };
  // Offering JSON alone gives text frames; offering both gives protobuf in binary frames. Each ack
  // echoes the highest sequence sent in that case.
  for (const Case& c : {Case{"quorvin.v1.json", true}, Case{"quorvin.v1.json, quorvin.v1.protobuf", false}}) {
    SCOPED_TRACE(c.offer);
    Client cl;
    ASSERT_FALSE(cl.Connect(Host(), Port(), "Bearer " + Token("agent_a1"), c.offer));
    cl.Send(HelloFrame());
    // text starts as the opposite of the expected value, so the check proves Recv set it.
    bool text = !c.text;
    Result<Frame> ds = cl.Recv(&text);
    ASSERT_TRUE(ds) << ds.error().text();
    EXPECT_TRUE(ds->DesiredState);
    EXPECT_EQ(text, c.text);
    cl.Send(PacketFrame(c.text ? 1 : 2));
    Result<Frame> ack = cl.Recv(&text);
    ASSERT_TRUE(ack) << ack.error().text();
    ASSERT_TRUE(ack->Ack);
    EXPECT_EQ(ack->Ack->HighestSequence, c.text ? 1u : 2u);
    cl.ws.close(websocket::close_code::normal);
    EXPECT_TRUE(WaitKind("agent_a1", "clean"));
    // Clears the recorded disconnect kind, so the next case's WaitKind sees its own.
    Exec("UPDATE agents SET last_disconnect_kind='' WHERE id='agent_a1'", {});
  }
  Client none;
  // An offer with no known subprotocol still upgrades, then gets close 4002, and no disconnect
  // kind is recorded.
  ASSERT_FALSE(none.Connect(Host(), Port(), "Bearer " + Token("agent_a1"), "v2.other"));
  EXPECT_EQ(none.RecvClose(), (CloseError{4002, "unsupported subprotocol"}));
  EXPECT_EQ(Kind("agent_a1"), "");
}

TEST_F(WSTest, ForeignOriginIsRefused) {
  StartServer(Fast());
  Client foreign;
  // An Origin naming another host is refused with 403; an Origin naming the server's own host:port
  // passes.
  ASSERT_TRUE(foreign.Connect(Host(), Port(), "Bearer " + Token("agent_a1"), "quorvin.v1.json",
                              "http://evil.example"));
  EXPECT_EQ(foreign.refusal.result_int(), 403);
  Client same;
  EXPECT_FALSE(same.Connect(Host(), Port(), "Bearer " + Token("agent_a1"), "quorvin.v1.json",
                            "http://" + addr_));
}

TEST_F(WSTest, HowSessionsEnd) {
  StartServer(Fast());
  std::string auth = "Bearer " + Token("agent_a1");
  {
    // A message over 8 MiB fails the read.
    Client c;
    ASSERT_FALSE(c.Connect(Host(), Port(), auth, "quorvin.v1.json"));
    c.Send(HelloFrame());
    ASSERT_TRUE(c.Recv());
    c.ws.text(true);
    beast::error_code ec;
    // (8u << 20) + 1 is 8388609 bytes, one over 8 MiB. The write's result goes to ec and is not
    // checked.
    c.ws.write(net::buffer(std::string((8u << 20) + 1, ' ')), ec);
    EXPECT_EQ(c.RecvClose().Code, 1009);  // Beast's "message too big"
    EXPECT_TRUE(WaitKind("agent_a1", "error"));
  }
  struct Case {
    std::string name;
    std::function<void(Client&)> act;
    std::string kind;
    CloseError close;  // what the client reads, when it reads
  };
  // A malformed text frame gets close 4003 and kind error; a client close 1000 or 1001 is recorded
  // clean; a socket cut without a close frame is error. close is left zero where the client reads
  // nothing back.
  std::vector<Case> cases = {
      {"bad frame", [](Client& c) { c.ws.text(true); c.ws.write(net::buffer(std::string("{not json"))); },
       "error", {4003, "bad frame"}},
      {"close 1000", [](Client& c) { c.ws.close(websocket::close_code::normal); }, "clean", {}},
      {"close 1001", [](Client& c) { c.ws.close(websocket::close_code::going_away); }, "clean", {}},
      {"dropped", [](Client& c) { beast::get_lowest_layer(c.ws).socket().close(); }, "error", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Exec("UPDATE agents SET last_disconnect_kind='' WHERE id='agent_a1'", {});
    Client c;
    ASSERT_FALSE(c.Connect(Host(), Port(), auth, "quorvin.v1.json"));
    c.Send(HelloFrame());
    ASSERT_TRUE(c.Recv());
    tc.act(c);
    if (tc.close.Code) {
      EXPECT_EQ(c.RecvClose(), tc.close);
    }
    EXPECT_TRUE(WaitKind("agent_a1", tc.kind)) << Kind("agent_a1");
  }
}

TEST_F(WSTest, UnansweredPingsEndTheSession) {
  Timing t = Fast();
  // The first ping goes out at about 100 ms and its round is settled by about 300 ms. The client
  // never reads after the hello, so nothing waits in the inbox, the agent counts as silent, and
  // the session ends with 1011.
  t.PingEvery = Millisecond * 100;
  t.Pong = Millisecond * 200;
  t.CloseHandshake = Millisecond * 300;
  StartServer(t);
  Client c;
  ASSERT_FALSE(c.Connect(Host(), Port(), "Bearer " + Token("agent_a1"), "quorvin.v1.protobuf"));
  c.Send(HelloFrame());
  // Not reading means not answering pings (a Beast client answers them inside read).
  EXPECT_TRUE(WaitKind("agent_a1", "error"));
  EXPECT_EQ(c.RecvClose(), (CloseError{1011, "ping failed"}));
  EXPECT_FALSE(hub_->IsConnected("agent_a1"));
}

TEST_F(WSTest, AnsweredPingsKeepTheSession) {
  Timing t = Fast();
  // Each packet follows a 60 ms sleep, longer than PingEvery, so pings arrive between frames and
  // the client's Recv answers them.
  t.PingEvery = Millisecond * 50;
  t.Pong = Millisecond * 500;
  StartServer(t);
  Client c;
  ASSERT_FALSE(c.Connect(Host(), Port(), "Bearer " + Token("agent_a1"), "quorvin.v1.protobuf"));
  c.Send(HelloFrame());
  ASSERT_TRUE(c.Recv());
  for (uint64_t seq = 1; seq <= 5; ++seq) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    c.Send(PacketFrame(seq));
    Result<Frame> ack = c.Recv();  // pings are answered while reading
    ASSERT_TRUE(ack) << ack.error().text();
  }
  EXPECT_TRUE(hub_->IsConnected("agent_a1"));
  // CloseAll runs on another thread while this one reads the close frame.
  std::thread closer([this] { hub_->CloseAll("server shutting down"); });
  EXPECT_EQ(c.RecvClose(), (CloseError{1001, "server shutting down"}));
  closer.join();
  // A close from CloseAll is recorded as server_shutdown, not clean.
  EXPECT_EQ(Kind("agent_a1"), "server_shutdown");
}

// Ingest held by a hook until the test lets it go.
struct HeldIngest final : Ingester {
  // Blocks every Ingest call until Release; entered counts the calls that reached the hold, so the
  // test knows an ingest is under way.
  explicit HeldIngest(Ingester& inner) : inner(inner) {}
  Ingester& inner;
  base::Mutex mu;
  std::condition_variable_any cv;
  bool held GUARDED_BY(mu) = true;
  int entered GUARDED_BY(mu) = 0;

  Result<protocol::frame::Ack> Ingest(const Context& ctx, std::string_view agent, std::string_view site,
                                      const protocol::telemetry::Packet& p) override {
    {
      base::MutexLock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return !held; });
    }
    return inner.Ingest(ctx, agent, site, p);
  }
  // Gives up after 10 s and returns false.
  bool WaitEntered(int n) {
    base::MutexLock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&]() NO_THREAD_SAFETY_ANALYSIS { return entered >= n; });
  }
  void Release() {
    base::MutexLock lock(mu);
    held = false;
    cv.notify_all();
  }
};

// Polls pred for up to 10 s.
template <class Pred>
bool Eventually(Pred pred) {
  // 1000 tries 10 ms apart, about 10 s in all.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(WSTest, PingsAreAnsweredWhileAnIngestIsHeld) {
  Timing t = Fast();
  t.PingEvery = Millisecond * 30;
  t.Pong = Millisecond * 100;
  HeldIngest held(*ingest_);
  Deps d = HubDeps();
  d.Ingest = &held;
  StartServer(t, d);
  Client c;
  ASSERT_FALSE(c.Connect(Host(), Port(), "Bearer " + Token("agent_a1"), "quorvin.v1.protobuf"));
  c.Send(HelloFrame());
  ASSERT_TRUE(c.Recv());
  c.Send(PacketFrame(1));
  ASSERT_TRUE(held.WaitEntered(1));
  int before = counting_->touches.load();
  // The agent waits for its ack and answers pings meanwhile; each answered ping touches the
  // agent, so four of them span more than a pong time-out while the ingest is held.
  Result<Frame> ack = base::errors::New("not read");
  // Recv runs on its own thread because it blocks until the ack, which only comes after Release.
  std::thread reader([&] { ack = c.Recv(); });
  EXPECT_TRUE(Eventually([&] { return counting_->touches.load() >= before + 4; }));
  EXPECT_TRUE(hub_->IsConnected("agent_a1"));
  held.Release();
  reader.join();
  ASSERT_TRUE(ack) << ack.error().text();
  ASSERT_TRUE(ack->Ack);
  EXPECT_EQ(ack->Ack->HighestSequence, 1u);
  EXPECT_TRUE(hub_->IsConnected("agent_a1"));
}

TEST_F(WSTest, AgentWithPacketsWaitingIsNotSilent) {
  Timing t = Fast();
  // Over 600 ms with PingEvery 20 ms there are several unanswered rounds. Each finds packet 1
  // being handled or packet 2 waiting, so SilentLocked keeps the session. After Release both acks
  // arrive in the order 1, 2.
  t.PingEvery = Millisecond * 20;
  t.Pong = Millisecond * 100;
  HeldIngest held(*ingest_);
  Deps d = HubDeps();
  d.Ingest = &held;
  StartServer(t, d);
  Client c;
  ASSERT_FALSE(c.Connect(Host(), Port(), "Bearer " + Token("agent_a1"), "quorvin.v1.protobuf"));
  // The agent sends its hello and two packets at once, reads its desired state and then
  // nothing, so its pings go unanswered; its packets are still being handled, so it is not
  // taken for silent.
  c.Send(HelloFrame());
  c.Send(PacketFrame(1));
  c.Send(PacketFrame(2));
  Result<Frame> ds = c.Recv();
  ASSERT_TRUE(ds && ds->DesiredState);
  ASSERT_TRUE(held.WaitEntered(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // several ping rounds
  EXPECT_TRUE(hub_->IsConnected("agent_a1"));
  held.Release();
  std::vector<uint64_t> acks;
  while (acks.size() < 2) {
    Result<Frame> f = c.Recv();
    ASSERT_TRUE(f) << f.error().text();
    if (f->Ack) acks.push_back(f->Ack->HighestSequence);
  }
  EXPECT_EQ(acks, (std::vector<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace quorvin::servercore::agentws

namespace quorvin::servercore::agentws {
namespace {

// Runs cmd and returns its exit status and its output.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  // stderr is merged into the output. A command that did not exit normally, for example one killed
  // by a signal, reports -1.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST_F(WSTest, IndependentPythonPeer) {
  // The test is skipped when the Python modules the peer needs cannot be imported.
  if (Shell("/usr/bin/python3 -c 'import websockets, google.protobuf'").first != 0)
    GTEST_SKIP() << "python3-websockets and python3-protobuf are not installed";
  store::testing::TempDir pbdir("agentws-pb");
  std::string proto_dir = std::string(QUORVIN_TESTDATA) + "/../../../protocol/wire/pb";
  // Generates the peer's Python protobuf module from telemetry.proto into a temporary directory.
  auto [rc, out] = Shell("protoc -I " + proto_dir + " --python_out=" + pbdir.path() + " telemetry.proto");
  ASSERT_EQ(rc, 0) << out;
  StartServer(Fast());
  std::string url = "ws://" + addr_ + kPath;
  // Each encoding with an agent of its own: sequences start at 1 for both.
  for (auto [mode, agent] : {std::pair{"json", "agent_a1"}, {"protobuf", "agent_a2"}}) {
    SCOPED_TRACE(mode);
    auto [prc, pout] = Shell("/usr/bin/python3 " + std::string(QUORVIN_TESTDATA) + "/peer.py " + url + " " +
                             Token(agent) + " " + mode + " " + pbdir.path());
    EXPECT_EQ(prc, 0) << pout;
    // The peer's output must contain "ack 2" followed by "OK", and the agent version it reported
    // must be stored in the agents table.
    EXPECT_NE(pout.find("ack 2\nOK"), std::string::npos) << pout;
    EXPECT_TRUE(WaitKind(agent, "clean"));
    EXPECT_EQ(QueryText("SELECT agent_version FROM agents WHERE id=?", {agent}), "0.0.1-py");
  }
}

}  // namespace
}  // namespace quorvin::servercore::agentws
