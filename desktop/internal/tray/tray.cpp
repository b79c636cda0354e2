/*
 * Runs a StatusNotifierItem tray icon with a dbusmenu menu on the session bus, using sd-bus and
 * one sd-event loop. Run builds the Bus state on its caller's thread, connects, tries to register
 * with the watcher and then loops there. Other threads change the icon or menu only through Post,
 * which queues a closure and wakes the loop through an eventfd, so bus_ is touched only on the
 * loop thread. Clicks, activation and hand-overs reach application handlers through spawn, each on
 * a jthread of its own. If the watcher goes away after an icon was shown, a timed re-add sequence
 * retries registration and reports OnIconLost when it keeps failing.
 */
#include "desktop/internal/tray/tray.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.h"

namespace quorvin::desktop::tray {

namespace {

// Bus names, object paths and interfaces of the StatusNotifierItem and dbusmenu protocols.
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemIface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuIface[] = "com.canonical.dbusmenu";
// Tries per re-add sequence, the first one included: startSequence sets attempts to 1 and failed
// rearms only while attempts is below 6, so there are six tries before giving up.
constexpr int kReaddAttempts = 6;
// One second for the watcher's reply; on timeout sd-bus delivers an error reply, which counts as a
// failure like any other.
constexpr uint64_t kRegisterTimeoutUsec = 1'000'000;
// Two pixmap sizes: hosts pick the one nearest their panel size.
constexpr int kSizes[] = {22, 44};

// sd-bus returns negative errno values, while errno itself is positive; both map to the same text.
std::string errnoText(int r) { return base::errors::ErrnoText(r < 0 ? -r : r); }

// One menu entry as the dbusmenu layout shows it.
struct Item {
  int32_t id;
  std::string label;
  // A separator shows no label; a checkmark item also reports checked as its toggle state.
  bool separator = false;
  bool checkmark = false;
  bool checked = false;
};

// Builds a(iiay) with one (width, height, bytes) entry per size in kSizes, the bytes from Pixmap.
// The first failure skips the rest and the closing, and the negative code goes back to the
// property getter.
int appendPixmaps(sd_bus_message* m, State s) {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  for (int size : kSizes) {
    if (r < 0) break;
    const std::vector<uint8_t> px = Pixmap(s, size);
    r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", size, size);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', px.data(), px.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// An empty array for the overlay and attention pixmaps, which this item never fills.
int appendEmptyPixmaps(sd_bus_message* m) {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

// Everything the tray thread owns: the loop, the bus connection and the icon's state.
struct Tray::Bus {
  // Back-pointer to the owning Tray, for its handlers, texts, menu flags, spawn and settings.
  Tray* t;
  sd_event* ev = nullptr;
  sd_event_source* wakeSrc = nullptr;
  sd_event_source* readdTimer = nullptr;
  sd_bus* bus = nullptr;  // null: no session bus, no icon
  sd_bus_slot* itemSlot = nullptr;
  sd_bus_slot* menuSlot = nullptr;
  sd_bus_slot* matchSlot = nullptr;
  std::string name;
  // The item's bus name has been granted; attempt asks for it again until it is.
  bool nameHeld = false;
  bool everShown = false;  // an icon was up once: only then is its loss fatal
  bool removed = false;    // RemoveIcon or Quit: never register again
  bool loggedHeadless = false;
  // A re-add sequence is running; attempts counts its tries so far.
  bool readdActive = false;
  int attempts = 0;
  State curState = State::Busy;
  std::string curTip = "Quorvin";
  // Sent with LayoutUpdated and in every GetLayout reply, so hosts can tell a newer layout.
  uint32_t menuRev = 1;

  explicit Bus(Tray* tray) : t(tray) {}

  ~Bus() {
    sd_bus_slot_unref(itemSlot);
    sd_bus_slot_unref(menuSlot);
    sd_bus_slot_unref(matchSlot);
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    sd_event_source_unref(readdTimer);
    sd_event_source_unref(wakeSrc);
    sd_event_unref(ev);
  }

  // With no address set it opens the user's session bus; otherwise it builds a client connection
  // to the given address. It then hangs the bus on the loop, exports the item and the menu with
  // this as userdata, and watches NameOwnerChanged for the watcher's name. Any step's failure
  // returns at once with the errno text.
  Error connect() {
    int r = 0;
    if (t->busAddress_.empty()) {
      r = sd_bus_open_user(&bus);
    } else {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, t->busAddress_.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) return base::errors::New(errnoText(r));
    (void)sd_bus_set_exit_on_disconnect(bus, 0);
    r = sd_bus_attach_event(bus, ev, SD_EVENT_PRIORITY_NORMAL);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, &itemSlot, kItemPath, kItemIface, kItemVtable, this);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, &menuSlot, kMenuPath, kMenuIface, kMenuVtable, this);
    if (r >= 0)
      r = sd_bus_add_match(bus, &matchSlot,
                           "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                           "DBus',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                           &Bus::onWatcherOwner, this);
    if (r < 0) return base::errors::New(errnoText(r));
    return Error();
  }

  // --- registration and the re-add sequence ---

  void attempt(bool in_sequence) {
    if (bus == nullptr || removed) return;
    // Registration goes ahead whatever this request returns; a refused name is asked for again on
    // the next attempt.
    if (!nameHeld) nameHeld = sd_bus_request_name(bus, name.c_str(), 0) >= 0;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, kWatcher, kWatcherPath, kWatcher,
                                           "RegisterStatusNotifierItem");
    if (r >= 0) r = sd_bus_message_append(m, "s", name.c_str());
    if (r >= 0)
      r = sd_bus_call_async(bus, nullptr, m, in_sequence ? &Bus::onSequenceReply : &Bus::onPlainReply,
                            this, kRegisterTimeoutUsec);
    sd_bus_message_unref(m);
    if (r < 0) failed(in_sequence);
  }

  // Any method error, a timeout included, is a failure in the sequence; success ends the sequence.
  static int onSequenceReply(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* b = static_cast<Bus*>(self);
    if (sd_bus_message_is_method_error(m, nullptr)) b->failed(true);
    else b->succeeded();
    return 0;
  }

  // Reply to a plain attempt, made at start or when a watcher appears; a failure here only logs
  // and never arms the re-add timer.
  static int onPlainReply(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* b = static_cast<Bus*>(self);
    if (sd_bus_message_is_method_error(m, nullptr)) b->failed(false);
    else b->succeeded();
    return 0;
  }

  // Resets loggedHeadless so the headless message can show again if the icon is later lost before
  // any success.
  void succeeded() {
    if (removed) return;
    everShown = true;
    loggedHeadless = false;
    endSequence();
  }

  // Outside a sequence a failure logs once, and only while no icon was ever shown. Inside a
  // sequence it arms a one-shot timer of readdInterval_ while attempts is below kReaddAttempts;
  // otherwise, or if the timer cannot be armed, it gives up.
  void failed(bool in_sequence) {
    if (!in_sequence) {
      if (!everShown && !loggedHeadless) {
        loggedHeadless = true;
        base::log::Print(
            "tray: no StatusNotifierWatcher on the session bus; running without an icon until one appears");
      }
      return;
    }
    // A late reply after the sequence ended must not arm a new timer.
    if (!readdActive) return;
    if (attempts < kReaddAttempts) {
      // The interval's count divided by 1000 is passed to sd-event as microseconds, which treats
      // the count as nanoseconds; for example 500 ms gives 500000.
      const uint64_t usec = static_cast<uint64_t>(t->readdInterval_.count() / 1000);
      // The old timer source is dropped before a new one is armed, so there is at most one re-add
      // timer.
      sd_event_source_unref(readdTimer);
      readdTimer = nullptr;
      if (sd_event_add_time_relative(ev, &readdTimer, CLOCK_MONOTONIC, usec, 0, &Bus::onReaddTimer, this) < 0)
        giveUp();
      return;
    }
    giveUp();
  }

  void giveUp() {
    readdActive = false;
    // The handler runs on its own thread, so the loop keeps serving while the application reacts
    // to the lost icon.
    t->spawn(t->handlers_.OnIconLost);
  }

  static int onReaddTimer(sd_event_source*, uint64_t, void* self) {
    auto* b = static_cast<Bus*>(self);
    // A timer that fires after endSequence does nothing.
    if (!b->readdActive) return 0;
    b->attempts++;
    b->attempt(true);
    return 0;
  }

  void startSequence() {
    // Losing the watcher again during a sequence does not restart the count.
    if (readdActive) return;
    readdActive = true;
    attempts = 1;
    attempt(true);
  }

  void endSequence() {
    readdActive = false;
    if (readdTimer != nullptr) {
      (void)sd_event_source_set_enabled(readdTimer, SD_EVENT_OFF);
      sd_event_source_unref(readdTimer);
      readdTimer = nullptr;
    }
  }

  // The signal carries name, old owner and new owner, and an empty new owner means the watcher
  // left. A new owner gets one plain attempt, which also covers a watcher that appears after a
  // start without one.
  static int onWatcherOwner(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* b = static_cast<Bus*>(self);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (name == nullptr || std::strcmp(name, kWatcher) != 0 || b->removed) return 0;
    if (new_owner == nullptr || *new_owner == '\0') {
      // The panel went away with our icon; it may come back within the sequence.
      if (b->everShown) b->startSequence();
    } else {
      b->attempt(false);
    }
    return 0;
  }

  // removed is set first, so replies and timers that arrive later do nothing; then the bus name is
  // given up.
  void removeIcon() {
    removed = true;
    endSequence();
    if (bus != nullptr && nameHeld) (void)sd_bus_release_name(bus, name.c_str());
    nameHeld = false;
  }

  // State and tip are stored even without a bus, so the getters always answer the latest values;
  // NewIcon and NewToolTip make hosts read IconPixmap and ToolTip again.
  void setState(State s, std::string tip) {
    curState = s;
    curTip = std::move(tip);
    if (bus == nullptr) return;
    (void)sd_bus_emit_signal(bus, kItemPath, kItemIface, "NewIcon", "");
    (void)sd_bus_emit_signal(bus, kItemPath, kItemIface, "NewToolTip", "");
  }

  // The revision moves even without a bus, so GetLayout stays consistent if one is attached.
  void menuChanged() {
    menuRev++;
    if (bus == nullptr) return;
    (void)sd_bus_emit_signal(bus, kMenuPath, kMenuIface, "LayoutUpdated", "ui", menuRev, int32_t{0});
  }

  // --- the item ---

  static int getString(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply,
                       void* self, sd_bus_error*) {
    auto* b = static_cast<Bus*>(self);
    std::string v;
    if (std::strcmp(prop, "Category") == 0) v = "ApplicationStatus";
    else if (std::strcmp(prop, "Id") == 0) v = "quorvin";
    else if (std::strcmp(prop, "Title") == 0) v = "Quorvin";
    else if (std::strcmp(prop, "Status") == 0) v = "Active";
    (void)b;
    return sd_bus_message_append(reply, "s", v.c_str());
  }

  static int getWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                         sd_bus_error*) {
    return sd_bus_message_append(reply, "i", int32_t{0});
  }

  static int getFalse(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
  }

  static int getMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
    return sd_bus_message_append(reply, "o", kMenuPath);
  }

  static int getIconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                           void* self, sd_bus_error*) {
    return appendPixmaps(reply, static_cast<Bus*>(self)->curState);
  }

  static int getNoPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                         sd_bus_error*) {
    return appendEmptyPixmaps(reply);
  }

  static int getToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* self, sd_bus_error*) {
    auto* b = static_cast<Bus*>(self);
    // ToolTip is (icon name, pixmaps, title, text): an empty name, the state's pixmaps, the tip as
    // title and an empty text.
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = appendPixmaps(reply, b->curState);
    if (r >= 0) r = sd_bus_message_append(reply, "ss", b->curTip.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  static int getEmpty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "");
  }

  static int activate(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* b = static_cast<Bus*>(self);
    // The console opens on a handler thread, and the method replies at once.
    b->t->spawn(b->t->handlers_.OnOpenConsole);
    return sd_bus_reply_method_return(m, "");
  }

  static int ignore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  // Properties without SD_BUS_VTABLE_PROPERTY_CONST are read through their getter on each request,
  // so IconPixmap and ToolTip follow setState.
  static constexpr sd_bus_vtable kItemVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Category", "s", &Bus::getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Id", "s", &Bus::getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Title", "s", &Bus::getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", &Bus::getString, 0, 0),
      SD_BUS_PROPERTY("WindowId", "i", &Bus::getWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconName", "s", &Bus::getEmpty, 0, 0),
      SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &Bus::getIconPixmap, 0, 0),
      SD_BUS_PROPERTY("OverlayIconName", "s", &Bus::getEmpty, 0, 0),
      SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &Bus::getNoPixmap, 0, 0),
      SD_BUS_PROPERTY("AttentionIconName", "s", &Bus::getEmpty, 0, 0),
      SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &Bus::getNoPixmap, 0, 0),
      SD_BUS_PROPERTY("AttentionMovieName", "s", &Bus::getEmpty, 0, 0),
      SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &Bus::getToolTip, 0, 0),
      SD_BUS_PROPERTY("ItemIsMenu", "b", &Bus::getFalse, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Menu", "o", &Bus::getMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("ContextMenu", "ii", "", &Bus::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Activate", "ii", "", &Bus::activate, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SecondaryActivate", "ii", "", &Bus::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Scroll", "is", "", &Bus::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("NewTitle", "", 0),
      SD_BUS_SIGNAL("NewIcon", "", 0),
      SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
      SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
      SD_BUS_SIGNAL("NewToolTip", "", 0),
      SD_BUS_SIGNAL("NewStatus", "s", 0),
      SD_BUS_VTABLE_END};

  // --- the menu ---

  std::vector<Item> items() const {
    // The menu is built fresh on each call from the texts and three flags. The flags are copied
    // under mu_, because setters on other threads write them. Retry shows only while showRetry_ is
    // set, which shifts later positions but never the ids.
    const MenuTexts& x = t->texts_;
    std::vector<Item> out{{kOpenConsole, x.OpenConsole}};
    bool retry, autostart, notify;
    {
      base::MutexLock l(t->mu_);
      retry = t->showRetry_;
      autostart = t->autostartChecked_;
      notify = t->updateNotifyChecked_;
    }
    if (retry) out.push_back({kRetryAgent, x.RetryAgent});
    out.push_back({kSeparator1, "", true});
    out.push_back({kAutostart, x.Autostart, false, true, autostart});
    out.push_back({kCheckUpdate, x.CheckUpdate});
    out.push_back({kUpdateNotify, x.UpdateNotify, false, true, notify});
    out.push_back({kAbout, x.About});
    out.push_back({kSeparator2, "", true});
    out.push_back({kExit, x.Exit});
    return out;
  }

  // Writes one {key: variant} entry; v is read as a C string, an int32, or otherwise an int used
  // as the boolean.
  static int appendProp(sd_bus_message* m, const char* key, const char* type, const void* v) {
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", key);
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
    if (r >= 0) {
      if (std::strcmp(type, "s") == 0) r = sd_bus_message_append(m, "s", static_cast<const char*>(v));
      else if (std::strcmp(type, "i") == 0) r = sd_bus_message_append(m, "i", *static_cast<const int32_t*>(v));
      else r = sd_bus_message_append(m, "b", *static_cast<const int*>(v));
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // A separator carries only its type and every other item a label; checkmark items add
  // toggle-type and a toggle-state of 0 or 1.
  static int appendItemProps(sd_bus_message* m, const Item& it) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0 && it.separator) r = appendProp(m, "type", "s", "separator");
    if (r >= 0 && !it.separator) r = appendProp(m, "label", "s", it.label.c_str());
    if (r >= 0 && it.checkmark) {
      const int32_t state = it.checked ? 1 : 0;
      r = appendProp(m, "toggle-type", "s", "checkmark");
      if (r >= 0) r = appendProp(m, "toggle-state", "i", &state);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // A node is (id, properties, children); these items never have children, so the last array stays
  // empty.
  static int appendNode(sd_bus_message* m, const Item& it) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", it.id);
    if (r >= 0) r = appendItemProps(m, it);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // The requested property names are never read, and every property is sent. Parent 0 gives the
  // root, marked children-display submenu, with each item as a child unless depth is 0. A nonzero
  // parent gives just that item, and an id that is not in the current menu is an InvalidArgs
  // error.
  static int getLayout(sd_bus_message* m, void* self, sd_bus_error* err) {
    auto* b = static_cast<Bus*>(self);
    int32_t parent = 0, depth = 0;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    const std::vector<Item> items = b->items();
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", b->menuRev);
    if (parent != 0) {
      const Item* found = nullptr;
      for (const Item& it : items)
        if (it.id == parent) found = &it;
      if (found == nullptr) {
        sd_bus_message_unref(reply);
        return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item");
      }
      if (r >= 0) r = appendNode(reply, *found);
    } else {
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
      if (r >= 0) r = sd_bus_message_append(reply, "i", int32_t{0});
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sv}");
      if (r >= 0) r = appendProp(reply, "children-display", "s", "submenu");
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "v");
      for (const Item& it : items) {
        // Depth 0 asks for no children; -1 or any positive depth gets every item, since none has
        // children of its own.
        if (r < 0 || depth == 0) break;
        r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
        if (r >= 0) r = appendNode(reply, it);
        if (r >= 0) r = sd_bus_message_close_container(reply);
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int getGroupProperties(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* b = static_cast<Bus*>(self);
    const int32_t* ids = nullptr;
    size_t n = 0;
    int r = sd_bus_message_read_array(m, 'i', reinterpret_cast<const void**>(&ids), &n);
    if (r < 0) return r;
    // The array length comes back in bytes, so 12 bytes are 3 ids.
    n /= sizeof(int32_t);
    const std::vector<Item> items = b->items();
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (const Item& it : items) {
      // An empty id list asks for every item; ids not in the menu are skipped without an error.
      bool wanted = n == 0;
      for (size_t i = 0; i < n && !wanted; i++) wanted = ids[i] == it.id;
      if (!wanted || r < 0) continue;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", it.id);
      if (r >= 0) r = appendItemProps(reply, it);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // Only label, and toggle-state for checkmark items, are answered; any other key or id is an
  // InvalidArgs error.
  static int getProperty(sd_bus_message* m, void* self, sd_bus_error* err) {
    auto* b = static_cast<Bus*>(self);
    int32_t id = 0;
    const char* key = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &key);
    if (r < 0) return r;
    for (const Item& it : b->items()) {
      if (it.id != id) continue;
      if (std::strcmp(key, "label") == 0) return sd_bus_reply_method_return(m, "v", "s", it.label.c_str());
      if (std::strcmp(key, "toggle-state") == 0 && it.checkmark)
        return sd_bus_reply_method_return(m, "v", "i", it.checked ? 1 : 0);
    }
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "unknown menu property");
  }

  // Separators and unknown ids do nothing; each handler runs on its own thread through spawn.
  void clicked(int32_t id) {
    const Handlers& h = t->handlers_;
    switch (id) {
      case kOpenConsole: t->spawn(h.OnOpenConsole); break;
      case kRetryAgent: t->spawn(h.OnRetryAgent); break;
      case kAutostart: t->spawn(h.OnToggleAutostart); break;
      case kCheckUpdate: t->spawn(h.OnCheckUpdate); break;
      case kUpdateNotify: t->spawn(h.OnToggleUpdateNotify); break;
      case kAbout: t->spawn(h.OnAbout); break;
      case kExit: t->spawn(h.OnExit); break;
      default: break;
    }
  }

  static int event(sd_bus_message* m, void* self, sd_bus_error*) {
    int32_t id = 0;
    const char* kind = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &kind);
    if (r < 0) return r;
    // Kinds other than clicked are acknowledged and ignored.
    if (std::strcmp(kind, "clicked") == 0) static_cast<Bus*>(self)->clicked(id);
    return sd_bus_reply_method_return(m, "");
  }

  static int eventGroup(sd_bus_message* m, void* self, sd_bus_error*) {
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    // enter_container returns 0 at the end of the array, which ends the loop without an error.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* kind = nullptr;
      r = sd_bus_message_read(m, "is", &id, &kind);
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0) r = sd_bus_message_exit_container(m);
      // Each entry is left before it is acted on, so the parser is back in the array before the
      // next round.
      if (r >= 0 && std::strcmp(kind, "clicked") == 0) static_cast<Bus*>(self)->clicked(id);
    }
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    // The reply lists the ids not found, and is always empty here.
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', nullptr, 0);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int aboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
    // The layout is built from the current flags on every read, so the host never needs to ask
    // again because of the opening itself; flag changes are announced with LayoutUpdated.
    return sd_bus_reply_method_return(m, "b", 0);
  }

  // Both arrays, the ids to update and the ids not found, are sent empty.
  static int aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', nullptr, 0);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', nullptr, 0);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int getVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                        sd_bus_error*) {
    return sd_bus_message_append(reply, "u", uint32_t{3});
  }

  static int getMenuString(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply,
                           void*, sd_bus_error*) {
    // One getter for both string properties: ltr for TextDirection, and normal for Status.
    return sd_bus_message_append(reply, "s", std::strcmp(prop, "TextDirection") == 0 ? "ltr" : "normal");
  }

  static int getThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                          sd_bus_error*) {
    // An empty string array: no extra icon theme path.
    return sd_bus_message_append_strv(reply, nullptr);
  }

  static constexpr sd_bus_vtable kMenuVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Version", "u", &Bus::getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("TextDirection", "s", &Bus::getMenuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", &Bus::getMenuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconThemePath", "as", &Bus::getThemePath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", &Bus::getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", &Bus::getGroupProperties,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetProperty", "is", "v", &Bus::getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Event", "isvu", "", &Bus::event, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", &Bus::eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("AboutToShow", "i", "b", &Bus::aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", &Bus::aboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
      SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
      SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
      SD_BUS_VTABLE_END};

  // The eventfd is nonblocking, so the loop empties its counter and stops at EAGAIN. drain then
  // runs every queued closure, including ones posted while it runs.
  static int onWake(sd_event_source*, int, uint32_t, void* self) {
    auto* b = static_cast<Bus*>(self);
    uint64_t n;
    while (read(b->t->wake_, &n, sizeof n) > 0) {
    }
    b->t->drain();
    return 0;
  }
};

// The eventfd is made nonblocking; if it cannot be created, wake_ stays negative, and Run reports
// that before anything else.
Tray::Tray(Handlers handlers, MenuTexts texts)
    : handlers_(std::move(handlers)), texts_(std::move(texts)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Handler threads are taken out under tasksMu_ and joined after the lock is released, so a handler
// that reaches spawn while finishing can still take tasksMu_.
Tray::~Tray() {
  std::vector<Task> tasks;
  {
    base::MutexLock l(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
  if (wake_ >= 0) close(wake_);
}

void Tray::SetBusAddress(std::string address) { busAddress_ = std::move(address); }
void Tray::SetReaddInterval(base::time::Duration d) { readdInterval_ = d; }

// The pid in the name keeps two processes from asking for the same bus name.
std::string Tray::ItemName() const { return fmt::format("org.kde.StatusNotifierItem-{}-1", getpid()); }

// Blocks the calling thread in the event loop until Quit. Without a session bus it still loops, so
// posts and handlers keep working, only with no icon.
Error Tray::Run() {
  if (wake_ < 0) return base::errors::New("tray: eventfd: " + errnoText(errno));
  bus_ = std::make_unique<Bus>(this);
  Bus& b = *bus_;
  b.name = ItemName();
  int r = sd_event_new(&b.ev);
  if (r >= 0) r = sd_event_add_io(b.ev, &b.wakeSrc, wake_, EPOLLIN, &Bus::onWake, &b);
  if (r < 0) {
    bus_.reset();
    return base::errors::New("tray: event loop: " + errnoText(r));
  }
  if (Error e = b.connect()) {
    base::log::Printf("tray: no session bus ({}); running without an icon", e.text());
    // A connection left half open by the failed connect is closed and cleared, so every later bus
    // step is skipped.
    if (b.bus != nullptr) sd_bus_flush_close_unref(b.bus);
    b.bus = nullptr;
  } else {
    b.attempt(false);
  }
  // OnReady is queued rather than called, so it runs on the loop thread once the loop starts.
  if (handlers_.OnReady) Post(handlers_.OnReady);
  r = sd_event_loop(b.ev);
  bus_.reset();
  if (r < 0) return base::errors::New("tray: event loop: " + errnoText(r));
  return Error();
}

// Queues under mu_, then adds one to the eventfd counter; several posts before the loop wakes give
// one wake-up, and drain runs them all in order.
void Tray::Post(std::function<void()> f) {
  {
    base::MutexLock l(mu_);
    queue_.push_back(std::move(f));
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

// Takes one closure at a time and runs it with mu_ released, so a closure can call Post, which
// locks mu_, without deadlock.
void Tray::drain() {
  for (;;) {
    std::function<void()> f;
    {
      base::MutexLock l(mu_);
      if (queue_.empty()) return;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    if (f) f();
  }
}

void Tray::SetState(State s, std::string tooltip) {
  Post([this, s, tip = std::move(tooltip)]() mutable { bus_->setState(s, std::move(tip)); });
}

// The flag is written under mu_ at once; the posted closure only moves the revision and announces
// it, and the host reads the new flag through items on its next GetLayout.
void Tray::ShowRetryAgent(bool v) {
  {
    base::MutexLock l(mu_);
    showRetry_ = v;
  }
  Post([this] { bus_->menuChanged(); });
}

void Tray::SetAutostartChecked(bool v) {
  {
    base::MutexLock l(mu_);
    autostartChecked_ = v;
  }
  Post([this] { bus_->menuChanged(); });
}

void Tray::SetUpdateNotifyChecked(bool v) {
  {
    base::MutexLock l(mu_);
    updateNotifyChecked_ = v;
  }
  Post([this] { bus_->menuChanged(); });
}

void Tray::RemoveIcon() {
  Post([this] { bus_->removeIcon(); });
}

void Tray::Quit() {
  // removeIcon runs first, so the name is released and the sequence ended before the loop exits.
  Post([this] {
    bus_->removeIcon();
    (void)sd_event_exit(bus_->ev, 0);
  });
}

// An empty link opens the console and always succeeds. A link longer than kMaxHandOver, or one
// with no OnOpenTarget handler, is refused with false. The task keeps its own copy of the link, so
// the handler does not depend on the caller's string.
bool Tray::HandOver(const std::string& link) {
  if (link.empty()) {
    spawn(handlers_.OnOpenConsole);
    return true;
  }
  if (link.size() > kMaxHandOver || !handlers_.OnOpenTarget) return false;
  spawn([f = handlers_.OnOpenTarget, link] { f(link); });
  return true;
}

void Tray::spawn(const std::function<void()>& f) {
  // An empty handler is dropped without starting a thread.
  if (!f) return;
  base::MutexLock l(tasksMu_);
  // Joins the handler threads that have finished, so a long run does not pile them up.
  std::erase_if(tasks_, [](const Task& task) { return task.done->load(); });
  // The flag is shared by the thread and its list entry, and set only after f returns, so erase_if
  // removes, and joins, only threads that are already ending.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([f, done] {
                          f();
                          done->store(true);
                        })});
}

}  // namespace quorvin::desktop::tray
