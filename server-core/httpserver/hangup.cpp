/*
 * Reports when a watched socket's peer closes its side, using a private epoll set that Asio waits
 * on as a readable descriptor. Add registers a one-shot EPOLLRDHUP watch under a fresh id and
 * keeps its descriptor and callback in a map; Remove deletes both. When the set turns readable,
 * Dispatch drains the ready events, takes each still-known entry's callback out under the lock,
 * and runs them all after letting it go. Wait then arms the next wait.
 */
#include "server-core/httpserver/hangup.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace quorvin::servercore::httpserver::detail {

base::Result<std::unique_ptr<HangupWatch>> HangupWatch::Start(boost::asio::io_context& ioc) {
  int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return base::errors::New("epoll_create1: " + base::errors::ErrnoText(errno));
  std::unique_ptr<HangupWatch> w(new HangupWatch(ioc, epfd));
  // The first wait is armed here and each handled wait arms the next; without this no hang-up
  // would ever be reported.
  w->Wait();
  return w;
}

HangupWatch::HangupWatch(boost::asio::io_context& ioc, int epfd) : set_(ioc, epfd) {}

HangupWatch::~HangupWatch() {
  boost::system::error_code ignored;
  set_.close(ignored);
}

uint64_t HangupWatch::Add(int fd, std::function<void()> gone) {
  base::MutexLock lock(mu_);
  // Pre-increment starts ids at 1, leaving 0 free as the failure value that Remove ignores.
  uint64_t id = ++next_id_;
  epoll_event ev{};
  // One report is all a watch needs; HUP and ERR come without asking.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  entries_.emplace(id, Entry{fd, std::move(gone)});
  return id;
}

void HangupWatch::Remove(uint64_t id) {
  if (id == 0) return;
  base::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void HangupWatch::Wait() {
  set_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
    if (ec) return;  // closed: the server stops
    Dispatch();
    Wait();
  });
}

void HangupWatch::Dispatch() {
  std::vector<std::function<void()>> gone;
  std::array<epoll_event, 64> evs;
  for (;;) {
    // A zero timeout only collects what is already pending, so the I/O thread never blocks here.
    int n = ::epoll_wait(set_.native_handle(), evs.data(), static_cast<int>(evs.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      base::MutexLock lock(mu_);
      for (int i = 0; i < n; ++i) {
        // An id removed meanwhile is gone from the map; its descriptor may have been reused.
        // (epoll_event is packed: its field is copied out, not bound.)
        const uint64_t id = evs[static_cast<size_t>(i)].data.u64;
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, it->second.fd, nullptr);
        gone.push_back(std::move(it->second.gone));
        entries_.erase(it);
      }
    }
    // Fewer events than the array holds means the set is drained; a full array may leave more, so
    // it reads again.
    if (n < static_cast<int>(evs.size())) break;
  }
  // The callbacks run with no lock held, so a gone() may call Add or Remove without deadlocking.
  for (auto& g : gone) g();
}

}  // namespace quorvin::servercore::httpserver::detail
