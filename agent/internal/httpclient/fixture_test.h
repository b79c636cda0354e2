// What the client's tests share: a dial function that connects straight to the address asked
// for, and a reader of a whole response body.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/httpclient/client.h"

namespace quorvin::agent::httpclient {

inline DialFunc Direct() {
  return [](const Context& ctx, std::string_view network, std::string_view address) -> Result<std::unique_ptr<netio::Stream>> {
    Result<base::net::HostPort> hp = base::net::SplitHostPort(address);
    std::vector<base::net::AddrPort> a = {{*base::net::ParseAddr(hp->host), static_cast<uint16_t>(std::stoi(hp->port))}};
    return netio::Dial(ctx, network, a);
  };
}

// The body read to its end, piece bytes at a time; what came before an error.
inline std::string ReadAll(Response& r, size_t piece = 4096) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    Result<size_t> n = r.body->Read(Context(), buf);
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

}  // namespace quorvin::agent::httpclient
