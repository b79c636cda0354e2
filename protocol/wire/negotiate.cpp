#include "protocol/wire/negotiate.h"

#include <string>

#include "base/text/text.h"

namespace quorvin::protocol::wire {
namespace {

struct MediaRange {
  std::string type;  // trimmed, lower case
  double quality = 1;
};

// Parameters other than q are ignored; "q =0" (blank before "=") is not a quality, and a quality
// that does not parse leaves the one before it.
MediaRange ParseMediaRange(std::string_view range) {
  std::vector<std::string> pieces = base::text::Split(range, ";");
  MediaRange out;
  out.type = base::text::ToLower(base::text::TrimSpace(pieces[0]));
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string_view p = base::text::TrimSpace(pieces[i]);
    if (p.size() < 2 || base::text::ToLower(p.substr(0, 2)) != "q=") continue;
    if (auto q = base::text::ParseFloat(base::text::TrimSpace(p.substr(2)))) out.quality = *q;
  }
  return out;
}

}  // namespace

std::string_view Negotiate(std::string_view accept) {
  for (const std::string& r : base::text::Split(accept, ",")) {
    MediaRange m = ParseMediaRange(r);
    // NaN compares false here, so a NaN quality never selects protobuf; +Inf does.
    if (m.quality > 0 && m.type.find("protobuf") != std::string::npos) return kContentTypeProtobuf;
  }
  return kContentTypeJSON;
}

std::string_view SubprotocolContentType(std::string_view subprotocol) {
  return subprotocol == kSubprotocolProtobuf ? kContentTypeProtobuf : kContentTypeJSON;
}

}  // namespace quorvin::protocol::wire
