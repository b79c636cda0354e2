// The WebSocket client against real listeners on 127.0.0.1: a small Beast server (plain or TLS)
// scripted by each test, and netio's TLS test server for handshake failures.
#include <openssl/pem.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "agent/internal/netio/testing_tls.h"
#include "agent/internal/session/session_internal.h"
#include "protocol/wire/codec.h"
#include "protocol/wire/negotiate.h"

namespace quorvin::agent::session {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ctxns = base::context;
namespace errors = base::errors;
using tcp = asio::ip::tcp;
using frame::Frame;
using netio::testing::Cert;
using netio::testing::CertSpec;
using netio::testing::MakeCert;

using Request = http::request<http::string_body>;
using PlainWS = websocket::stream<tcp::socket>;

// Accepts connections one after another on its own thread. With a certificate it speaks TLS. A
// refusal status answers the upgrade with that status; otherwise the upgrade is accepted and
// the script runs on the WebSocket.
class wsServer {
 public:
  using Script = std::function<void(PlainWS&)>;

  // A nonzero refuse becomes the HTTP status for every upgrade, so the script never runs. start()
  // runs in the body, after every member has been initialised, because it binds the acceptor and
  // launches the thread that reads them.
  explicit wsServer(Script script, unsigned refuse = 0) : script_(std::move(script)), refuse_(refuse) { start(); }
  // TLS mode has no script and no refusal: each upgraded connection is read until the client
  // closes. The key is written out as PEM through an OpenSSL memory BIO because the asio context
  // loads keys from a PEM buffer.
  wsServer(const Cert& leaf) : tls_(true) {
    ssl_.use_certificate(asio::buffer(leaf.Pem()), asio::ssl::context::pem);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, leaf.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    // p points into the BIO's own storage, so the bytes are copied into key before BIO_free
    // releases them.
    long n = BIO_get_mem_data(b, &p);
    std::string key(p, static_cast<size_t>(n));
    BIO_free(b);
    ssl_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    start();
  }
  // stop_ is set first. The throwaway connect then wakes the blocking accept() in serve(), which
  // sees stop_ and returns, and only then is the thread joined. A script still running delays the
  // join until it returns.
  ~wsServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket s(ioc_);
    s.connect(endpoint(), ec);
    thread_.join();
  }
  // The port is the one the kernel picked at bind time. Use "https" with the TLS constructor so
  // the dialer derives a wss URL.
  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Returns a copy taken under the lock, since serve() appends from its own thread.
  std::vector<Request> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), acceptor_.local_endpoint().port()}; }
  void start() {
    acceptor_.open(tcp::v4());
    // Port 0 lets the kernel choose a free port, so tests do not collide on a fixed one.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // Connections are handled one at a time on this thread, so a second dial waits until the
  // previous script or read loop returns. A failure on one connection skips to the next accept
  // instead of ending the server.
  void serve() {
    while (!stop_) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      // The destructor's wake-up connection lands here with stop_ already true, so it is never
      // served.
      if (ec || stop_) return;
      if (tls_) {
        // The TLS path neither records the request nor refuses it, and it accepts the upgrade
        // without the subprotocol decorator.
        websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(s), ssl_);
        ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
        if (ec) continue;
        ws.accept(ec);
        if (ec) continue;
        beast::flat_buffer buf;
        while (ws.read(buf, ec), !ec) buf.clear();  // until the client closes
        continue;
      }
      beast::flat_buffer buf;
      Request req;
      // The upgrade request is read by hand so it can be stored for requests() and its subprotocol
      // echoed in the response.
      http::read(s, buf, req, ec);
      if (ec) continue;
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      if (refuse_) {
        // 11 is Beast's encoding of HTTP/1.1. prepare_payload sets Content-Length for the "no"
        // body.
        http::response<http::string_body> res{static_cast<http::status>(refuse_), 11};
        res.body() = "no";
        res.prepare_payload();
        http::write(s, res, ec);
        continue;
      }
      PlainWS ws(std::move(s));
      // The echo copies whatever the client asked for, even an empty value. req is captured by
      // reference and outlives the accept call that runs the decorator.
      ws.set_option(websocket::stream_base::decorator([&req](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, req[http::field::sec_websocket_protocol]);
      }));
      // 64 << 20 is 64 MiB, so the server side accepts the ~900 KiB frames the ping test sends.
      ws.read_message_max(64 << 20);
      ws.accept(req, ec);
      if (ec) continue;
      script_(ws);
    }
  }

  Script script_;
  unsigned refuse_ = 0;
  bool tls_ = false;
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// The token "tok" is what the handshake test expects to see as "Bearer tok".
Options wsOptions(const std::string& url, const std::string& format = std::string(wire::kSubprotocolProtobuf)) {
  Options o;
  o.ServerName = "ws";
  o.ServerURL = url;
  o.Format = format;
  o.Token = "tok";
  return o;
}

// The dial runs under a timeout (10 s by default), so a stuck handshake fails the test instead of
// hanging it. Any error from building the dialer is returned before dialing.
Result<std::shared_ptr<wire::Conn>> dial(const Options& o, Duration limit = base::time::Second * 10) {
  auto d = wsDialer(o);
  if (!d) return d.error();
  auto [ctx, cancel] = ctxns::WithTimeout(Context(), limit);
  return (*d)(ctx, o.Token);
}

Frame ackFrame(uint64_t n) {
  Frame f;
  f.Ack = std::make_shared<frame::Ack>(frame::Ack{.HighestSequence = n});
  return f;
}

TEST(DeriveWSURL, SchemesAndPaths) {
  struct Case {
    const char* in;
    const char* want;  // or the error
  };
  const Case cases[] = {
      {"http://h:8080", "ws://h:8080/api/v1/agent/ws"},
      {"https://h/base/", "wss://h/base/api/v1/agent/ws"},
      {"HTTPS://h//a/./b/../c?x=1", "wss://h/a/c/api/v1/agent/ws?x=1"},
      {"ws://h", "server URL scheme must be http or https, got \"ws\""},
      {"http://a b", "parse server URL: "},
  };
  for (const Case& c : cases) {
    auto got = deriveWSURL(c.in);
    const std::string text = got ? *got : got.error().text();
    EXPECT_EQ(text.rfind(c.want, 0), 0u) << c.in << " gave " << text;
  }
}

TEST(WSConn, HandshakeCarriesTheTokenAndOneSubprotocolAndFramesFollowTheFormat) {
  // Anything but the protobuf name, including the empty format, counts as JSON here. The server
  // decodes with application/json and expects text frames, and the empty value must still arrive
  // as the subprotocol header.
  for (const std::string format : {"quorvin.v1.protobuf", "quorvin.v1.json", ""}) {
    const bool json = format != "quorvin.v1.protobuf";
    const std::string ct = json ? "application/json" : "application/x-protobuf";
    std::atomic<bool> gotText{false};
    wsServer srv([&](PlainWS& ws) {
      beast::flat_buffer buf;
      ws.read(buf);
      gotText = ws.got_text();
      auto f = wire::UnmarshalFrame(beast::buffers_to_string(buf.data()), ct);
      EXPECT_TRUE(f && f->Hello);
      // A binary message is decoded in the connection's format whatever its kind.
      ws.binary(true);
      ws.write(asio::buffer(*wire::MarshalFrame(ackFrame(7), ct)));
      ws.close(websocket::close_code::normal);
    });
    auto c = dial(wsOptions(srv.url(), format));
    ASSERT_TRUE(c) << c.error().text();
    Frame hello;
    hello.Hello = std::make_shared<frame::Hello>(frame::Hello{.SchemaVersion = 5});
    ASSERT_FALSE((*c)->WriteFrame(Context(), hello));
    auto f = (*c)->ReadFrame(Context());
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(f->Ack);
    EXPECT_EQ(f->Ack->HighestSequence, 7u);
    // After the server's normal close the next read fails with a close error carrying 1000.
    auto end = (*c)->ReadFrame(Context());
    EXPECT_EQ(wire::CloseStatus(end.error()), 1000);
    // Close must return no error even though the peer has already closed.
    EXPECT_FALSE((*c)->Close(1000, "shutdown"));
    EXPECT_FALSE((*c)->Close(1000, "shutdown")) << "twice is harmless";
    EXPECT_EQ(gotText.load(), json) << format;
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0][http::field::authorization], "Bearer tok");
    EXPECT_EQ(reqs[0][http::field::sec_websocket_protocol], format);
    EXPECT_EQ(reqs[0].target(), "/api/v1/agent/ws");
  }
}

TEST(WSConn, ServerCloseMessageLimitAndCloseWakingAReader) {
  // 4004 becomes a CloseError; the server's reason is quoted.
  {
    // The reason contains a real newline. The client's error text must quote it in escaped form.
    wsServer srv([](PlainWS& ws) { ws.close(websocket::close_reason(static_cast<websocket::close_code>(4004), "agent\ndeleted")); });
    auto c = dial(wsOptions(srv.url()));
    ASSERT_TRUE(c);
    auto f = (*c)->ReadFrame(Context());
    ASSERT_FALSE(f);
    EXPECT_EQ(wire::CloseStatus(f.error()), 4004);
    EXPECT_EQ(Classify(f.error()), "revoked");
    EXPECT_NE(f.error().text().find(R"("agent\ndeleted")"), std::string::npos) << f.error().text();
  }
  // A message over 1 MiB fails the read.
  {
    wsServer srv([](PlainWS& ws) {
      ws.binary(true);
      boost::system::error_code ec;
      // (1 << 20) + 1 = 1048577 bytes, one byte over the limit. Errors are ignored because the
      // client may drop the connection mid-write; the read then just waits for the client to go.
      ws.write(asio::buffer(std::string((1 << 20) + 1, 'x')), ec);
      beast::flat_buffer buf;
      (void)ws.read(buf, ec);
    });
    auto c = dial(wsOptions(srv.url()));
    ASSERT_TRUE(c);
    auto f = (*c)->ReadFrame(Context());
    ASSERT_FALSE(f);
    // Only the "read: " prefix is asserted, not the wording of the size error.
    EXPECT_EQ(f.error().text().rfind("read: ", 0), 0u) << f.error().text();
    (void)(*c)->Close(1011, "session error");
  }
  // Close from another task wakes a reader blocked on a silent server.
  {
    wsServer srv([](PlainWS& ws) {
      beast::flat_buffer buf;
      boost::system::error_code ec;
      while (ws.read(buf, ec), !ec) buf.clear();
    });
    auto c = dial(wsOptions(srv.url()));
    ASSERT_TRUE(c);
    // The thread captures its own shared_ptr copy. The jthread joins at scope exit, after
    // ReadFrame has returned.
    std::jthread closer([conn = *c] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)conn->Close(1000, "shutdown");
    });
    auto f = (*c)->ReadFrame(Context());
    EXPECT_FALSE(f);
  }
}

// Five ~900 KiB frames are written on one thread while the main thread pings, each ping with a 5 s
// deadline. Every ping must succeed during the writes, and the server must count exactly 5
// messages.
TEST(WSConn, PingAnsweredWhileALargeWriteRuns) {
  std::atomic<int> got{0};
  wsServer srv([&](PlainWS& ws) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    while (ws.read(buf, ec), !ec) {
      got++;
      buf.clear();
    }
  });
  auto c = dial(wsOptions(srv.url()));
  ASSERT_TRUE(c);
  // A reader must run for pongs to be seen.
  std::jthread reader([conn = *c] { (void)conn->ReadFrame(Context()); });
  Frame big;
  auto snap = std::make_shared<telemetry::HostSnapshot>();
  // 900 * 1024 = 921600 bytes per frame, under the server's 64 MiB read limit.
  snap->RequestID = std::string(900 * 1024, 'r');
  big.HostSnapshot = snap;
  std::atomic<bool> writing{true};
  Error writeErr;
  std::jthread writer([&, conn = *c] {
    for (int i = 0; i < 5; i++)
      if ((writeErr = conn->WriteFrame(Context(), big))) break;
    writing = false;
  });
  // pings is at least 1 only if writing was still true at a loop check and that ping completed.
  int pings = 0;
  while (writing) {
    auto [pctx, cancel] = ctxns::WithTimeout(Context(), base::time::Second * 5);
    Error e = (*c)->Ping(pctx);
    ASSERT_FALSE(e) << e.text();
    pings++;
  }
  writer.join();
  EXPECT_FALSE(writeErr) << writeErr.text();
  EXPECT_GE(pings, 1);
  (void)(*c)->Close(1000, "shutdown");
  reader.join();
  // The server loop ends when Close reaches it, so got holds the count of whole messages received.
  EXPECT_EQ(got.load(), 5);
}

// Each url lambda starts its server only when called. The vectors keep every server alive until
// the test ends. rootCAs is the test CA in every case, so only the expired, wrong-name and
// self-signed leaves are rejected for their certificates.
TEST(WSDialer, ClassifiesHandshakeFailures) {
  const Cert ca = MakeCert({.cn = "test ca", .ca = true});
  const Cert good = MakeCert({.cn = "good", .san = "IP:127.0.0.1"}, &ca);
  const Cert expired = MakeCert({.cn = "old", .san = "IP:127.0.0.1", .not_before = -7200, .not_after = -3600}, &ca);
  const Cert wrongName = MakeCert({.cn = "other", .san = "DNS:other.test"}, &ca);
  const Cert selfSigned = MakeCert({.cn = "self", .san = "IP:127.0.0.1"});

  struct Case {
    const char* name;
    std::function<std::string()> url;  // starts a server where needed
    bool insecure;
    const char* want;  // "" for a successful dial
  };
  std::vector<std::unique_ptr<netio::testing::TLSServer>> tlsServers;
  std::vector<std::unique_ptr<wsServer>> wsServers;
  auto tlsAt = [&](const Cert& leaf, netio::testing::TLSServer::Options o = {}) {
    tlsServers.push_back(std::make_unique<netio::testing::TLSServer>(leaf, o));
    return "https://" + tlsServers.back()->addr().String();
  };
  auto refusing = [&](unsigned status) {
    wsServers.push_back(std::make_unique<wsServer>([](PlainWS&) {}, status));
    return wsServers.back()->url();
  };
  const Case cases[] = {
      {"expired", [&] { return tlsAt(expired); }, false, "tls_cert_expired"},
      {"unknown authority", [&] { return tlsAt(selfSigned); }, false, "tls_cert_untrusted"},
      {"wrong name", [&] { return tlsAt(wrongName); }, false, "tls_hostname"},
      {"plain HTTP on the TLS port", [&] { return tlsAt(good, {.plain = true}); }, false, "tls"},
      {"insecure accepts a self-signed server",
       [&] {
         wsServers.push_back(std::make_unique<wsServer>(selfSigned));
         return wsServers.back()->url("https");
       },
       true, ""},
      {"trusted", [&] {
         wsServers.push_back(std::make_unique<wsServer>(good));
         return wsServers.back()->url("https");
       },
       false, ""},
      {"401", [&] { return refusing(401); }, false, "auth"},
      {"403", [&] { return refusing(403); }, false, "auth"},
      {"500", [&] { return refusing(500); }, false, "network"},
      {"refused", [] { return "http://127.0.0.1:" + std::to_string(netio::testing::UnusedPort()); }, false,
       "refused"},
      {"dns", [] { return std::string("http://no-such-host.invalid"); }, false, "dns"},
  };
  for (const Case& c : cases) {
    Options o = wsOptions(c.url());
    o.Insecure = c.insecure;
    o.rootCAs = ca.Pem();
    auto conn = dial(o);
    // An empty want marks a case that must connect. Its connection is closed at once so the
    // server's single thread can return to accept.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(conn) << c.name << ": " << conn.error().text();
      if (conn) (void)(*conn)->Close(1000, "shutdown");
      continue;
    }
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(Classify(conn.error()), c.want) << c.name << ": " << conn.error().text();
    // Every failure, whatever its class, must start with "dial: ".
    EXPECT_EQ(conn.error().text().rfind("dial: ", 0), 0u) << conn.error().text();
    // Only 403 is checked for ErrCredentialRejected and the status in its text, although 401
    // shares the auth class.
    if (std::string(c.name) == "403") {
      EXPECT_TRUE(errors::Is(conn.error(), ErrCredentialRejected()));
      EXPECT_EQ(conn.error().text().rfind("dial: server rejected agent credential (HTTP 403): ", 0), 0u);
    }
  }
  // A server that accepts the connection but never answers: the dial's limit.
  netio::testing::Listener silent;
  // The listener never answers the upgrade, so the 300 ms limit is what ends the dial, and it must
  // classify as timeout.
  auto conn = dial(wsOptions("http://" + silent.addr().String()), base::time::Millisecond * 300);
  ASSERT_FALSE(conn);
  EXPECT_EQ(Classify(conn.error()), "timeout") << conn.error().text();
}

TEST(WSRun, SessionOverARealWebSocket) {
  // Run with its own WebSocket dialer: greeting, the resync packet acknowledged, a stop.
  char tmpl[] = "/tmp/session-ws-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The store has the single stream "ws", and the one appended metric gives the session something
  // pending to send.
  auto store = wal::Store::Open(std::string(tmpl) + "/wal", {"ws"}, false, Duration());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Append("ws", {.Metrics = {{.Kind = "probe.icmp.rtt_ms", .Value = 1}}}));
  auto [ctx, cancel] = ctxns::WithCancel(Context());
  std::atomic<int> packets{0};
  // cancel is copied into the script so Run can be stopped from the server's thread.
  wsServer srv([&, c = cancel](PlainWS& ws) {
    const std::string ct(wire::kContentTypeProtobuf);
    beast::flat_buffer buf;
    boost::system::error_code ec;
    while (ws.read(buf, ec), !ec) {
      auto f = wire::UnmarshalFrame(beast::buffers_to_string(buf.data()), ct);
      buf.clear();
      // Frames without a packet, such as the greeting, get no answer.
      if (!f || !f->Packet) continue;
      ws.binary(true);
      ws.write(asio::buffer(*wire::MarshalFrame(ackFrame(f->Packet->Sequence), ct)), ec);
      // The first packet is only acknowledged. From the second on, the script polls up to 3000 ×
      // 10 ms = 30 s for the outbox to empty, then cancels ctx. Run must then return no error
      // after exactly two packets.
      if (++packets < 2) continue;
      for (int i = 0; i < 3000 && (*store)->Pending("ws") > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      c();
    }
  });
  Options o = wsOptions(srv.url());
  Deps d;
  d.Outbox = store->get();
  // An hour-long interval keeps timed drains out of the test, leaving the packets the session
  // sends on its own.
  d.DrainInterval = base::time::Second * 3600;
  EXPECT_FALSE(session::Run(ctx, o, d));
  EXPECT_EQ(packets.load(), 2);
  EXPECT_EQ((*store)->Pending("ws"), 0);
  (void)(*store)->Close();
  // The temp directory made by mkdtemp is removed only after the store is closed.
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace quorvin::agent::session
