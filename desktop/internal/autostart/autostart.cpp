/*
 * Manages the login autostart entry as a file in the XDG config home's autostart directory; Dir is
 * the one place that path is derived. Enabled reads the entry through appdata::ReadFile and scans
 * its lines. Set either deletes the entry or writes EntryText for the current executable through
 * appdata::WriteFile. Silent only inspects the arguments.
 */
#include "desktop/internal/autostart/autostart.h"

#include <unistd.h>

#include <cerrno>

#include "base/text/text.h"
#include "desktop/internal/appdata/appdata.h"
#include "desktop/internal/xdg/xdg.h"

namespace quorvin::desktop::autostart {

namespace errors = base::errors;
using base::Error;

namespace {

base::Result<std::string> Dir() {
  auto config = xdg::ConfigHome();
  if (!config) return errors::Wrap(config.error(), "autostart");
  return *config + "/autostart";
}

}  // namespace

std::string EntryText(const std::string& exe) {
  // The executable path goes through xdg::ExecArg before the flag is appended, so Exec names the
  // path as one argument followed by --autostart.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorvin\n"
         "Comment=Network-quality monitor\n"
         "Exec=" + xdg::ExecArg(exe) + " " + kFlag + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

base::Result<bool> Enabled() {
  auto dir = Dir();
  if (!dir) return dir.error();
  auto text = appdata::ReadFile(*dir + "/" + kEntryName);
  if (!text) return errors::Wrap(text.error(), "autostart");
  if (!text->has_value()) return false;
  for (std::string_view line : base::text::Split(**text, "\n")) {
    // Only a line that is exactly Hidden=true after trimming turns the entry off; Hidden=false or
    // any other line leaves it on.
    if (base::text::TrimSpace(line) == "Hidden=true") return false;
  }
  return true;
}

Error Set(bool on) {
  auto dir = Dir();
  if (!dir) return dir.error();
  if (!on) {
    const std::string path = *dir + "/" + kEntryName;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return errors::New("autostart: remove " + path + ": " + errors::ErrnoText(errno));
    return Error();
  }
  auto exe = xdg::Executable();
  if (!exe) return errors::Wrap(exe.error(), "autostart");
  // With narrow false, a new autostart directory is created 0700 but an existing one keeps the
  // user's rights; the entry itself is written 0644.
  if (Error err = appdata::MakeDir(*dir, 0700, false)) return errors::Wrap(err, "autostart");
  return errors::Wrap(appdata::WriteFile(*dir, kEntryName, EntryText(*exe), 0644), "autostart");
}

bool Silent(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == kFlag) return true;
  return false;
}

}  // namespace quorvin::desktop::autostart
