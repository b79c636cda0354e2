// The records of a protobuf Frame message, read straight from its bytes: the decoding half of
// encode.h. It accepts and refuses exactly what libprotobuf's parse of the schema's Frame does
// and gives what FromProto gives for the parsed message, without building that message.
// Decoding is bounded: a frame holding more list elements than kMaxElements, or whose records
// would take more than kMaxExpansion times its size (plus kExpansionSlack bytes), is refused
// before any record is built. Pure; any number of threads may call it at once.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/errors/error.h"
#include "protocol/frame/frame.h"

namespace quorvin::protocol::wire::pb {

// The most list elements (messages, strings, map entries and histogram counts, nested lists
// included) one frame may hold. An agent sends at most 500 rows per packet.
inline constexpr size_t kMaxElements = 100'000;
// The decoded records of a frame may take at most kMaxExpansion times its size in bytes, plus
// kExpansionSlack for the few records every frame has.
inline constexpr size_t kMaxExpansion = 16;
inline constexpr size_t kExpansionSlack = size_t{64} << 10;

// The sentinel behind the refusals of the bounds: "wire: frame too large to decode".
const base::errors::Error& ErrFrameTooLarge();

// The frame in data, an error caused by ErrFrameTooLarge() saying which bound it broke, or
// "wire: invalid protobuf Frame message". A message without a payload decodes to a frame without payload;
// the exactly-one rule is the caller's.
base::errors::Result<frame::Frame> DecodeFrame(std::string_view data);

}  // namespace quorvin::protocol::wire::pb
