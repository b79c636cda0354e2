/*
 * Checks the command line against a fixed set of accepted arguments, and provides the usage text
 * printed for help and for invalid input.
 */
#include "desktop/internal/cmdline/cmdline.h"

#include "base/text/text.h"

namespace quorvin::desktop::cmdline {

Parsed Parse(const std::vector<std::string>& args) {
  bool help = false, version = false;
  for (const std::string& a : args) {
    if (a == "--help") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--autostart" || base::text::ToLower(a.substr(0, 8)) == "quorvin:") {
      continue;
    } else {
      // The first unknown argument ends parsing, so {"--help", "-x"} is Invalid even though --help
      // came first.
      return Parsed{Action::Invalid, "unknown argument " + base::text::Quote(a)};
    }
  }
  // Help is checked before version, so asking for both prints the usage.
  if (help) return Parsed{Action::Help, ""};
  if (version) return Parsed{Action::Version, ""};
  return Parsed{};
}

std::string Usage() {
  return "Usage: quorvin-desktop [--autostart] [quorvin://incident/<id> | quorvin://storm/<id>]\n"
         "       quorvin-desktop --help | --version\n"
         "\n"
         "Starts Quorvin: the monitoring server on 127.0.0.1:12450, the built-in agent and the tray\n"
         "icon. Without a display it prints the console's address and a one-time login link instead\n"
         "of opening the browser. One instance runs per user: started again, it hands its link (or a\n"
         "request for the console) to the running instance and ends.\n"
         "\n"
         "  --autostart  start without opening the console, as the start-at-login entry does\n"
         "  --help       print this text and exit\n"
         "  --version    print the version and exit\n";
}

}  // namespace quorvin::desktop::cmdline
