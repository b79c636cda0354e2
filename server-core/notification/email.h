// E-mail delivery of notices: the subject as RFC 2047 encoded words when it is not plain ASCII,
// the plain-text message with its footer, and one SMTP exchange per notice. Failures are logged
// and not retried. Stateless; safe to call from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "server-core/notification/provider.h"
#include "server-core/notification/smtp.h"
#include "server-core/notifytext/payload.h"

namespace quorvin::servercore::notification {

// s unchanged when every byte is printable ASCII or tab, else "=?utf-8?q?...?=" words of at most
// 75 characters joined by blanks, split only between whole UTF-8 characters.
std::string encodeSubject(std::string_view s);

// "Site: …\r\nSeverity: …\r\nTime: …" (or the Chinese labels), the time in the server's zone.
std::string emailFooter(std::string_view lang, const notifytext::Payload& p);

// The whole message: From, To, the encoded subject, MIME headers, then scope, lines, link line
// and footer, with CRLF line ends.
std::string emailMessage(std::string_view from, std::string_view to, std::string_view lang,
                         const notifytext::Payload& p);

// Sends p through the channel's SMTP account (keys host, port, from, to, username, password,
// lang). Without host, from or to nothing is sent and success is returned.
base::Error deliverEmail(const base::Context& ctx, const Config& config,
                         const notifytext::Payload& p, const SmtpOptions& opts = {});

// deliverEmail with its failure logged as "notify email: <error>"; returns that failure.
base::Error sendEmail(const base::Context& ctx, const Config& config,
               const notifytext::Payload& p, const SmtpOptions& opts = {});

}  // namespace quorvin::servercore::notification
