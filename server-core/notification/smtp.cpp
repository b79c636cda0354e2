#include "server-core/notification/smtp.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text/text.h"

namespace quorvin::servercore::notification {
namespace {

using base::Error;
namespace errors = base::errors;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What libcurl cannot be told: that credentials require an AUTH offer in the EHLO answer, and
// that a failed STARTTLS ends the exchange. The debug callback sees every answer line before
// libcurl acts on it, so a refusal shuts the socket and nothing further leaves.
struct Exchange {
  bool credentials = false;
  bool loopback = false;
  std::string message;
  size_t sent = 0;

  curl_socket_t fd = CURL_SOCKET_BAD;
  std::string last_verb;  // of the last command sent; never the command's arguments
  bool in_tls = false;
  bool offers_auth = false;
  bool offers_starttls = false;
  int answer_line = 0;  // index of the next line within the current answer
  Error refused;

  void Refuse(Error e) {
    if (refused) return;
    refused = std::move(e);
    if (fd != CURL_SOCKET_BAD) ::shutdown(fd, SHUT_RDWR);
  }

  void OnCommand(std::string_view line) {
    size_t end = line.find_first_of(" \r\n");
    last_verb = base::text::ToUpper(line.substr(0, end));
    if (last_verb == "EHLO") offers_auth = offers_starttls = false;
    answer_line = 0;
  }

  void OnAnswerLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() < 3) return;
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    const bool last = line.size() == 3 || line[3] == ' ';
    const int index = answer_line++;
    if (last) answer_line = 0;

    if (last_verb == "STARTTLS" && last) {
      if (code == 220) {
        in_tls = true;
      } else {
        Refuse(errors::New(fmt::format("smtp: starttls: {}", line)));
      }
      return;
    }
    if (last_verb != "EHLO" || code / 100 != 2) return;
    if (index > 0 && line.size() > 4) {
      std::string_view ext = line.substr(4);
      std::string keyword = base::text::ToUpper(ext.substr(0, ext.find(' ')));
      if (keyword == "AUTH") offers_auth = true;
      if (keyword == "STARTTLS") offers_starttls = true;
    }
    if (!last || !credentials) return;
    if (offers_starttls && !in_tls) return;  // libcurl upgrades next and greets again
    if (!offers_auth) {
      Refuse(ErrSmtpNoAuth());
    } else if (!in_tls && !loopback) {
      Refuse(ErrSmtpUnencrypted());
    }
  }
};

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    ex->OnCommand(text);
  } else if (type == CURLINFO_HEADER_IN) {
    while (!text.empty()) {
      size_t nl = text.find('\n');
      size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
      ex->OnAnswerLine(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return 0;
}

int OnSockopt(void* userp, curl_socket_t fd, curlsocktype) {
  static_cast<Exchange*>(userp)->fd = fd;
  return CURL_SOCKOPT_OK;
}

size_t OnRead(char* buf, size_t size, size_t nitems, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  if (ex->refused) return CURL_READFUNC_ABORT;
  size_t n = std::min(size * nitems, ex->message.size() - ex->sent);
  std::memcpy(buf, ex->message.data() + ex->sent, n);
  ex->sent += n;
  return n;
}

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

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

long Millis(base::time::Duration d) { return static_cast<long>(std::max<int64_t>(1, d.count() / 1'000'000)); }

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

  // Whole-exchange and connect limits, never beyond the caller's deadline.
  int64_t total = opts.timeout.count();
  if (std::optional<int64_t> dl = ctx.Deadline()) {
    const int64_t left = *dl - base::time::SteadyNanos();
    if (left <= 0) return errors::Wrap(base::context::DeadlineExceeded(), "smtp");
    total = std::min(total, left);
  }
  const int64_t connect = std::min(opts.connect_timeout.count(), total);

  GlobalInit();
  Exchange ex;
  ex.credentials = !m.username.empty();
  ex.loopback = m.host == "localhost" || m.host == "127.0.0.1" || m.host == "::1";
  ex.message = NormalizeCRLF(m.message);

  const bool ipv6 = m.host.find(':') != std::string::npos;
  // The path names the client in EHLO; without it libcurl greets with this machine's name.
  const std::string url = fmt::format("smtp://{}{}{}:{}/localhost", ipv6 ? "[" : "", m.host,
                                      ipv6 ? "]" : "", m.port);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return errors::New("smtp: out of memory");
  std::unique_ptr<curl_slist, SlistDeleter> rcpt(curl_slist_append(nullptr, m.to.c_str()));
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(base::time::Duration(connect)));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(base::time::Duration(total)));
  // Closing sends QUIT and waits for its answer, which only this limit bounds; and a connection
  // kept for reuse would be closed (and wait) only when the handles are cleaned up.
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>((total + 999'999'999) / 1'000'000'000));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, m.from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &ex);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.message.size()));
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSockopt);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &ex);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds OnDebug; nothing is printed
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &ex);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!opts.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());
  // STARTTLS whenever offered; required outright when credentials leave this machine.
  const bool require_tls = ex.credentials && !ex.loopback;
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(require_tls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  if (ex.credentials) {
    curl_easy_setopt(h, CURLOPT_USERNAME, m.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, m.password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(h, CURLOPT_SASL_IR, 1L);
  }

  curl_multi_add_handle(multi.get(), h);
  auto stop_waking = ctx.AfterFunc([mh = multi.get()] { curl_multi_wakeup(mh); });
  int running = 1;
  Error multi_err;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      multi_err = errors::New(fmt::format("smtp: {}", curl_multi_strerror(mc)));
      break;
    }
    if (!running || ctx.Err()) break;
    int wait_ms = 1000;
    if (std::optional<int64_t> dl = ctx.Deadline())
      wait_ms = static_cast<int>(std::clamp<int64_t>((*dl - base::time::SteadyNanos()) / 1'000'000 + 1, 1, 1000));
    mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      multi_err = errors::New(fmt::format("smtp: {}", curl_multi_strerror(mc)));
      break;
    }
  }
  stop_waking();

  CURLcode result = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
      result = msg->data.result;
      finished = true;
    }
  }
  // Abandoned mid-exchange: shut the socket so that the QUIT sent on closing cannot wait.
  if (!finished && ex.fd != CURL_SOCKET_BAD) ::shutdown(ex.fd, SHUT_RDWR);
  curl_multi_remove_handle(multi.get(), h);

  if (ex.refused) return ex.refused;
  if (multi_err) return multi_err;
  if (!finished) {
    if (Error e = ctx.Err()) return errors::Wrap(e, "smtp");
    return errors::New("smtp: exchange ended without a result");
  }
  if (result == CURLE_OK) return Error();
  if (result == CURLE_OPERATION_TIMEDOUT) {
    if (Error e = ctx.Err()) return errors::Wrap(e, "smtp");
    return errors::Make(fmt::format("smtp: i/o timeout ({})", errbuf[0] ? errbuf : "no answer in time"),
                        {base::context::DeadlineExceeded()});
  }
  return errors::New(fmt::format("smtp: {}", errbuf[0] ? errbuf : curl_easy_strerror(result)));
}

}  // namespace quorvin::servercore::notification
