// One e-mail handed to an SMTP server: plain TCP, EHLO (HELO when refused), STARTTLS whenever
// the server offers it, AUTH PLAIN when a user name is set and the server greeted with EHLO, then
// one sender (declaring BODY=8BITMIME and SMTPUTF8 where offered), one recipient and the message.
// Credentials only travel encrypted, or to the loopback host by name. Every step of the exchange
// ends at its deadline and as soon as the caller's Context ends. Each call is independent; safe
// to call from any number of threads.
#pragma once

#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::servercore::notification {

struct SmtpMail {
  std::string host;
  std::string port;  // decimal
  std::string from;
  std::string to;
  std::string username;  // empty: no authentication
  std::string password;
  std::string message;  // headers, a blank line and the body; bare LFs become CRLF
};

struct SmtpOptions {
  // Reaching the server, TLS and the greeting up to authentication.
  base::time::Duration connect_timeout = base::time::Second * 15;
  // The whole exchange, connecting included. A silent server cannot hold a sender for longer.
  base::time::Duration timeout = base::time::Second * 60;
  // PEM file of trusted certificates; empty means the system's store.
  std::string ca_file;
};

// The server's EHLO answer lacks AUTH although credentials are configured; nothing was sent.
const base::Error& ErrSmtpNoAuth();  // "smtp: server doesn't support AUTH"
// Credentials would travel unencrypted to a host other than loopback; they were not sent.
const base::Error& ErrSmtpUnencrypted();  // "unencrypted connection"

// Sends m. A sender or recipient holding CR or LF, an invalid host or port are refused before
// connecting. Failures carry the server's or the transport's reason, never the password; a passed
// deadline wraps DeadlineExceeded, an ended ctx its error.
base::Error SendMail(const base::Context& ctx, const SmtpMail& m, const SmtpOptions& opts = {});

// The message with every LF that lacks its CR given one.
std::string NormalizeCRLF(std::string_view text);

}  // namespace quorvin::servercore::notification
