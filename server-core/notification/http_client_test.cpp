#include "server-core/notification/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server-core/notification/http_test_server.h"

namespace quorvin::servercore::notification {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CannedReply;
using testing::HttpTestServer;
using testing::ReceivedRequest;

TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheAnswer) {
  HttpTestServer srv([](const ReceivedRequest&) {
    return CannedReply{.status = 201, .headers = {{"X-Reply", "yes"}}, .body = "done"};
  });
  HttpClient client;
  HttpRequest req{.method = "PUT",
                  .url = srv.base() + "/hook?b=2&a=1",
                  .headers = {{"X-Second", "2"}, {"X-First", "1"}, {"X-Empty", ""}},
                  .body = "{\"k\":1}"};
  auto resp = client.Do(Context(), req, 512);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "done");
  EXPECT_EQ(resp->Header("x-reply"), "yes");

  auto got = srv.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].target, "/hook?b=2&a=1");
  EXPECT_EQ(got[0].body, "{\"k\":1}");
  // Custom headers keep their order; nothing the caller did not ask for is added in their place.
  std::vector<std::string> names;
  for (const HttpHeader& h : got[0].headers)
    if (h.name.starts_with("X-")) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Second", "X-First", "X-Empty"}));
  EXPECT_EQ(got[0].Header("Content-Type"), "");
  EXPECT_EQ(got[0].Header("Accept"), "");
  EXPECT_EQ(got[0].Header("Expect"), "");
}

TEST(HttpClient, ReadsAtMostTheLimitOfALongAnswer) {
  const std::string big(5000, 'x');
  HttpTestServer srv([&](const ReceivedRequest&) { return CannedReply{.status = 200, .body = big}; });
  auto resp = HttpClient().Do(Context(), {.url = srv.base() + "/"}, 512);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, big.substr(0, 512));
}

TEST(HttpClient, ASilentServerHitsTheTimeOut) {
  HttpTestServer srv([](const ReceivedRequest&) { return CannedReply{.never_answer = true}; });
  HttpClient client({.timeout = base::time::Millisecond * 300});
  const std::string url = srv.base() + "/send?token=SECRET";
  auto resp = client.Do(Context(), {.url = url}, 512);
  ASSERT_FALSE(resp);
  const HttpError* he = base::errors::As<HttpError>(resp.error());
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->Op, "Post");
  EXPECT_EQ(he->URL, url);
  EXPECT_TRUE(base::errors::Is(resp.error(), base::context::DeadlineExceeded()));
  EXPECT_EQ(resp.error().text(), "Post \"" + url + "\": " + he->Cause.text());
  EXPECT_THAT(he->Cause.text(), Not(HasSubstr("SECRET")));
}

TEST(HttpClient, EndsWhenTheCallersScopeIsCancelled) {
  auto [ctx, cancel] = base::context::WithCancel(Context());
  HttpTestServer srv([&, cancel = cancel](const ReceivedRequest&) {
    cancel();
    return CannedReply{.never_answer = true};
  });
  auto resp = HttpClient().Do(ctx, {.url = srv.base() + "/"}, 512);
  ASSERT_FALSE(resp);
  const HttpError* he = base::errors::As<HttpError>(resp.error());
  ASSERT_NE(he, nullptr);
  EXPECT_TRUE(base::errors::Is(he->Cause, base::context::Canceled()));
}

TEST(HttpClient, RefusesBadRequestsBeforeSending) {
  HttpTestServer srv([](const ReceivedRequest&) { return CannedReply{}; });
  struct Case {
    std::string name;
    HttpRequest req;
    bool forming;  // refused while forming (no HttpError)
    std::string text;
  };
  const std::string u = srv.base() + "/x";
  const Case cases[] = {
      {"method", {.method = "PO ST", .url = u}, true, "net/http: invalid method \"PO ST\""},
      {"control in url", {.url = u + "\n"}, true, "parse \"" + u + "\\n\": net/url: invalid control character in URL"},
      {"header name", {.url = u, .headers = {{"Bad Name", "v"}}}, false,
       "Post \"" + u + "\": net/http: invalid header field name \"Bad Name\""},
      {"header value lf", {.url = u, .headers = {{"X-A", "v\r\nX-Injected: 1"}}}, false,
       "Post \"" + u + "\": net/http: invalid header field value for \"X-A\""},
      {"header value nul", {.url = u, .headers = {{"X-A", std::string("a\0b", 3)}}}, false,
       "Post \"" + u + "\": net/http: invalid header field value for \"X-A\""},
      {"scheme", {.url = "ftp://127.0.0.1/x"}, false, "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    auto resp = HttpClient().Do(Context(), c.req, 512);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().text(), c.text) << c.name;
    EXPECT_EQ(base::errors::Is(resp.error(), ErrInvalidRequest()), c.forming) << c.name;
    EXPECT_EQ(base::errors::As<HttpError>(resp.error()) != nullptr, !c.forming) << c.name;
  }
  EXPECT_TRUE(srv.requests().empty());
  // A tab is allowed in a value.
  EXPECT_TRUE(HttpClient().Do(Context(), {.url = u, .headers = {{"X-A", "a\tb"}}}, 512));
}

TEST(HttpClient, TransportErrorsNameTheAddressWithoutPassword) {
  int port;
  {
    HttpTestServer gone([](const ReceivedRequest&) { return CannedReply{}; });
    port = gone.port();
  }
  auto resp = HttpClient().Do(Context(), {.url = fmt::format("http://user:pw@127.0.0.1:{}/p", port)}, 512);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(),
            fmt::format("Post \"http://user:***@127.0.0.1:{0}/p\": dial tcp 127.0.0.1:{0}: connect: connection refused", port));
}

TEST(HttpClient, FollowsRedirects) {
  HttpTestServer srv([](const ReceivedRequest& r) {
    if (r.target == "/see-other") return CannedReply{.status = 302, .headers = {{"Location", "/landing"}}};
    if (r.target == "/temporary") return CannedReply{.status = 307, .headers = {{"Location", "/landing"}}};
    if (r.target == "/loop") return CannedReply{.status = 302, .headers = {{"Location", "/loop"}}};
    return CannedReply{.status = 200, .body = r.method + " " + r.body};
  });
  HttpClient client;
  HttpRequest req{.url = srv.base() + "/see-other",
                  .headers = {{"Content-Type", "application/json"}, {"Authorization", "t"}},
                  .body = "data"};
  auto moved = client.Do(Context(), req, 512);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->body, "GET ");
  EXPECT_EQ(srv.requests().back().Header("Content-Type"), "");
  EXPECT_EQ(srv.requests().back().Header("Authorization"), "t");  // same host

  req.url = srv.base() + "/temporary";
  auto kept = client.Do(Context(), req, 512);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->body, "POST data");

  req.url = srv.base() + "/loop";
  auto loop = client.Do(Context(), req, 512);
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().text(), HasSubstr("stopped after 10 redirects"));
}

TEST(HttpHeaders, NamesAndValues) {
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  EXPECT_FALSE(ValidHeaderName(""));
  EXPECT_FALSE(ValidHeaderName("a:b"));
  EXPECT_TRUE(ValidHeaderName("X-Token_1.~"));
  EXPECT_FALSE(ValidHeaderValue("a\rb"));
  EXPECT_FALSE(ValidHeaderValue("a\x7f"));
  EXPECT_TRUE(ValidHeaderValue("Bearer abc\tdef"));
}

}  // namespace
}  // namespace quorvin::servercore::notification
