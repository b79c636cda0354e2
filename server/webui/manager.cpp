/*
 * Chooses once between serving the console's single-page application and a fixed placeholder page.
 * spaHandler strips the leading slash and answers 404 for the API prefix. It serves existing files
 * through serveFile and answers 404 for missing names that look static; everything else gets
 * index.html, read afresh. Assets under "assets/" are cached for a year as immutable, while the
 * index page and the placeholder are sent with no-store.
 */
#include "server/webui/manager.h"

#include <string>

#include "base/log/log.h"
#include "base/text/text.h"
#include "server/webui/fileserver.h"

namespace quorvin::server::webui {

namespace {

// The placeholder body, sent with status 503 by missingBundleHandler.
constexpr std::string_view kMissingPage = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvin</title>
<style>
body{margin:0;background:#f3f4f6;color:#1f2937;font-family:system-ui,sans-serif;text-align:center}
main{max-width:34rem;margin:12vh auto;padding:0 1.5rem;line-height:1.6}
h1{font-size:1.4rem}
p{color:#4b5563}
code{background:#e5e7eb;padding:0 .25rem;border-radius:3px}
</style>
</head>
<body>
<main>
<h1>此版本未包含 Web 控制台</h1>
<p>Quorvin 的 API 与监控服务正在正常运行，只是这个构建没有附带控制台文件。<br>This build carries no web console; the API and the monitoring services are running normally.</p>
<p>打包前加入构建好的控制台文件即可提供控制台。<br>Add the built console files before packaging to supply a console.</p>
<p>也可以将环境变量 <code>QUORVIN_WEBUI_LOCAL</code> 指向构建好的控制台文件目录并重新启动。<br>Or point the environment variable <code>QUORVIN_WEBUI_LOCAL</code> at a directory of built console files and restart.</p>
</main>
</body>
</html>
)";

// These are compared with the lower-cased extension of the last path element.
constexpr std::string_view kStaticExtensions[] = {
    ".js",   ".mjs",  ".css",  ".map",  ".json", ".wasm", ".png",  ".jpg", ".jpeg", ".gif",        ".svg",
    ".ico",  ".webp", ".avif", ".woff", ".woff2", ".ttf", ".otf", ".eot", ".txt",  ".webmanifest",
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// This is true only when index.html opens, stats, and is not a directory.
bool hasIndex(const FS& fsys) {
  Result<std::unique_ptr<File>> f = fsys.Open("index.html");
  if (!f) return false;
  Result<FileInfo> info = (*f)->Stat();
  return info && !info->IsDir;
}

}  // namespace

// A null fsys is what Handler and serving() read as "serve the placeholder".
std::unique_ptr<Manager> Manager::NewPackaged(std::shared_ptr<const FS> fsys) {
  if (!fsys || !hasIndex(*fsys)) {
    base::log::Print("webui: no console bundled in this build; serving placeholder");
    fsys = nullptr;
  }
  return std::unique_ptr<Manager>(new Manager(std::move(fsys)));
}

// The lambda holds its own copy of the shared pointer, so the file system lives as long as the
// handler, even after the Manager is gone.
http::Handler Manager::Handler() const {
  std::shared_ptr<const FS> fsys = fsys_;
  if (!fsys) return [](http::ResponseWriter& w, http::Request& r) { missingBundleHandler(w, r); };
  return [fsys](http::ResponseWriter& w, http::Request& r) { spaHandler(*fsys, w, r); };
}

// For example, "assets/x" is true with no extension, "docs/Logo.PNG" is true through ".png", and
// "settings/users" is false, so it gets the index page.
bool isStaticPath(std::string_view name) {
  if (startsWith(name, "assets/")) return true;
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::text::ToLower(last.substr(dot));
  for (std::string_view e : kStaticExtensions)
    if (ext == e) return true;
  return false;
}

// Any failure, from Open or from ReadAll, gives a 503 with Retry-After 1 instead of a partial
// page.
void serveIndex(http::ResponseWriter& w, const FS& fsys) {
  Result<std::string> body = base::errors::New("index.html is a directory");
  if (Result<std::unique_ptr<File>> f = fsys.Open("index.html")) body = (*f)->ReadAll();
  else body = f.error();
  if (!body) {
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Retry-After", "1");
    httpError(w, "web console is being rebuilt", 503);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Length", std::to_string(body->size()));
  w.WriteHeader(200);
  (void)w.Write(*body);  // buffered; fails only for a client already gone
}

// "/" and "/index.html" both go straight to serveIndex, so the index page never passes through
// serveFile's conditional or range handling.
void spaHandler(const FS& fsys, http::ResponseWriter& w, http::Request& r) {
  if (startsWith(r.Path, "/api/")) return notFound(w);
  std::string_view name = r.Path;
  if (startsWith(name, "/")) name.remove_prefix(1);
  if (!name.empty() && name != "index.html") {
    // Open here is only an existence test; serveFile opens the file again. Invalid names such as
    // "a//b" fail here and fall through to the static check.
    if (fsys.Open(name)) {
      if (startsWith(name, "assets/")) w.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
      return serveFile(w, r, fsys, name);
    }
    if (isStaticPath(name)) return notFound(w);
  }
  serveIndex(w, fsys);
}

// The API prefix still gets a plain 404; every other path gets the placeholder.
void missingBundleHandler(http::ResponseWriter& w, http::Request& r) {
  if (startsWith(r.Path, "/api/")) return notFound(w);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(503);
  (void)w.Write(kMissingPage);  // buffered; fails only for a client already gone
}

}  // namespace quorvin::server::webui
