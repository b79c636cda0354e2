/*
 * Runs deliverWebhook and sendWebhook against a local HttpTestServer that records each request and
 * answers with a canned reply. One table checks that method, target, body and headers follow the
 * templates. Another checks that bad configurations are refused before anything is sent. A last
 * test reads the log file back to check that only the scheme and host of an address are written.
 */
#include "server-core/notification/webhook.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "server-core/notification/http_test_server.h"
#include "server-core/notification/webhook_template.h"
#include "server-core/notifytext/sample.h"
#include "server-core/notifytext/titles.h"

namespace quorvin::servercore::notification {

using notifytext::Payload;
using notifytext::SamplePayload;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CannedReply;
using testing::HttpTestServer;
using testing::ReceivedRequest;

// Expected request as the server saw it; target is the path and query only.
struct Expect {
  std::string method;
  std::string target;
  std::string contentType;  // empty: none sent
  std::string body;         // empty: none sent
};

TEST(Webhook, RequestsFollowTheTemplates) {
  HttpTestServer srv([](const ReceivedRequest&) { return CannedReply{.status = 204}; });
  const Payload sample = SamplePayload("");
  Payload multiline = sample;  // its lines variable spans several lines
  multiline.Details.push_back(multiline.Details[0]);
  // The renamed copy puts a comma and a slash into targets, both of which escapeURLValue must
  // encode.
  multiline.Details[1].TargetName = "a/b";
  Payload resolved;
  resolved.Event = "incident.resolved";
  resolved.State = "resolved";

  // The cases cover a GET whose configured body is dropped and whose method is trimmed and
  // upper-cased, a literal + in the URL template left alone, and a body template kept verbatim
  // with its outer blanks and unknown placeholder. They also cover a mixed-case Content-Type
  // header replacing the default, undecodable headers being ignored, and a blank body falling back
  // to the default.
  const struct {
    const char* name;
    Config cfg;
    Payload payload;
    Expect want;
    std::vector<HttpHeader> headers;  // must be present as given
  } cases[] = {
      {"get without body or content type",
       {{"url", "/hook?t={{target}}&s={{ severity }}&raw=a+b"}, {"method", " get "}, {"body", "{\"x\":1}"}},
       sample,
       {"GET", "/hook?t=Example%20Site&s=critical&raw=a+b", "", ""}},
      {"path value with a slash",
       {{"url", "/hooks/{{targets}}"}, {"method", "delete"}, {"body", "{{event}}"}},
       multiline,
       {"DELETE", "/hooks/Example%20Site%2C%20a%2Fb", "application/json", "test"}},
      {"json body with escaped title",
       {{"url", "/t"}, {"method", "PUT"}, {"body", " {\"title\":\"{{title}}\",\"at\":\"{{nope}}\"} "}, {"lang", "en"}},
       sample,
       {"PUT", "/t", "application/json", " {\"title\":\"Quorvin test notification\",\"at\":\"{{nope}}\"} "}},
      {"configured content type in any case, header values one line",
       {{"url", "/h"}, {"body", "x"}, {"headers", R"({"content-TYPE":"text/plain","x-lines":"[{{lines}}]"})"}},
       multiline,
       {"POST", "/h", "text/plain", "x"},
       {{"X-Lines", "[" + escapeHeaderValue(buildVars("", multiline)["lines"]) + "]"}}},
      {"headers that are no object of texts are ignored",
       {{"url", "/h"}, {"body", "x"}, {"headers", R"({"X-N":1})"}},
       sample,
       {"POST", "/h", "application/json", "x"}},
      {"default body",
       {{"url", "/d"}, {"body", " \n\t"}, {"lang", "en"}},
       resolved,
       {"POST", "/d", "application/json", *defaultWebhookBody("en", resolved)}},
  };
  size_t seen = 0;
  // Copies each case so its url can be prefixed with the server's address.
  for (auto c : cases) {
    c.cfg["url"] = srv.base() + c.cfg["url"];
    Delivery d = deliverWebhook(Context(), HttpClient(), c.cfg, c.payload);
    ASSERT_FALSE(d.err) << c.name << ": " << d.err.text();
    EXPECT_EQ(d.status, 204) << c.name;
    auto got = srv.requests();
    // Each case must add exactly one request to the server's record.
    ASSERT_EQ(got.size(), ++seen) << c.name;
    const ReceivedRequest& r = got.back();
    EXPECT_EQ(r.method, c.want.method) << c.name;
    EXPECT_EQ(r.target, c.want.target) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), c.want.contentType) << c.name;
    EXPECT_EQ(r.body, c.want.body) << c.name;
    for (const HttpHeader& h : c.headers) {
      EXPECT_EQ(r.Header(h.name), h.value) << c.name;
      EXPECT_THAT(r.Header(h.name), Not(HasSubstr("\n"))) << c.name;
    }
    int contentTypes = 0;
    // Counts Content-Type headers in any spelling, so a configured one and the default can never
    // both be sent.
    for (const HttpHeader& h : r.headers) contentTypes += base::text::EqualFold(h.name, "content-type");
    EXPECT_LE(contentTypes, 1) << c.name;
  }
  // The default body of a notice with no lines at all carries lines as null.
  EXPECT_THAT(srv.requests().back().body, ::testing::EndsWith(",\"lines\":null}"));
}

TEST(Webhook, RefusalsAndFailures) {
  // Every request would get 500, so a refusal case that still reached the server would show that
  // status instead of 0.
  HttpTestServer srv([](const ReceivedRequest&) { return CannedReply{.status = 500, .body = "nope"}; });
  const Payload p = SamplePayload("");
  const struct {
    const char* name;
    Config cfg;
    const char* err;  // substring; empty: no error expected
  } cases[] = {
      {"no url", {{"url", ""}}, "webhook url is empty"},
      {"header name not a token", {{"url", srv.base() + "/"}, {"headers", R"({"X Bad":"v"})"}}, "not a valid header name"},
      {"header value with a line break",
       {{"url", srv.base() + "/"}, {"headers", R"({"X-A":"v\r\nX-Injected: 1"})"}}, "holds a line break"},
      {"method not a token", {{"url", srv.base() + "/"}, {"method", "GE T"}}, "invalid method"},
  };
  for (const auto& c : cases) {
    Delivery d = deliverWebhook(Context(), HttpClient(), c.cfg, p);
    EXPECT_THAT(d.err.text(), HasSubstr(c.err)) << c.name;
    EXPECT_EQ(d.status, 0) << c.name;
  }
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(ValidateWebhookConfig({{"headers", R"({"X Bad":"v"})"}}),
            "webhook header name \"X Bad\" is not a valid header name");
  // Placeholders are allowed in header templates; only names and line breaks are judged.
  EXPECT_EQ(ValidateWebhookConfig({{"headers", R"({"Authorization":"Bearer {{url}}"})"}}), "");

  // A refusing status is a result, not an error.
  Delivery d = deliverWebhook(Context(), HttpClient(), {{"url", srv.base() + "/"}}, p);
  // A 500 reply leaves err unset, and status and body carry the refusal.
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(d.body, "nope");
}

TEST(Webhook, LogsShowSchemeAndHostOnly) {
  HttpTestServer refusing([](const ReceivedRequest&) { return CannedReply{.status = 403}; });
  HttpTestServer silent([](const ReceivedRequest&) { return CannedReply{.never_answer = true}; });
  // A per-process file name keeps parallel runs from sharing one log.
  const std::string log = (std::filesystem::temp_directory_path() /
                           ("quorvin-webhook-" + std::to_string(::getpid()) + ".log")).string();
  // Open must report no error before the sends are logged.
  ASSERT_FALSE(base::log::Open(log));
  const Payload p = SamplePayload("");
  // The refusal comes through the default client, so a busy machine cannot turn it into a time-out.
  Service svc;
  Error refused = sendWebhook(Context(), svc, {{"url", refusing.base() + "/hook/SECRET1?key=SECRET2"}}, p);
  svc.client = HttpClient({.timeout = base::time::Millisecond * 200});
  Error timedOut =
      sendWebhook(Context(), svc, {{"url", "http://user:SECRET3@" + silent.base().substr(7) + "/x?token=SECRET4"}}, p);
  base::log::Close();
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(log);

  EXPECT_THAT(text.str(), HasSubstr("notify webhook " + refusing.base() + ": status 403\n"));
  // The time-out line shows the request's operation and the redacted address, with no path, user
  // or token.
  EXPECT_THAT(text.str(), HasSubstr("notify webhook " + silent.base() + ": Post \"" + silent.base() + "\": "));
  EXPECT_THAT(text.str(), Not(HasSubstr("SECRET")));
  EXPECT_EQ(refused.text(), "status 403");
  // The error returned by sendWebhook still carries the deadline cause after redaction.
  EXPECT_TRUE(base::errors::Is(timedOut, base::context::DeadlineExceeded())) << timedOut.text();
}

}  // namespace
}  // namespace quorvin::servercore::notification
