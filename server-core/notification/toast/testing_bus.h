// A private session bus for the tests of code that talks to the desktop over D-Bus: dbus-daemon
// run by the test on a socket of its own, ended with the object. Header-only; for tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

extern char** environ;

namespace quorvin::servercore::notification::toast {

class TestBus {
 public:
  // Listens on socket, or on "bus" in its own temporary directory when socket is empty (a test
  // that starts the bus again at the same address names the socket itself).
  explicit TestBus(std::string socket = "") : socket_(std::move(socket)) {
    char tmpl[] = "/tmp/qv-bus-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    if (socket_.empty()) socket_ = dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf") << kConfig;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string config = "--config-file=" + dir_ + "/bus.conf";
    const std::string address = "--address=" + Address();
    const char* argv[] = {"dbus-daemon", config.c_str(), address.c_str(), "--print-address", "--nofork", nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The daemon prints its address once it listens.
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') printed_ += c;
    ::close(out[0]);
  }
  ~TestBus() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  bool Ready() const { return pid_ > 0 && !printed_.empty(); }
  std::string Address() const { return "unix:path=" + socket_; }
  // Ends the daemon and removes its socket.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::filesystem::remove(socket_);
  }

 private:
  // A session bus where anyone may own any name; the address comes from the command line.
  static constexpr char kConfig[] =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:tmpdir=/tmp</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";

  std::string dir_, socket_;
  pid_t pid_ = -1;
  std::string printed_;
};

}  // namespace quorvin::servercore::notification::toast
