// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request it receives and
// answers each with whatever the test's handler returns, or never answers at all. One thread per
// connection; Stop (or the destructor) closes every socket and joins the threads. The recorded
// requests may be read from the test's thread while the server runs.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server-core/notification/http_client.h"

namespace quorvin::servercore::notification::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<HttpHeader> headers;
  std::string body;
  std::string Header(std::string_view name) const;  // first value, any case; empty when missing
};

struct CannedReply {
  int status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
  bool never_answer = false;  // keep the connection open and silent
};

class HttpTestServer {
 public:
  using Handler = std::function<CannedReply(const ReceivedRequest&)>;

  // Listens on 127.0.0.1 on a free port; every request gets handler's reply.
  explicit HttpTestServer(Handler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string base() const;
  int port() const { return port_; }
  std::vector<ReceivedRequest> requests() const;
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written once by Stop to wake every poll
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quorvin::servercore::notification::testing
