/*
 * Makes the unpackaged Linux app the handler for its URL type: Register writes a hidden desktop
 * entry into the XDG data home's applications directory, then edits mimeapps.list in the config
 * home so that entry becomes the default. WithDefault touches only the app's key in the first
 * [Default Applications] group and keeps every other line. Packaged builds return without writing
 * anything.
 */
#include "desktop/internal/urlscheme/urlscheme.h"

#include <vector>

#include "base/text/text.h"
#include "desktop/internal/appdata/appdata.h"
#include "desktop/internal/packaging/packaging.h"
#include "desktop/internal/xdg/xdg.h"

namespace quorvin::desktop::urlscheme {

namespace errors = base::errors;
namespace text = base::text;
using base::Error;

namespace {

constexpr std::string_view kGroup = "[Default Applications]";

// Any line whose trimmed form starts with '[' counts as a group header, whatever its name.
bool IsGroup(std::string_view line) {
  line = text::TrimSpace(line);
  return !line.empty() && line.front() == '[';
}

// The key is compared after trimming, so "  key = x" still matches.
bool IsOurKey(std::string_view line) {
  size_t eq = line.find('=');
  return eq != std::string_view::npos && text::TrimSpace(line.substr(0, eq)) == kMimeType;
}

}  // namespace

// Exec passes the clicked URL through %u, and NoDisplay keeps the entry out of application menus.
std::string EntryText(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorvin\n"
         "Comment=Opens Quorvin incident and storm links\n"
         "Exec=" + xdg::ExecArg(exe) + " %u\n"
         "MimeType=" + kMimeType + ";\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

// For "[Default Applications]\na=b\n\n[Other]\n" the scan ends at [Other] with group_end 2, so our
// line goes right after a=b, ahead of the blank line.
std::string WithDefault(std::string_view mimeapps) {
  const std::string ours = std::string(kMimeType) + "=" + kEntryName;
  std::vector<std::string> lines = text::Split(mimeapps, "\n");
  // Split of text ending in a newline yields a trailing empty element; dropping it avoids an extra
  // blank line once every line is rejoined with "\n".
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final newline
  bool in_group = false, done = false;
  size_t group_end = lines.size();  // where the group's last non-blank line ends
  bool have_group = false;
  for (size_t i = 0; i < lines.size() && !done; i++) {
    if (IsGroup(lines[i])) {
      // Leaving the wanted group stops the scan, so only its first occurrence is edited.
      if (in_group) break;
      in_group = text::TrimSpace(lines[i]) == kGroup;
      if (in_group) {
        have_group = true;
        group_end = i + 1;
      }
      continue;
    }
    if (!in_group) continue;
    if (IsOurKey(lines[i])) {
      lines[i] = ours;
      done = true;
    } else if (!text::TrimSpace(lines[i]).empty()) {
      group_end = i + 1;
    }
  }
  if (!done && have_group) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(group_end), ours);
  } else if (!done) {
    // A blank separator is added only when the text does not already end in a blank line.
    if (!lines.empty() && !text::TrimSpace(lines.back()).empty()) lines.push_back("");
    lines.push_back(std::string(kGroup));
    lines.push_back(ours);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Error Register() {
  // A packaged app is not registered here and reports no error.
  if (packaging::Packaged()) return Error();
  auto exe = xdg::Executable();
  if (!exe) return errors::Wrap(exe.error(), "urlscheme");
  auto data = xdg::DataHome();
  if (!data) return errors::Wrap(data.error(), "urlscheme");
  auto config = xdg::ConfigHome();
  if (!config) return errors::Wrap(config.error(), "urlscheme");

  const std::string apps = *data + "/applications";
  if (Error err = appdata::MakeDir(apps, 0700, false)) return errors::Wrap(err, "urlscheme");
  if (Error err = appdata::WriteFile(apps, kEntryName, EntryText(*exe), 0644))
    return errors::Wrap(err, "urlscheme");

  if (Error err = appdata::MakeDir(*config, 0700, false)) return errors::Wrap(err, "urlscheme");
  // A missing mimeapps.list reads as an empty optional and becomes "" below, so the file is
  // created with just our group.
  auto current = appdata::ReadFile(*config + "/mimeapps.list");
  if (!current) return errors::Wrap(current.error(), "urlscheme");
  return errors::Wrap(
      appdata::WriteFile(*config, "mimeapps.list", WithDefault(current->value_or("")), 0644), "urlscheme");
}

}  // namespace quorvin::desktop::urlscheme
