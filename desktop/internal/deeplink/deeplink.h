// Deep links: "quorvin://incident/<id>" and "quorvin://storm/<id>", the only links the desktop
// opens, whether they come from the command line, a second instance or a notification.
// Pure functions and a plain value; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace quorvin::desktop::deeplink {

enum Kind : int { kNone = 0, kIncident = 1, kStorm = 2 };

constexpr size_t kMaxLen = 512;

struct Target {
  int Kind = kNone;
  std::string ID;

  bool IsZero() const { return Kind == kNone; }
  // For duplicate detection: "incident/<id>", "storm/<id>", or "console" for the empty target.
  std::string Key() const;
  // The canonical link; empty for the empty target.
  std::string String() const;

  bool operator==(const Target&) const = default;
};

// "deeplink: unsupported or malformed URI", the one error of Parse; test with errors::Is.
const base::Error& ErrMalformed();

// Accepts exactly the two link forms: 1 to 512 bytes, scheme quorvin in any case, an authority
// of just "incident" or "storm", one path segment with the identifier (a prefixed lower-case
// UUID), no query, no fragment.
base::Result<Target> Parse(std::string_view link);

struct FromArgsResult {
  deeplink::Target Target;
  bool OK = false;
};

// The first argument that starts with "quorvin:" (any case), parsed; later arguments are not
// looked at even when it does not parse. OK is false when there is none or it did not parse.
FromArgsResult FromArgs(const std::vector<std::string>& args);

}  // namespace quorvin::desktop::deeplink
