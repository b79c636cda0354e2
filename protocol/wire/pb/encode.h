// The protobuf bytes of a frame, written straight from the records. The result is exactly what
// ToProto followed by libprotobuf's deterministic serialisation gives (maps in key order), but
// without building the schema message first: for a packet of hundreds of rows that building costs
// more than the encoding itself. Pure; any number of threads may call it at once.
#pragma once

#include <string>

#include "base/errors/error.h"
#include "protocol/frame/frame.h"

namespace quorvin::protocol::wire::pb {

// Appends the Frame message of f to *out. A string that is not valid UTF-8 fails the encoding
// like ValidateUTF8 does (wrapping ErrInvalidUTF8()), and *out is then left as it was. Frames
// with no payload or several are encoded like ToProto encodes them; the exactly-one rule is the
// caller's.
base::errors::Error AppendFrame(const frame::Frame& f, std::string* out);

}  // namespace quorvin::protocol::wire::pb
