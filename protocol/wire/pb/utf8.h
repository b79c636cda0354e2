// The UTF-8 check of a schema message before it is encoded. libprotobuf refuses invalid UTF-8 in
// a proto3 string when parsing but only logs it when serialising, so the sender checks first and
// never puts such text on the wire. Pure; any number of threads may call it at once.
#pragma once

#include <string_view>

#include "base/errors/error.h"
#include "protocol/wire/pb/telemetry.pb.h"

namespace quorvin::protocol::wire::pb {

// The sentinel behind every refusal: "string field contains invalid UTF-8".
const base::errors::Error& ErrInvalidUTF8();

// Success when every string of the message (map keys and values included) is valid UTF-8;
// otherwise "string field quorvin.wire.v1.Metric.kind contains invalid UTF-8", wrapping
// ErrInvalidUTF8(), for the first offending field.
base::errors::Error ValidateUTF8(const ::quorvin::wire::v1::Frame& m);

// The rules behind both: shortest forms only, no surrogates, nothing above U+10FFFF.
bool ValidText(std::string_view s);
// The refusal for one field, named within the schema's package ("Metric.kind").
base::errors::Error InvalidUTF8In(const char* field);

}  // namespace quorvin::protocol::wire::pb
