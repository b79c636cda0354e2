/*
 * Builds and sends notice e-mails. encodeSubject turns a subject that is not plain ASCII into
 * Q-encoded words. emailMessage assembles headers and a CRLF plain-text body from the rendered
 * payload. deliverEmail reads the SMTP settings from the channel config and hands the message to
 * SendMail, and sendEmail adds logging of the failure.
 */
#include "server-core/notification/email.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/time/time.h"
#include "server-core/notifytext/bilingual.h"
#include "server-core/notifytext/storm_texts.h"
#include "server-core/notifytext/titles.h"

namespace quorvin::servercore::notification {

using notifytext::Bilingual;
using notifytext::LinkLine;
using notifytext::Payload;
using notifytext::RenderLines;
using notifytext::RenderScope;
using notifytext::RenderTitle;
using notifytext::isEnglish;

namespace {

// Copies the configured value, so the result outlives the config.
std::string Get(const Config& config, std::string_view key) { return std::string(configValue(config, key)); }

// Tab is the only control byte allowed to stay raw; any byte below space or above '~' forces
// encoding.
bool NeedsEncoding(std::string_view s) {
  for (unsigned char c : s)
    if ((c < ' ' || c > '~') && c != '\t') return true;
  return false;
}

// Writes a space as '_', printable ASCII other than '=', '?' and '_' as itself, and every other
// byte as "=XX" in uppercase hex. For example, '=' becomes "=3D".
void AppendQ(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if (c == ' ') {
      out += '_';
    } else if (c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_') {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string encodeSubject(std::string_view s) {
  if (!NeedsEncoding(s)) return std::string(s);
  constexpr std::string_view kOpen = "=?utf-8?q?";
  constexpr std::string_view kClose = "?=";
  // 75 characters per word, less the longest opening ("=?UTF-8?q?") and the closing.
  constexpr size_t kMaxContent = 75 - 10 - 2;
  std::string out(kOpen);
  size_t used = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    size_t encoded = 1;
    // Bytes that AppendQ writes as "=XX" cost three characters each. A multibyte character is
    // measured whole, so "测" (3 bytes) counts as 9 and is never cut between words.
    if (!(b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_')) {
      len = static_cast<size_t>(base::text::DecodeRune(s, i).size);
      encoded = 3 * len;
    }
    // When the next piece would pass 63 content characters, the current word is closed and a new
    // one opened after a blank. For example, seven 3-byte characters fill exactly 63, and the
    // eighth starts a new word. Since used starts at 0 and no piece exceeds 12 characters, no
    // empty word is produced.
    if (used + encoded > kMaxContent) {
      out += kClose;
      out += ' ';
      out += kOpen;
      used = 0;
    }
    AppendQ(out, s.substr(i, len));
    used += encoded;
    i += len;
  }
  out += kClose;
  return out;
}

std::string emailFooter(std::string_view lang, const Payload& p) {
  const std::string at = base::time::FormatRFC3339(base::time::Local(p.At));
  return Bilingual(isEnglish(lang), "Site: {}\r\nSeverity: {}\r\nTime: {}", "站点：{}\r\n级别：{}\r\n时间：{}",
                   p.SiteID, p.Severity, at);
}

std::string emailMessage(std::string_view from, std::string_view to, std::string_view lang,
                         const Payload& p) {
  std::string body = RenderScope(lang, p) + "\r\n";
  for (const std::string& line : RenderLines(lang, p)) body += "\r\n- " + line;
  if (!p.URL.empty()) body += "\r\n\r\n" + LinkLine(lang, p.URL);
  body += "\r\n\r\n" + emailFooter(lang, p);
  const std::string subject = encodeSubject("[Quorvin] " + RenderTitle(lang, p));
  return fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
      "charset=UTF-8\r\n\r\n{}\r\n",
      from, to, subject, body);
}

base::Error deliverEmail(const base::Context& ctx, const Config& config,
                         const Payload& p, const SmtpOptions& opts) {
  SmtpMail m{
      .host = Get(config, "host"),
      .port = Get(config, "port"),
      .from = Get(config, "from"),
      .to = Get(config, "to"),
      .username = Get(config, "username"),
      .password = Get(config, "password"),
  };
  // An empty base::Error means success, so sendEmail logs nothing for an incomplete channel.
  if (m.host.empty() || m.from.empty() || m.to.empty()) return base::Error();
  // A missing port falls back to 587.
  if (m.port.empty()) m.port = "587";
  m.message = emailMessage(m.from, m.to, Get(config, "lang"), p);
  return SendMail(ctx, m, opts);
}

base::Error sendEmail(const base::Context& ctx, const Config& config,
               const Payload& p, const SmtpOptions& opts) {
  base::Error e = deliverEmail(ctx, config, p, opts);
  if (e) base::log::Printf("notify email: {}", e.text());
  return e;
}

}  // namespace quorvin::servercore::notification
