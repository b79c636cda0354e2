// The errors of the JSON codec: typed payloads for syntax and type errors (found with
// errors::As) and the sentinels of stream decoding (compared with errors::Is). Immutable.
#pragma once

#include <cstddef>
#include <string>

#include "base/errors/error.h"

namespace quorvin::base::json {

// The text is not JSON: "json: invalid character 'x' looking for beginning of value",
// "json: unexpected end of JSON input", "json: exceeded max depth". Nothing was decoded.
struct SyntaxError {
  std::string msg;  // without the "json: " prefix
  size_t offset;    // byte offset in the input where the fault was seen
};

// A JSON value that does not fit its target: wrong JSON type, a number with a fraction or
// exponent into an integer, overflow, a negative number into an unsigned one. Text:
// "json: cannot decode string into field interval_sec of type int64"
// ("... into value of type ..." when no field is involved).
struct TypeError {
  std::string value;  // "string", "number 1.5", "number -1", "object", ...
  std::string type;   // "int64", "string", "[]string", "map", "object", "time", ...
  std::string field;  // dotted key path from the top record ("params.timeout_ms"); may be empty
  size_t offset;      // byte offset of the value in the input
};

// Stream decoding found nothing but white space ("EOF").
const Error& EndOfInput();
// A strict stream had a second value after the first ("multiple JSON values").
const Error& MultipleValues();

}  // namespace quorvin::base::json
