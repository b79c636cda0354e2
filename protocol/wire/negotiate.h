// The link's two encodings: content types, the subprotocols that stand for them, and the
// negotiation of an accept text (read like an HTTP Accept header) to one of them.
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace quorvin::protocol::wire {

inline constexpr std::string_view kContentTypeProtobuf = "application/x-protobuf";
inline constexpr std::string_view kContentTypeJSON = "application/json";

inline constexpr std::string_view kSubprotocolProtobuf = "quorvin.v1.protobuf";
inline constexpr std::string_view kSubprotocolJSON = "quorvin.v1.json";

// kContentTypeProtobuf as soon as one media range has a quality above 0 and mentions "protobuf"
// anywhere in its type (any case); kContentTypeJSON otherwise, the "*/*" range and "" included.
// Qualities are only compared with 0, so a protobuf range wins over better JSON ranges.
std::string_view Negotiate(std::string_view accept);

// kContentTypeProtobuf for exactly kSubprotocolProtobuf, kContentTypeJSON for any other text.
// A WebSocket sends text messages exactly when this is kContentTypeJSON.
std::string_view SubprotocolContentType(std::string_view subprotocol);

}  // namespace quorvin::protocol::wire
