// Pipe: two connected Conn ends that pass Frame records between tasks of one process, without
// encoding, eight frames queued per direction. Closing either end closes the pipe for both,
// and the first close's code and reason are what both ends report from then on. Any number of
// tasks may use either end at once.
#pragma once

#include <memory>
#include <utility>

#include "protocol/wire/conn.h"

namespace quorvin::protocol::wire {

// Frames queued per direction before a writer waits for the reader.
inline constexpr size_t kPipeCapacity = 8;

// What the first end writes the second reads, in order, and the reverse. A frame crosses by
// reference: the reader gets the writer's very payload records, which are read-only.
// A frame still queued at the close is delivered before the close error. Without a recorded
// close the error is code 1011 "pipe closed".
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe();

}  // namespace quorvin::protocol::wire
