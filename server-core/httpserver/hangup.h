// Tells when the client of a connection that reads nothing (a body waiting for room in the
// budget) closes its side. The socket may hold unread body bytes, so its readability says
// nothing; its peer's end (EPOLLRDHUP) is watched on an epoll set of its own, which the I/O
// threads wait on like any descriptor. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/errors/error.h"
#include "base/thread_annotations.h"

namespace quorvin::servercore::httpserver::detail {

class HangupWatch {
 public:
  // Fails when the kernel gives no epoll set.
  static base::Result<std::unique_ptr<HangupWatch>> Start(boost::asio::io_context& ioc);
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Calls gone() once, on an I/O thread with no lock held, when the peer of fd has closed its
  // side or the socket failed. Returns the watch's id (0 when fd cannot be watched: the caller
  // then learns of the end only when it reads). Remove before fd is closed.
  uint64_t Add(int fd, std::function<void()> gone) EXCLUDES(mu_);
  // Ends a watch; a gone() already on its way may still run.
  void Remove(uint64_t id) EXCLUDES(mu_);

 private:
  HangupWatch(boost::asio::io_context& ioc, int epfd);
  void Wait();
  void Dispatch() EXCLUDES(mu_);

  struct Entry {
    int fd;
    std::function<void()> gone;
  };
  boost::asio::posix::stream_descriptor set_;  // owns the epoll descriptor
  base::Mutex mu_;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace quorvin::servercore::httpserver::detail
