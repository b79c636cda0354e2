// The target status endpoint under concurrent load: a real server (listener on 127.0.0.1,
// session gate, worker threads, its periodic jobs) over a site of 1,000 monitors (the grown site
// of statusview_site.h, stamped with the current time), and 64 clients, each asking
// GET /api/v1/sites/{id}/target-statuses over and over (a connection per request) for 30 s.
// Every request must be answered 200; the run reports requests per second and the median, p99
// and greatest latency, and exits 1 when any request failed or went unanswered.
// Usage: statusview_load [clients [seconds [monitors]]] (default 64 30 1000).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc/alloc.h"
#include "base/context/context.h"
#include "base/time/time.h"
#include "server/server.h"
#include "server/testing_http.h"
#include "server-core/store/db.h"
#include "statusview_site.h"

namespace {

namespace server = quorvin::server;
namespace testhttp = quorvin::server::testhttp;
namespace fs = std::filesystem;
using quorvin::base::Context;

constexpr char kSite[] = "site_default";

struct Tally {
  int64_t ok = 0, failed = 0;
  std::vector<double> ms;
  std::string firstFailure;
};

}  // namespace

int main(int argc, char** argv) {
  // The server's memory behaves as the executable's.
  quorvin::base::alloc::KeepFreedMemory();
  const int clients = argc > 1 ? std::atoi(argv[1]) : 64;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const int monitors = argc > 3 ? std::atoi(argv[3]) : 1000;

  std::string tmpl = (fs::temp_directory_path() / "statusview-loadXXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  const std::string dir = tmpl;
  {
    auto db = quorvin::servercore::store::Open(dir + "/quorvin.db");
    if (!db) statusview::Must(db.error(), "open");
    statusview::FillSite(**db, kSite, monitors, quorvin::base::time::Now().UnixSec());
    statusview::Must((*db)->Close(), "close");
  }

  server::Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.DBPath = dir + "/quorvin.db";
  cfg.AdminUser = "admin";
  cfg.AdminPass = "load-password-123";
  cfg.MaxAgents = monitors;
  auto started = server::Start(Context(), cfg);
  if (!started) statusview::Must(started.error(), "start");
  std::unique_ptr<server::Server> srv = std::move(*started);
  const std::string hp = srv->BaseURL().substr(std::string("http://").size());

  // The first rollup pass over the week of rows may hold the writer a while at start.
  testhttp::Reply login;
  for (int i = 0; i < 60 && login.status != 200; ++i) {
    testhttp::Conn c(hp);
    login = testhttp::Reply();
    if (c.ok() && c.send("POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                         "{\"username\":\"admin\",\"password\":\"load-password-123\"}"))
      (void)c.readReply(login, 30'000);
  }
  const std::string setCookie = login.header("Set-Cookie");
  if (login.status != 200 || setCookie.empty()) {
    std::fprintf(stderr, "login: %d %s\n", login.status, login.body.c_str());
    return 2;
  }
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Cookie", setCookie.substr(0, setCookie.find(';'))}};
  const std::string target = std::string("/api/v1/sites/") + kSite + "/target-statuses";

  std::atomic<bool> stop{false};
  std::mutex mu;
  Tally all;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Tally mine;
      while (!stop.load()) {
        auto t0 = std::chrono::steady_clock::now();
        testhttp::Conn conn(hp);
        testhttp::Reply r;
        // A request still open when the time is up has till then + 60 s to be answered.
        bool answered = conn.ok() && conn.send("GET", target, headers) &&
                        conn.readReply(r, 60'000 + seconds * 1000);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (answered && r.status == 200 && r.body.find("\"targets\":[") != std::string::npos) {
          ++mine.ok;
          mine.ms.push_back(ms);
        } else {
          ++mine.failed;
          if (mine.firstFailure.empty())
            mine.firstFailure = answered ? std::to_string(r.status) + " " + r.body.substr(0, 200) : "no answer";
        }
      }
      std::lock_guard lk(mu);
      all.ok += mine.ok;
      all.failed += mine.failed;
      all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
      if (all.firstFailure.empty()) all.firstFailure = mine.firstFailure;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  (void)srv->Shutdown(Context());
  srv.reset();
  fs::remove_all(dir);

  std::sort(all.ms.begin(), all.ms.end());
  auto at = [&](double q) {
    return all.ms.empty() ? 0.0 : all.ms[std::min(all.ms.size() - 1, static_cast<size_t>(q * all.ms.size()))];
  };
  std::printf("%d clients, %d s, %d monitors: %lld answered 200 (%.1f/s), %lld failed; latency ms p50 %.1f "
              "p99 %.1f max %.1f\n",
              clients, seconds, monitors, static_cast<long long>(all.ok), static_cast<double>(all.ok) / seconds,
              static_cast<long long>(all.failed), at(0.5), at(0.99), all.ms.empty() ? 0.0 : all.ms.back());
  if (all.failed > 0 || all.ok == 0) {
    std::printf("FAILED: %s\n", all.firstFailure.c_str());
    return 1;
  }
  return 0;
}
