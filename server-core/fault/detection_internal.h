// Pieces of the detection settings, shared with the tests. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "server-core/fault/detection.h"

namespace quorvin::servercore::fault {

// The word of a pair: the preset it equals, else "custom".
std::string profileFor(int64_t fail_rounds, int64_t recover_rounds);

}  // namespace quorvin::servercore::fault
