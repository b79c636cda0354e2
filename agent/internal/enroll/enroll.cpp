/*
 * Enrolls the agent with a server. BuildRequest fills an EnrollRequest with a fresh random nonce
 * in Base64, an Ed25519 signature over that text made from the agent's 64-byte key, and the key's
 * last 32 bytes as the public key. Post marshals the request to JSON and sends it on one
 * connection from beastio::Dial under a 30-second deadline. On status 200 it reads at most 1 MiB
 * of JSON into an EnrollResponse. Any other status becomes an error quoting the start of the body,
 * marked with ErrRejected when the status is 4xx.
 */
#include "agent/internal/enroll/enroll.h"

#include <openssl/evp.h>

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "agent/internal/beastio/beastio.h"
#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "base/time/time.h"

namespace quorvin::agent::enroll {

namespace errors = base::errors;
namespace http = boost::beast::http;

namespace {

// The deadline covers dialing, the write and every read.
constexpr auto kPostTimeout = base::time::Second * 30;
// Caps the body read on status 200 at 1 MiB.
constexpr size_t kResponseLimit = size_t{1} << 20;

// Frees the key when the unique_ptr goes out of scope, on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The key must be 64 bytes. Only its first 32 bytes go to OpenSSL as the raw Ed25519 private key.
Result<std::string> sign(const std::string& private_key, std::string_view msg) {
  if (private_key.size() != 64) return errors::New("enroll: agent key must be 64 bytes");
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(private_key.data()), 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // An Ed25519 signature is 64 bytes. A null digest is passed because Ed25519 signs the message
  // directly.
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (!pkey || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
    return errors::New("enroll: ed25519 signature failed");
  return std::string(reinterpret_cast<const char*>(sig), len);
}

}  // namespace

// A single static Error, so every rejection refers to the same instance as its cause.
const Error& ErrRejected() {
  static const Error e = errors::New("server rejected the enrollment");
  return e;
}

Result<EnrollRequest> BuildRequest(const std::string& private_key, const std::string& token,
                                   const std::string& hostname, const std::string& platform,
                                   const std::string& agent_version,
                                   const protocol::permission::PermissionReport& report) {
  // The 32 random bytes change on every call. If reading them fails, that error is returned.
  auto raw = base::crypto::RandomBytes(32);
  if (!raw) return raw.error();
  EnrollRequest req;
  req.SchemaVersion = kSchemaVersion;
  req.EnrollmentToken = token;
  req.Nonce = base::crypto::Base64Std(*raw);
  // The signature covers the Base64 text of the nonce, not the raw bytes.
  auto sig = sign(private_key, req.Nonce);
  if (!sig) return sig.error();
  // Bytes 32 to 63 of the key are sent as the public key.
  req.PublicKey.data = private_key.substr(32);
  req.Signature.data = std::move(*sig);
  req.Hostname = hostname;
  req.Platform = platform;
  req.AgentVersion = agent_version;
  req.Permissions = report;
  return req;
}

Result<EnrollResponse> Post(const Context& ctx, const std::string& base_url, bool insecure,
                            const EnrollRequest& req, const std::string& root_ca_pem) {
  auto body = base::json::Marshal(req);
  if (!body) return body.error();
  const std::string url = base_url + "/api/v1/enroll";
  auto u = base::net::ParseURL(url);
  if (!u) return u.error();
  // Any other scheme fails before dialing.
  if (u->scheme != "http" && u->scheme != "https")
    return errors::New(fmt::format("Post {}: unsupported protocol scheme {}", base::text::Quote(url),
                                   base::text::Quote(u->scheme)));
  beastio::Target t;
  t.tls = u->scheme == "https";
  t.host = u->Hostname();
  // With no explicit port, https uses 443 and http uses 80.
  t.port = u->Port().empty() ? (t.tls ? "443" : "80") : u->Port();
  t.insecure = insecure;
  t.root_ca_pem = root_ca_pem;

  auto [pctx, cancel] = base::context::WithTimeout(ctx, kPostTimeout);
  auto s = beastio::Dial(pctx, t);
  if (!s) return errors::Wrap(s.error(), fmt::format("Post {}", base::text::Quote(url)));
  beastio::Transport tr(std::move(*s));
  tr.SetSyncContext(pctx);
  boost::asio::io_context ioc;  // only names an executor: every call here is synchronous
  beastio::Stream stream(ioc.get_executor(), &tr);
  // Reports a transport failure as netio's error (so its class survives), else Beast's.
  auto fail = [&](const boost::beast::error_code& ec, const Error& io) {
    // Prefers the error the transport recorded, so its class survives the wrap.
    Error cause = io ? io : errors::New(ec.message());
    return errors::Wrap(cause, fmt::format("Post {}", base::text::Quote(url)));
  };

  // HTTP/1.1 (version 11). An empty path becomes "/".
  http::request<http::string_body> hreq{http::verb::post, u->path.empty() ? "/" : u->path, 11};
  if (!u->raw_query.empty()) hreq.target(std::string(hreq.target()) + "?" + u->raw_query);
  hreq.set(http::field::host, u->host);
  hreq.set(http::field::content_type, "application/json");
  hreq.set(http::field::user_agent, "quorvin-agent");
  hreq.body() = std::move(*body);
  // Sets Content-Length from the body.
  hreq.prepare_payload();
  boost::beast::error_code ec;
  http::write(stream, hreq, ec);
  if (ec) return fail(ec, tr.WriteErr());

  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> head;
  // Reads only the header first, so the body can be read with a parser that fits the status.
  http::read_header(stream, buf, head, ec);
  if (ec) return fail(ec, tr.ReadErr());
  const unsigned status = head.get().result_int();
  std::string reason(head.get().reason());
  // An empty reason phrase is replaced by the standard phrase for the status.
  if (reason.empty()) reason = std::string(http::obsolete_reason(static_cast<http::status>(status)));
  if (status == 200) {
    // Building from the header parser keeps its state, and the buffer keeps any body bytes already
    // read.
    http::response_parser<http::string_body> p(std::move(head));
    p.body_limit(kResponseLimit);
    http::read(stream, buf, p, ec);
    if (ec) return fail(ec, tr.ReadErr());
    EnrollResponse resp;
    if (Error e = base::json::Unmarshal(p.get().body(), resp)) return e;
    return resp;
  }

  // Only the first 4096 bytes of an error answer are read.
  http::response_parser<http::buffer_body> p(std::move(head));
  // A fixed buffer of kErrorBodyBytes that buffer_body fills in place.
  std::string text(kErrorBodyBytes, '\0');
  size_t got = 0;
  // Each read fills the space that is left. need_buffer only means that space is full, so it is
  // not treated as an error.
  while (!p.is_done() && got < text.size()) {
    p.get().body().data = text.data() + got;
    p.get().body().size = text.size() - got;
    http::read(stream, buf, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
    // Bytes read so far are the capacity minus what buffer_body reports as left.
    got = text.size() - p.get().body().size;
  }
  text.resize(got);
  // The body is the server's own text: quoted, so that it cannot forge a log line.
  Error formed = errors::New(fmt::format("enroll failed ({} {}): {}", status, reason, base::text::Quote(text)));
  // A 4xx is marked with ErrRejected as its cause and text prefix. Any other status, such as 302
  // or 503, returns the plain error.
  if (status >= 400 && status <= 499)
    return errors::Make(ErrRejected().text() + ": " + formed.text(), {ErrRejected()});
  return formed;
}

}  // namespace quorvin::agent::enroll
