// Test fixtures shared by the package's tests (defined in convert_test.cpp).
#pragma once

#include <vector>

#include "protocol/frame/frame.h"

namespace quorvin::protocol::wire::pb {

// One frame per payload kind, each payload with every field of every record set to something
// that is not its zero.
std::vector<frame::Frame> FullFrames();

}  // namespace quorvin::protocol::wire::pb
