// The tray: one StatusNotifierItem on the session bus whose pixmap and tooltip show the overall
// state, with its menu exported over com.canonical.dbusmenu. New builds it without touching the
// bus; Run owns the calling thread (the tray thread): it connects, registers with the
// StatusNotifierWatcher and runs the loop until Quit. Every other operation may be called from
// any thread; bus objects are only touched on the tray thread. Handlers other than OnReady run
// each in a thread of its own. Without a bus or a watcher the tray runs without an icon and
// registers as soon as a watcher appears.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "desktop/internal/status/status.h"

namespace quorvin::desktop::tray {

using base::Error;
using status::State;

// Optional callbacks; an empty one is not called.
struct Handlers {
  std::function<void()> OnReady;  // on the tray thread, once the loop runs
  std::function<void()> OnOpenConsole;
  std::function<void(const std::string&)> OnOpenTarget;  // a deep link handed over
  std::function<void()> OnRetryAgent;
  std::function<void()> OnToggleAutostart;
  std::function<void()> OnToggleUpdateNotify;
  std::function<void()> OnCheckUpdate;
  std::function<void()> OnAbout;
  std::function<void()> OnExit;
  std::function<void()> OnIconLost;
};

// The seven menu texts, in the user's language.
struct MenuTexts {
  std::string OpenConsole, RetryAgent, Autostart, CheckUpdate, UpdateNotify, About, Exit;
};

// Menu item ids; the dbusmenu layout uses them as item ids.
enum MenuID : int32_t {
  kOpenConsole = 1,
  kRetryAgent = 2,
  kExit = 3,
  kAutostart = 4,
  kAbout = 5,
  kCheckUpdate = 6,
  kUpdateNotify = 7,
  kSeparator1 = 100,
  kSeparator2 = 101,
};

// The longest deep link a hand-over may carry.
constexpr size_t kMaxHandOver = 512;

class Tray {
 public:
  Tray(Handlers handlers, MenuTexts texts);
  ~Tray();  // joins the handler threads
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The bus to use; empty (the default) means the user's session bus. Set before Run.
  void SetBusAddress(std::string address);
  // The pause between re-add attempts after the watcher vanished (2 s). Set before Run.
  void SetReaddInterval(base::time::Duration d);

  // Runs the tray on the calling thread until Quit. Fails only when the loop itself cannot be
  // set up; a missing bus or watcher is not a failure.
  Error Run();

  // Runs f on the tray thread, in posting order; before Run it waits for the loop.
  void Post(std::function<void()> f);
  void SetState(State s, std::string tooltip);
  // Menu flags: stored now, shown the next time the menu is read.
  void ShowRetryAgent(bool v);
  void SetAutostartChecked(bool v);
  void SetUpdateNotifyChecked(bool v);
  // Withdraws the icon (drops the item's bus name); harmless twice.
  void RemoveIcon();
  // Withdraws the icon and ends Run.
  void Quit();

  // The running instance's hand-over: a deep link (1 to 512 bytes) starts OnOpenTarget, an
  // empty text (a plain activation) OnOpenConsole. False when the link is refused.
  bool HandOver(const std::string& link);

  // The bus name the item holds while its icon is up ("org.kde.StatusNotifierItem-<pid>-1").
  std::string ItemName() const;

 private:
  struct Bus;  // everything the tray thread owns

  // Starts f in a thread of its own.
  void spawn(const std::function<void()>& f);
  void drain();

  const Handlers handlers_;
  const MenuTexts texts_;
  std::string busAddress_;
  base::time::Duration readdInterval_ = base::time::Second * 2;
  const int wake_;  // eventfd: Post wakes the loop

  mutable base::Mutex mu_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool showRetry_ GUARDED_BY(mu_) = false;
  bool autostartChecked_ GUARDED_BY(mu_) = false;
  bool updateNotifyChecked_ GUARDED_BY(mu_) = false;

  // A handler's thread; done is set when the handler returned, so the thread can be joined.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  base::Mutex tasksMu_;
  std::vector<Task> tasks_ GUARDED_BY(tasksMu_);

  std::unique_ptr<Bus> bus_;  // tray thread only
  friend struct Bus;
};

// The state's icon as ARGB32 in network byte order, size x size pixels: a dark square frame
// around an accent of the state's colour.
std::vector<uint8_t> Pixmap(State s, int size);

}  // namespace quorvin::desktop::tray
