#include "agent/internal/beastio/beastio.h"

#include <boost/asio/error.hpp>

#include "agent/internal/netio/resolver.h"
#include "agent/internal/netio/tls.h"
#include "base/text/text.h"

namespace quorvin::agent::beastio {

using base::MutexLock;

Result<std::unique_ptr<netio::Stream>> Dial(const Context& ctx, const Target& t) {
  auto port = base::text::ParseInt(t.port);
  if (!port || *port <= 0 || *port > 65535) return base::errors::New("invalid port " + base::text::Quote(t.port));
  auto addrs = netio::Resolver().LookupIP(ctx, t.host);
  if (!addrs) return addrs.error();
  std::vector<netio::net::AddrPort> targets;
  for (const auto& a : *addrs) targets.push_back({a, static_cast<uint16_t>(*port)});
  auto s = netio::Dial(ctx, "tcp", targets);
  if (!s) return s.error();
  if (!t.tls) return std::move(*s);
  netio::TLSConfig cfg;
  cfg.server_name = t.host;
  cfg.insecure_skip_verify = t.insecure;
  cfg.root_ca_pem = t.root_ca_pem;
  auto tls = netio::TLSClient(ctx, std::move(*s), cfg);
  if (!tls) return tls.error();
  return std::unique_ptr<netio::Stream>(std::move(*tls));
}

worker::worker()
    : thread_([this](std::stop_token st) {
        for (;;) {
          std::function<void()> job;
          {
            MutexLock l(mu_);
            cv_.wait(l, st, [&]() REQUIRES(mu_) { return static_cast<bool>(job_); });
            if (!job_) return;  // stopping
            job = std::move(job_);
            job_ = nullptr;
          }
          job();
        }
      }) {}

worker::~worker() { Stop(); }

void worker::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void worker::submit(std::function<void()> job) {
  MutexLock l(mu_);
  job_ = std::move(job);
  cv_.notify_all();
}

void Transport::SetSyncContext(Context ctx) {
  MutexLock l(mu_);
  sync_ = std::move(ctx);
}

void Transport::Close() {
  std::call_once(closed_, [this] { (void)s_->Close(); });
}

void Transport::Shutdown() {
  Close();
  reader.Stop();
  writer.Stop();
}

Error Transport::ReadErr() {
  MutexLock l(mu_);
  return readErr_;
}

Error Transport::WriteErr() {
  MutexLock l(mu_);
  return writeErr_;
}

namespace {

// Beast reads the end of the stream from this code; any other failure is kept as the netio error
// and reported to Beast as an aborted connection.
boost::beast::error_code codeOf(const Error& e) {
  if (base::errors::Is(e, netio::ErrEOF())) return boost::asio::error::eof;
  return boost::asio::error::connection_aborted;
}

}  // namespace

size_t Transport::read(std::span<char> b, boost::beast::error_code& ec) {
  ec = {};
  if (b.empty()) return 0;
  Context ctx;
  {
    MutexLock l(mu_);
    ctx = sync_;
  }
  auto n = s_->Read(ctx, b);
  if (!n) {
    MutexLock l(mu_);
    readErr_ = n.error();
    ec = codeOf(n.error());
    return 0;
  }
  return *n;
}

size_t Transport::write(std::string_view b, boost::beast::error_code& ec) {
  ec = {};
  Context ctx;
  {
    MutexLock l(mu_);
    ctx = sync_;
  }
  if (Error e = s_->Write(ctx, b)) {
    MutexLock l(mu_);
    writeErr_ = e;
    ec = codeOf(e);
    return 0;
  }
  return b.size();
}

}  // namespace quorvin::agent::beastio
