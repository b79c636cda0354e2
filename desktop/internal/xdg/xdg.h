// The freedesktop places the desktop shell writes to: the XDG base directories of the user, the
// running executable's path, and the quoting of a program argument in a .desktop file's Exec key.
// Plain functions reading the environment; safe from any thread that does not change it.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorvin::desktop::xdg {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; an error when neither
// can be formed.
base::Result<std::string> DataHome();
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
base::Result<std::string> ConfigHome();

// The absolute path of the running executable (/proc/self/exe).
base::Result<std::string> Executable();

// One argument of an Exec value: always double-quoted, with " ` $ \ escaped inside the quotes, %
// written as %% (field codes), and then the string-value escapes of the key file (\\ \n \t \r),
// so that any path stays exactly one argument.
std::string ExecArg(std::string_view arg);

}  // namespace quorvin::desktop::xdg
