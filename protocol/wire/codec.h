// One frame as the bytes of one WebSocket message, in either content type: JSON text or the
// protocol-buffer Frame message of telemetry.proto. Both functions negotiate the content type
// they are given (Negotiate), apply the exactly-one rule and keep no state; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "protocol/frame/frame.h"

namespace quorvin::protocol::wire {

using base::Error;
using frame::Frame;

using base::Result;

// The most bytes UnmarshalFrame takes in one message. Larger messages are refused before any
// decoding, so what a peer sends bounds what decoding allocates.
inline constexpr size_t kMaxMessageBytes = size_t{8} << 20;

// "wire: message too large": the cause of every refusal of a message over kMaxMessageBytes, to
// send or received. A frame that MarshalFrame refuses for it cannot be sent in that encoding
// (the peer would refuse it); the connection itself is sound. Test with errors::Is.
const Error& ErrMessageTooLarge();

// ErrExactlyOne() unless exactly one payload is present. JSON fails on NaN or infinite floats;
// protobuf fails on a string that is not valid UTF-8. Encoder errors come unprefixed. An
// encoding longer than kMaxMessageBytes fails with ErrMessageTooLarge().
Result<std::string> MarshalFrame(const Frame& frame, std::string_view content_type);

// The frame in data, or the decoder's own error (unprefixed; callers add theirs), or
// ErrExactlyOne() when the message holds no payload or more than one. Members and fields the
// decoder does not know are ignored. Decoding is bounded in what it builds: a frame with more
// than pb::kMaxElements list elements (in JSON, objects and list elements), or a protobuf frame
// whose records would take more than pb::kMaxExpansion times its size, fails with
// pb::ErrFrameTooLarge() as its cause (pb::DecodeFrame).
Result<Frame> UnmarshalFrame(std::string_view data, std::string_view content_type);

}  // namespace quorvin::protocol::wire
