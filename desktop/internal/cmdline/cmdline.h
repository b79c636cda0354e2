// The executable's command line: what it accepts and its usage text. Plain functions, called
// once before anything starts.
#pragma once

#include <string>
#include <vector>

namespace quorvin::desktop::cmdline {

enum class Action {
  Run,      // start (or hand over to the running instance)
  Help,     // print the usage to standard output
  Version,  // print the version to standard output
  Invalid,  // print the error and the usage to standard error; start nothing
};

struct Parsed {
  Action action = Action::Run;
  std::string error;  // for Invalid: what was wrong
};

// Accepts, in any order and number, links beginning with "quorvin:" (in any letter case; the
// application parses them), --autostart, --help and --version. Any other argument makes the
// whole line Invalid. Otherwise --help wins over --version, and either over running.
Parsed Parse(const std::vector<std::string>& args);

// The usage text, ending in a newline.
std::string Usage();

}  // namespace quorvin::desktop::cmdline
