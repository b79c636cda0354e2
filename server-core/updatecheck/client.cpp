/*
 * Runs one HTTP GET through libcurl's multi interface, so that the end of the caller's Context can
 * interrupt a transfer that is in flight. Get first sets the time limit to the smaller of the
 * given timeout and the time left before the Context's deadline. It then drives the transfer in a
 * perform/poll loop while Sink collects the body up to a byte cap. Finally it turns the outcome
 * into a Response or an Error. CurlClient wraps Get in an HTTPClient closure that holds the
 * timeout.
 */
#include "server-core/updatecheck/client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace quorvin::servercore::updatecheck {

namespace {

// Body collector for the write callback; body never grows past cap, and capped records that data
// was refused because of it.
struct Sink {
  size_t cap = 0;
  std::string body;
  bool capped = false;

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<Sink*>(self);
    const size_t len = size * n;
    const size_t room = s->cap - s->body.size();
    if (len <= room) {
      s->body.append(data, len);
      return len;
    }
    // Enough read: keep what fits and let libcurl drop the connection.
    s->body.append(data, room);
    s->capped = true;
    // Returning less than len makes libcurl fail the transfer with CURLE_WRITE_ERROR; capped lets
    // Get tell that apart from a real write failure.
    return 0;
  }
};

Result<Response> Get(const Context& ctx, const std::string& url, size_t max_body, base::time::Duration timeout) {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it exactly once even when several Gets
  // start at the same moment.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (Error e = ctx.Err()) return e;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return base::errors::New("out of memory");
  CURL* h = easy.get();
  CURLM* m = multi.get();

  long timeout_ms = static_cast<long>(timeout.WholeMilliseconds());
  if (std::optional<int64_t> deadline = ctx.Deadline()) {
    // Rounds up to whole milliseconds: 1.5 ms left gives (1'500'000 + 999'999) / 1'000'000 = 2, so
    // a deadline not yet passed never becomes 0, which would mean no limit.
    const long left = static_cast<long>((*deadline - base::time::SteadyNanos() + 999'999) / 1'000'000);
    if (left <= 0) return base::context::DeadlineExceeded();
    // A timeout of 0 or less means no limit of its own, so the deadline alone applies; otherwise
    // the tighter one wins, e.g. 30000 ms against 1200 left gives 1200.
    if (timeout_ms <= 0 || left < timeout_ms) timeout_ms = left;
  }

  // Zeroed so that an empty first byte later shows libcurl left no detail.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{.cap = max_body};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  // The list must outlive the transfer because libcurl keeps the pointer; the unique_ptr frees it
  // on every return path.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The redirect restriction keeps followed Location headers on http or https too.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Quorvin");
  // An empty string accepts every encoding libcurl supports and has it decode them, so max_body
  // counts decoded bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Sink::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (curl_multi_add_handle(m, h) != CURLM_OK) return base::errors::New("out of memory");

  // The multi interface lets the end of ctx wake the transfer at once.
  auto undo = ctx.AfterFunc([m] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  bool finished = false;
  Error fail;
  // Each pass performs, drains finished messages, then waits in poll; the wakeup from AfterFunc
  // cuts the wait short, and the 1000 ms bound limits how long the loop goes without re-checking
  // ctx.
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      fail = base::errors::New(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if ((fail = ctx.Err())) break;
    if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      fail = base::errors::New(curl_multi_strerror(mc));
      break;
    }
  }
  // The callback holds the raw multi pointer, so undo runs before the handles are freed on return.
  undo();
  long status = 0;
  // Read before the handle is removed; it stays 0 when no response line arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, h);

  if (fail) return fail;
  if (!finished) return base::errors::New("transfer ended without a result");
  // A write error caused by the cap still counts as success, returning the truncated body.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.capped)) {
    // A cancelled or expired ctx can surface as a curl failure, so its error is reported in
    // preference.
    if (Error e = ctx.Err()) return e;
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return base::errors::New(fmt::format("Get \"{}\": {}", url, why));
  }
  return Response{.status = static_cast<int>(status), .body = std::move(sink.body)};
}

}  // namespace

HTTPClient CurlClient(base::time::Duration timeout) {
  return [timeout](const Context& ctx, const std::string& url, size_t max_body) {
    return Get(ctx, url, max_body, timeout);
  };
}

}  // namespace quorvin::servercore::updatecheck
