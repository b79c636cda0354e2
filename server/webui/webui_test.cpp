/*
 * Tests the web console handler and its directory file system. Console builds a throwaway console
 * tree, and serve sends one request through a handler into a Recorder that keeps the status,
 * headers and body. The handler cases cover path routing, cache headers, redirects, conditional
 * and range requests, and the placeholder served when no usable console is found. DirFS is checked
 * for the names it accepts, and isStaticPath for which paths count as static files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/errors/error.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server-core/httpserver/upgrade.h"
#include "server-core/store/testing/tempdb.h"
#include "server/webui/fs.h"
#include "server/webui/manager.h"

namespace quorvin::server::webui {
namespace {

namespace errors = base::errors;
using servercore::store::testing::TempDir;

// Records what a handler answers.
class Recorder : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h_; }
  // Only the first status sticks, so a later WriteHeader cannot overwrite what the handler already
  // sent.
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  Error Write(std::string_view d) override {
    // A body written before any header implies 200, as a real response writer would report.
    if (!status_) status_ = 200;
    body += d;
    return Error();
  }
  Error Flush() override { return Error(); }
  // Upgrade always fails here; no test needs it.
  Result<std::unique_ptr<http::Upgraded>> Upgrade() override { return errors::New("no upgrade"); }
  // With nothing written, Status reports 200.
  int Status() const override { return status_ ? status_ : 200; }
  std::string Get(std::string_view name) const { return h_.Get(name); }
  bool Has(std::string_view name) const { return h_.Has(name); }

  std::string body;

 private:
  http::Headers h_;
  int status_ = 0;
};

// A temporary console tree: an index, one hashed-style asset, files a client must not reach, a
// subdirectory with its own index, and a ten-byte text file for the range cases.
class Console {
 public:
  Console() {
    file("index.html", "<!doctype html><title>console</title>");
    file("assets/app.js", "console.log(1)");
    file("favicon.ico", "ICO");
    file("api/x", "not for you");
    file("sub/index.html", "sub index");
    // Gives assets/dir a placeholder file, so it is a directory that has no index.html of its own.
    mkdir("assets/dir");
    file("outside.txt", "secret");
    file("docs/readme.txt", "0123456789");
  }
  void file(const std::string& rel, const std::string& body) {
    std::string p = dir_.Path(rel);
    // Scans past the root prefix and its slash, and creates every parent directory that rel names.
    // For "assets/dir/.keep" that is root/assets and then root/assets/dir; mkdir failing on a
    // directory that already exists is ignored.
    for (size_t i = dir_.path().size() + 1; i < p.size(); ++i)
      if (p[i] == '/') ::mkdir(p.substr(0, i).c_str(), 0700);
    std::ofstream(p) << body;
  }
  void mkdir(const std::string& rel) {
    file(rel + "/.keep", "");
  }
  void symlink(const std::string& target, const std::string& rel) {
    // ASSERT inside a void helper only ends this helper, not the test that calls it.
    ASSERT_EQ(::symlink(target.c_str(), dir_.Path(rel).c_str()), 0);
  }
  std::string path(const std::string& rel) const { return dir_.Path(rel); }
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Path and Target both take the raw path, so routing sees exactly what the case wrote, including
// "..", doubled slashes and case.
Recorder serve(const http::Handler& h, const std::string& path, std::vector<std::pair<std::string, std::string>> hdr = {},
               const std::string& method = "GET") {
  http::Request r;
  r.Method = method;
  r.Path = path;
  r.Target = path;
  for (auto& [k, v] : hdr) r.Header.Add(k, v);
  Recorder w;
  h(w, r);
  return w;
}

struct PathCase {
  std::string path;
  int status;
  std::string body;         // "" = not checked
  std::string cache;        // expected Cache-Control; "-" = none
  std::string location;     // expected Location for redirects
};

TEST(SPA, PathTable) {
  Console c;
  // Both links point inside the console tree, yet the cases below expect 404 for them: a symlinked
  // file or directory is never followed.
  c.symlink(c.path("outside.txt"), "linked.js");
  c.symlink(c.path("docs"), "linkdir");
  // A named pipe is not a regular file, and the cases below expect 404 for it.
  ASSERT_EQ(::mkfifo(c.path("pipe.txt").c_str(), 0600), 0);
  std::unique_ptr<Manager> m = Manager::NewPackaged(DirFS(c.root()));
  // serving() is true only because the tree holds an index.html.
  ASSERT_TRUE(m->serving());
  http::Handler h = m->Handler();
  const std::string index = "<!doctype html><title>console</title>";
  // Paths under assets/ or with a static extension that match no file get 404. Any other path
  // falls back to the index with no-store. The index is never cached, while assets are cached for
  // a year and marked immutable.
  const PathCase cases[] = {
      {"/", 200, index, "no-store", ""},
      {"/index.html", 200, index, "no-store", ""},
      {"/assets/app.js", 200, "console.log(1)", "public, max-age=31536000, immutable", ""},
      {"/favicon.ico", 200, "ICO", "-", ""},
      {"/assets/missing.js", 404, "404 page not found\n", "-", ""},
      {"/assets/missing", 404, "404 page not found\n", "-", ""},
      {"/img/LOGO.PNG", 404, "404 page not found\n", "-", ""},
      {"/incidents/123", 200, index, "no-store", ""},
      {"/report.final", 200, index, "no-store", ""},
      {"/api/x", 404, "404 page not found\n", "-", ""},
      {"/api", 301, "", "-", "api/"},
      {"/sub", 301, "", "-", "sub/"},
      {"/sub/", 200, index, "no-store", ""},
      {"/sub/index.html", 301, "", "-", "./"},
      {"/assets/dir", 301, "", "immutable", "dir/"},
      {"/assets/dir/", 404, "404 page not found\n", "-", ""},
      // Traversal and links never leave the console directory.
      {"/../outside.txt", 404, "404 page not found\n", "-", ""},
      {"/assets/../../etc/passwd", 404, "404 page not found\n", "-", ""},
      {"/../../etc/passwd", 200, index, "no-store", ""},
      {"/linked.js", 404, "404 page not found\n", "-", ""},
      {"/linkdir/readme.txt", 404, "404 page not found\n", "-", ""},
      {"/pipe.txt", 404, "404 page not found\n", "-", ""},
      {"//etc/passwd", 200, index, "no-store", ""},
  };
  // SCOPED_TRACE tags every failure with the path of its case.
  for (const PathCase& pc : cases) {
    SCOPED_TRACE(pc.path);
    Recorder w = serve(h, pc.path);
    EXPECT_EQ(w.Status(), pc.status);
    if (!pc.body.empty()) {
      EXPECT_EQ(w.body, pc.body);
    }
    // "-" requires the header to be absent. "immutable" only checks for that word, because the
    // redirect case does not pin the whole value.
    if (pc.cache == "-") {
      EXPECT_FALSE(w.Has("Cache-Control")) << w.Get("Cache-Control");
    } else if (pc.cache == "immutable") {
      EXPECT_NE(w.Get("Cache-Control").find("immutable"), std::string::npos);
    } else {
      EXPECT_EQ(w.Get("Cache-Control"), pc.cache);
    }
    if (!pc.location.empty()) {
      EXPECT_EQ(w.Get("Location"), pc.location);
    }
  }
  // Without a file of that name, /api is a console route.
  ASSERT_EQ(::unlink(c.path("api/x").c_str()), 0);
  // api is empty at this point, so rmdir can remove it.
  ASSERT_EQ(::rmdir(c.path("api").c_str()), 0);
  // The same handler now answers /api with the index, so it checks the file system on each request
  // rather than keeping what it saw at start.
  Recorder w = serve(h, "/api");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, index);
}

TEST(SPA, HeadersConditionalAndRanges) {
  Console c;
  std::unique_ptr<Manager> m = Manager::NewPackaged(DirFS(c.root()));
  http::Handler h = m->Handler();

  // The asset's Last-Modified value is fed back below as If-Modified-Since.
  Recorder w = serve(h, "/assets/app.js");
  EXPECT_EQ(w.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(w.Get("Accept-Ranges"), "bytes");
  std::string lastMod = w.Get("Last-Modified");
  ASSERT_FALSE(lastMod.empty());

  Recorder idx = serve(h, "/");
  EXPECT_EQ(idx.Get("Content-Type"), "text/html; charset=utf-8");
  // The index carries an exact Content-Length matching its body.
  EXPECT_EQ(idx.Get("Content-Length"), std::to_string(idx.body.size()));

  // Not modified since: 304 with no body, the asset's cache header kept.
  w = serve(h, "/assets/app.js", {{"If-Modified-Since", lastMod}});
  EXPECT_EQ(w.Status(), 304);
  EXPECT_EQ(w.body, "");
  EXPECT_FALSE(w.Has("Content-Type"));
  EXPECT_NE(w.Get("Cache-Control").find("immutable"), std::string::npos);
  // A date older than the file's modification time fails the condition, so the full 200 response
  // is sent.
  w = serve(h, "/assets/app.js", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(w.Status(), 200);

  struct RangeCase {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  } ranges[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=x-1", 416, "invalid range\n", ""},
      // The last zero bytes are no bytes at all: unsatisfiable, not an empty 206.
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0,0-1", 206, "01", "bytes 0-1/10"},
      {"bytes=0-9,0-9", 200, "0123456789", ""},
      {"items=0-1", 416, "invalid range\n", ""},
  };
  for (const RangeCase& rc : ranges) {
    SCOPED_TRACE(rc.range);
    w = serve(h, "/docs/readme.txt", {{"Range", rc.range}});
    EXPECT_EQ(w.Status(), rc.status);
    EXPECT_EQ(w.body, rc.body);
    // Get returns an empty string when Content-Range is missing, and that is what the cases
    // without one expect.
    EXPECT_EQ(w.Get("Content-Range"), rc.contentRange);
  }

  w = serve(h, "/docs/readme.txt", {{"Range", "bytes=0-1,8-9"}});
  EXPECT_EQ(w.Status(), 206);
  std::string ct = w.Get("Content-Type");
  // The Content-Type must begin with the multipart prefix; rfind at position 0 is a prefix test.
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u) << ct;
  // The boundary is everything after the first '='.
  std::string boundary = ct.substr(ct.find('=') + 1);
  // Each part has its own Content-Range and the file's Content-Type, then a blank line and the
  // bytes. The parts are joined by CRLF and the closing delimiter ends in "--".
  EXPECT_EQ(w.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                        "\r\n--" + boundary + "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89" +
                        "\r\n--" + boundary + "--\r\n");

  // An If-Range that does not match sends the whole file.
  w = serve(h, "/docs/readme.txt", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, "0123456789");

  // HEAD: headers without the body.
  w = serve(h, "/docs/readme.txt", {}, "HEAD");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Get("Content-Length"), "10");
  EXPECT_EQ(w.body, "");
}

TEST(SPA, IndexGoneAfterStartAnswers503) {
  Console c;
  // The Manager starts with an index present and serving; the index is deleted only afterwards.
  std::unique_ptr<Manager> m = Manager::NewPackaged(DirFS(c.root()));
  ASSERT_EQ(::unlink(c.path("index.html").c_str()), 0);
  // Both the root and a client route depend on the index, so both answer 503 with a retry hint of
  // one second.
  for (const char* path : {"/", "/incidents"}) {
    Recorder w = serve(m->Handler(), path);
    EXPECT_EQ(w.Status(), 503);
    EXPECT_EQ(w.body, "web console is being rebuilt\n");
    EXPECT_EQ(w.Get("Retry-After"), "1");
    EXPECT_EQ(w.Get("Cache-Control"), "no-store");
  }
}

TEST(MissingConsole, NoIndexOrSymlinkedIndex) {
  // The process id keeps parallel test runs from sharing one log file.
  std::string logPath = testing::TempDir() + "/webui-" + std::to_string(::getpid()) + ".log";
  ASSERT_FALSE(base::log::Open(logPath));
  Console linked;
  // The index becomes a symlink to a real file, which does not count as a console.
  ASSERT_EQ(::rename(linked.path("index.html").c_str(), linked.path("real.html").c_str()), 0);
  linked.symlink(linked.path("real.html"), "index.html");
  TempDir empty;
  // Four ways to have no console: no file system at all, an empty directory, a symlinked index,
  // and a directory that does not exist.
  std::unique_ptr<Manager> managers[] = {Manager::NewPackaged(nullptr), Manager::NewPackaged(DirFS(empty.path())),
                                         Manager::NewPackaged(DirFS(linked.root())),
                                         Manager::NewPackaged(DirFS(empty.path() + "/nowhere"))};
  // The log is closed before reading, so every line the constructors wrote is in the file.
  base::log::Close();
  std::ifstream lf(logPath);
  std::string log((std::istreambuf_iterator<char>(lf)), std::istreambuf_iterator<char>());
  ::unlink(logPath.c_str());
  // The test only requires this line somewhere in the log, not once per manager.
  EXPECT_NE(log.find("webui: no console bundled in this build; serving placeholder"), std::string::npos);
  for (auto& m : managers) {
    EXPECT_FALSE(m->serving());
    // An API path still gets the plain 404, not the placeholder page.
    Recorder w = serve(m->Handler(), "/api/v1/nothing");
    EXPECT_EQ(w.Status(), 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    for (const char* path : {"/", "/assets/app.js", "/incidents/1"}) {
      // POST is used to show the placeholder answers any method. The page must mention the
      // local-console variable and must contain no script tag.
      w = serve(m->Handler(), path, {}, "POST");
      EXPECT_EQ(w.Status(), 503);
      EXPECT_EQ(w.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(w.Get("Cache-Control"), "no-store");
      EXPECT_NE(w.body.find("QUORVIN_WEBUI_LOCAL"), std::string::npos);
      EXPECT_EQ(w.body.find("<script"), std::string::npos);
    }
  }
}

TEST(DirFS, OpenRules) {
  Console c;
  c.symlink(c.path("outside.txt"), "link.txt");
  std::shared_ptr<const FS> fsys = DirFS(c.root());
  struct Case {
    std::string name;
    // want points at the sentinel error the test expects; nullptr means Open must succeed.
    const Error* want;  // nullptr: opens
  } cases[] = {
      {"index.html", nullptr},      {".", nullptr},
      {"assets", nullptr},          {"assets/app.js", nullptr},
      {"", &ErrInvalid()},          {"/index.html", &ErrInvalid()},
      {"assets/", &ErrInvalid()},   {"assets//app.js", &ErrInvalid()},
      {"./index.html", &ErrInvalid()}, {"../outside.txt", &ErrInvalid()},
      {"assets/../index.html", &ErrInvalid()}, {"nope.js", &ErrNotExist()},
      {"index.html/x", &ErrNotExist()}, {"link.txt", &ErrPermission()},
  };
  // Only clean relative names open: "." is the root, and empty, absolute, trailing-slash,
  // doubled-slash, "." or ".." segments are invalid. A path through a file does not exist, and a
  // symlink is refused with a permission error.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Result<std::unique_ptr<File>> f = fsys->Open(k.name);
    if (!k.want) {
      ASSERT_TRUE(f) << f.error().text();
      continue;
    }
    ASSERT_FALSE(f);
    // errors::Is matches the sentinel, so wrapped errors still count.
    EXPECT_TRUE(errors::Is(f.error(), *k.want)) << f.error().text();
  }
  Result<std::unique_ptr<File>> f = fsys->Open("docs/readme.txt");
  ASSERT_TRUE(f);
  Result<FileInfo> info = (*f)->Stat();
  ASSERT_TRUE(info);
  // Stat reports the base name, not the path that was opened.
  EXPECT_EQ(info->Name, "readme.txt");
  EXPECT_EQ(info->Size, 10);
  EXPECT_FALSE(info->IsDir);
  EXPECT_EQ(*(*f)->ReadAll(), "0123456789");
}

TEST(IsStaticPath, Names) {
  // A path is static when it starts with "assets/" or its last segment has a known extension, in
  // any letter case. "a.js/b" fails because the extension is not in the last segment, ".html" and
  // ".final" are not static extensions, and "assetsx/" is not the assets prefix.
  for (const char* yes : {"assets/x", "assets/", "a/b.JS", "x.woff2", "m.webmanifest", "a.b/c.PNG"})
    EXPECT_TRUE(isStaticPath(yes)) << yes;
  for (const char* no : {"incidents/123", "report.final", "a.js/b", "", "x.html", "assetsx/a"})
    EXPECT_FALSE(isStaticPath(no)) << no;
}

}  // namespace
}  // namespace quorvin::server::webui
