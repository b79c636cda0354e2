// The session runner draining a 50,000-row outbox backlog to a peer that acknowledges every
// packet at once: over the in-process pipe, and over a loopback WebSocket in JSON and protobuf.
// Reports rows per second of the whole drain (packet building, encoding, transport, decoding on
// the peer, acknowledgement and the outbox's bookkeeping).
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "agent/internal/session/session.h"
#include "base/log/log.h"
#include "protocol/wire/codec.h"
#include "protocol/wire/negotiate.h"
#include "protocol/wire/pipe.h"

namespace {

using namespace quorvin;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace session = agent::session;
namespace wal = agent::wal;
namespace wire = protocol::wire;
using base::Context;
using base::Error;
using protocol::frame::Frame;
using tcp = asio::ip::tcp;

// Appended in 100 groups of 500 before each drain.
constexpr int kRows = 50000;

// The ack names the packet's own Sequence as HighestSequence; callers pass only frames whose
// Packet is set.
Frame ackOf(const Frame& f) {
  Frame a;
  a.Ack = std::make_shared<protocol::frame::Ack>(protocol::frame::Ack{.HighestSequence = f.Packet->Sequence});
  return a;
}

// A WebSocket peer on 127.0.0.1 that acknowledges every packet it decodes.
class ackServer {
 public:
  // Port 0 lets the OS pick a free port, read back through local_endpoint(); listen() precedes the
  // thread so early connects queue.
  ackServer() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // accept() blocks, so after setting stop_ a throwaway connect wakes it; serve then sees stop_
  // and returns, letting join finish.
  ~ackServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket s(ioc_);
    s.connect({asio::ip::make_address("127.0.0.1"), acceptor_.local_endpoint().port()}, ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // Connections are served one at a time on this thread; a failed handshake moves on to the next
  // accept.
  void serve() {
    while (!stop_) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      s.set_option(tcp::no_delay(true), ec);
      websocket::stream<tcp::socket> ws(std::move(s));
      std::string proto;
      // The decorator captures proto by reference, and proto is filled from the request before
      // accept() sends the response, so the reply echoes the client's subprotocol.
      ws.set_option(websocket::stream_base::decorator([&proto](websocket::response_type& res) {
        res.set(beast::http::field::sec_websocket_protocol, proto);
      }));
      beast::flat_buffer buf;
      beast::http::request<beast::http::string_body> req;
      // The upgrade request is read by hand so the subprotocol is known before the handshake
      // completes.
      beast::http::read(ws.next_layer(), buf, req, ec);
      if (ec) continue;
      proto = std::string(req[beast::http::field::sec_websocket_protocol]);
      const std::string ct(wire::SubprotocolContentType(proto));
      // Accepts messages up to 16 MiB.
      ws.read_message_max(16 << 20);
      ws.accept(req, ec);
      if (ec) continue;
      buf.clear();
      // Any acknowledgement acknowledges the packet in flight, so the peer need not decode.
      Frame ack;
      ack.Ack = std::make_shared<protocol::frame::Ack>();
      // Encoded once in the negotiated content type and resent unchanged for every packet.
      const std::string ackMsg = *wire::MarshalFrame(ack, ct);
      // JSON goes in text frames, protobuf in binary frames.
      ws.text(ct == wire::kContentTypeJSON);
      for (bool first = true;; first = false) {
        ws.read(buf, ec);
        if (ec) break;
        buf.clear();
        // The first message on a connection gets no ack; every later message gets one.
        if (first) continue;  // the greeting
        ws.write(asio::buffer(ackMsg), ec);
        if (ec) break;
      }
    }
  }
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Timestamps start at 1,800,000,000 + from, so each group of 500 has distinct times; values cycle
// through 12.5–18.5 ms.
wal::Records rows(int n, int64_t from) {
  wal::Records r;
  for (int i = 0; i < n; i++)
    r.Metrics.push_back({.TS = base::time::Time::Unix(1'800'000'000 + from + i), .Kind = "probe.icmp.rtt_ms",
                         .Target = "8.8.8.8", .Value = 12.5 + i % 7, .Unit = "ms",
                         .Labels = {{"iface", "eth0"}}, .MonitorID = "mon_1", .ConfigSerial = 3});
  return r;
}

// mode 0: pipe; 1: WebSocket, JSON; 2: WebSocket, protobuf.
void BM_DrainBacklog(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  std::unique_ptr<ackServer> ws;
  if (mode > 0) ws = std::make_unique<ackServer>();
  (void)base::log::Open("/dev/null");
  int64_t drained = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh outbox directory per iteration, set up while timing is paused.
    char tmpl[] = "/tmp/link-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return state.SkipWithError("mkdtemp");
    auto store = wal::Store::Open(std::string(tmpl) + "/wal", {"s"}, false, {});
    if (!store) return state.SkipWithError("open outbox");
    // A fresh outbox first learns the server's watermark; that exchange is not measured.
    if (auto first = (*store)->NextBatch("s", 500); first && *first) {
      (void)(*store)->FastForward(0);
      (void)(*store)->Ack("s", (*first)->Seq);
    }
    // 100 batches of 500 rows reach kRows.
    for (int g = 0; g < kRows / 500; g++) (void)(*store)->Append("s", rows(500, g * 500));
    session::Options o;
    o.ServerName = "s";
    o.AgentID = "agent_bench";
    o.SiteID = "site";
    std::jthread pipePeer;
    if (mode == 0) {
      auto [agentEnd, serverEnd] = wire::Pipe();
      // Every dial returns the same agent end of the one pipe.
      o.Dialer = [a = agentEnd](const Context&, const std::string&) -> base::Result<std::shared_ptr<wire::Conn>> {
        return a;
      };
      // Acks each packet frame; a read error or a failed write ends the thread.
      pipePeer = std::jthread([s = serverEnd] {
        for (;;) {
          auto f = s->ReadFrame(Context());
          if (!f) return;
          if (f->Packet && s->WriteFrame(Context(), ackOf(*f))) return;
        }
      });
    } else {
      o.ServerURL = ws->url();
      o.Format = std::string(mode == 1 ? wire::kSubprotocolJSON : wire::kSubprotocolProtobuf);
    }
    session::Deps d;
    d.Outbox = store->get();
    // Set to an hour, far longer than any single drain here.
    d.DrainInterval = base::time::Second * 3600;
    auto scope = base::context::WithCancel(Context());
    // Polls every 200 µs and cancels Run once nothing is pending, so measured time includes up to
    // one poll interval of lag.
    std::jthread watch([&, c = scope.cancel] {
      while (d.Outbox->Pending("s") > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      c();
    });
    state.ResumeTiming();
    // Only this call is timed, from resume until the watcher cancels the scope.
    Error e = session::Run(scope.ctx, o, d);
    watch.join();
    state.PauseTiming();
    if (e) return state.SkipWithError(e.text().c_str());
    drained += kRows;
    (void)(*store)->Close();
    std::filesystem::remove_all(tmpl);
    state.ResumeTiming();
  }
  // kIsRate divides the drained rows by the measured time, wall-clock here because of UseRealTime.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(drained), benchmark::Counter::kIsRate);
  base::log::Close();
}
BENCHMARK(BM_DrainBacklog)->ArgName("pipe0_json1_pb2")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
