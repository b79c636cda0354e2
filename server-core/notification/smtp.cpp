#include "server-core/notification/smtp.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/text/text.h"
#include "server-core/notification/smtp_conn.h"

namespace quorvin::servercore::notification {
namespace {

using base::Error;
using base::Result;
namespace errors = base::errors;

// Longest answer line read, and most lines in one answer: a server cannot make the client
// buffer without end.
constexpr size_t kMaxLine = 4096;
constexpr int kMaxLines = 128;
// How long QUIT may wait once the message was accepted: the mail is sent by then.
constexpr int64_t kQuitWaitNanos = 5'000'000'000;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v > 0 && v <= 65535;
}

// One answer of the server: its code and the text of its lines.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // "535 5.7.8 Authentication failed", control characters shown as "?", kept short for a log line.
  std::string Text() const {
    std::string t = std::to_string(code);
    for (const std::string& l : lines) {
      if (!l.empty()) t += ' ' + l;
    }
    if (t.size() > 512) t.resize(512);
    for (char& c : t)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return t;
  }
};

class Client {
 public:
  explicit Client(SmtpConn& conn) : c_(conn) {}

  Result<Reply> Read() {
    Reply r;
    for (int i = 0;; ++i) {
      Result<std::string> line = c_.ReadLine(kMaxLine);
      if (!line) return line.error();
      const std::string& l = *line;
      const bool digits = l.size() >= 3 && std::all_of(l.begin(), l.begin() + 3, [](char ch) { return ch >= '0' && ch <= '9'; });
      if (!digits || (l.size() > 3 && l[3] != ' ' && l[3] != '-'))
        return errors::New(fmt::format("smtp: malformed answer {}", base::text::Quote(l.substr(0, 64))));
      const int code = std::stoi(l.substr(0, 3));
      if (i > 0 && code != r.code)
        return errors::New(fmt::format("smtp: answer lines with codes {} and {}", r.code, code));
      r.code = code;
      r.lines.push_back(l.size() > 4 ? l.substr(4) : "");
      if (l.size() <= 3 || l[3] == ' ') return r;
      if (i + 1 >= kMaxLines) return errors::New("smtp: answer too long");
    }
  }

  // Sends one command and reads its answer.
  Result<Reply> Cmd(std::string_view line) {
    if (Error e = c_.WriteAll(std::string(line) + "\r\n")) return e;
    return Read();
  }

  // The answer must have a code from lo to hi; anything else fails the step with the answer.
  Error Expect(std::string_view step, const Result<Reply>& r, int lo, int hi) {
    if (!r) return r.error();
    if (r->code < lo || r->code > hi) return errors::New(fmt::format("smtp: {}: {}", step, r->Text()));
    return Error();
  }

  // EHLO, or HELO when EHLO is refused. Keeps the extensions an EHLO answer offers.
  Error Hello() {
    Result<Reply> r = Cmd("EHLO localhost");
    if (!r) return r.error();
    ext_.clear();
    if (r->code == 250) {
      esmtp_ = true;
      for (size_t i = 1; i < r->lines.size(); ++i) {
        std::string_view l = r->lines[i];
        ext_.insert(base::text::ToUpper(l.substr(0, l.find(' '))));
      }
      return Error();
    }
    esmtp_ = false;
    return Expect("helo", Cmd("HELO localhost"), 250, 250);
  }

  bool esmtp() const { return esmtp_; }
  bool Offers(std::string_view ext) const { return ext_.contains(std::string(ext)); }

 private:
  SmtpConn& c_;
  bool esmtp_ = false;
  std::set<std::string> ext_;  // keywords of the EHLO answer, upper-case
};

// The message as DATA sends it: CRLF line ends, a dot doubled at the start of a line, a final
// CRLF, then the lone dot.
std::string DataBody(std::string_view message) {
  std::string norm = NormalizeCRLF(message);
  std::string out;
  out.reserve(norm.size() + norm.size() / 64 + 5);
  bool line_start = true;
  for (char ch : norm) {
    if (line_start && ch == '.') out += '.';
    out += ch;
    line_start = ch == '\n';
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

Error Exchange(SmtpConn& conn, Client& c, const SmtpMail& m, const SmtpOptions& opts, int64_t end) {
  if (Error e = conn.Dial(m.host, m.port)) return e;
  if (Error e = c.Expect("greeting", c.Read(), 220, 220)) return e;
  if (Error e = c.Hello()) return e;
  if (c.esmtp() && c.Offers("STARTTLS")) {
    if (Error e = c.Expect("starttls", c.Cmd("STARTTLS"), 220, 220)) return e;
    if (Error e = conn.StartTLS(m.host, opts.ca_file)) return e;
    if (Error e = c.Hello()) return e;
  }
  conn.SetDeadline(end);

  // After a HELO greeting there is nothing to authenticate with: the mail goes without, and no
  // credential leaves.
  if (!m.username.empty() && c.esmtp()) {
    if (!c.Offers("AUTH")) return ErrSmtpNoAuth();
    const bool loopback = m.host == "localhost" || m.host == "127.0.0.1" || m.host == "::1";
    if (!conn.tls() && !loopback) return ErrSmtpUnencrypted();
    std::string plain;
    plain += '\0';
    plain += m.username;
    plain += '\0';
    plain += m.password;
    if (Error e = c.Expect("auth", c.Cmd("AUTH PLAIN " + base::crypto::Base64Std(plain)), 235, 235)) return e;
  }

  std::string mail = "MAIL FROM:<" + m.from + ">";
  if (c.Offers("8BITMIME")) mail += " BODY=8BITMIME";
  if (c.Offers("SMTPUTF8")) mail += " SMTPUTF8";
  if (Error e = c.Expect("mail", c.Cmd(mail), 250, 250)) return e;
  if (Error e = c.Expect("rcpt", c.Cmd("RCPT TO:<" + m.to + ">"), 250, 251)) return e;
  if (Error e = c.Expect("data", c.Cmd("DATA"), 354, 354)) return e;
  if (Error e = conn.WriteAll(DataBody(m.message))) return e;
  if (Error e = c.Expect("data", c.Read(), 250, 250)) return e;

  // The message is accepted: a server slow to take its leave changes nothing.
  conn.SetDeadline(std::min(end, base::time::SteadyNanos() + kQuitWaitNanos));
  (void)c.Cmd("QUIT");
  return Error();
}

}  // namespace

const Error& ErrSmtpNoAuth() {
  static const Error e = errors::New("smtp: server doesn't support AUTH");
  return e;
}

const Error& ErrSmtpUnencrypted() {
  static const Error e = errors::New("unencrypted connection");
  return e;
}

std::string NormalizeCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

Error SendMail(const base::Context& ctx, const SmtpMail& m, const SmtpOptions& opts) {
  if (HasLineBreak(m.from) || HasLineBreak(m.to))
    return errors::New("smtp: A line must not contain CR or LF");
  if (!ValidHost(m.host)) return errors::New(fmt::format("smtp: invalid host {}", base::text::Quote(m.host)));
  if (!ValidPort(m.port)) return errors::New(fmt::format("smtp: invalid port {}", base::text::Quote(m.port)));
  if (Error e = ctx.Err()) return errors::Wrap(e, "smtp");

  // The whole exchange ends by its own limit or the caller's deadline, whichever comes first;
  // reaching the server up to authentication has a shorter limit within it.
  const int64_t start = base::time::SteadyNanos();
  int64_t end = start + opts.timeout.count();
  if (std::optional<int64_t> dl = ctx.Deadline()) end = std::min(end, *dl);
  SmtpConn conn(ctx);
  conn.SetDeadline(std::min(end, start + opts.connect_timeout.count()));
  Client c(conn);
  return Exchange(conn, c, m, opts, end);
}

}  // namespace quorvin::servercore::notification
