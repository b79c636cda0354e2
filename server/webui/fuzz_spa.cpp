// Feeds arbitrary request paths and conditional and range headers to the console handler over a
// small in-memory console, and checks what any answer must hold: a known status, a ranged body
// that lies inside the file it was cut from, and never a file outside the console.
// Input: path, then up to three header values (Range, If-Modified-Since, If-Range), split at "\n".
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "server-core/httpserver/upgrade.h"
#include "server/webui/manager.h"

namespace {

namespace webui = quorvin::server::webui;
namespace http = quorvin::servercore::httpserver;
using quorvin::base::Error;
using quorvin::base::Result;

class MemFile : public webui::File {
 public:
  MemFile(std::string name, std::string body, bool dir) : name_(std::move(name)), body_(std::move(body)), dir_(dir) {}
  Result<webui::FileInfo> Stat() override {
    return webui::FileInfo{name_, dir_, static_cast<int64_t>(body_.size()), quorvin::base::time::Time::Unix(1700000000)};
  }
  Result<std::string> ReadAll() override {
    if (dir_) return quorvin::base::errors::New("is a directory");
    return body_;
  }

 private:
  std::string name_, body_;
  bool dir_;
};

class MemFS : public webui::FS {
 public:
  Result<std::unique_ptr<webui::File>> Open(std::string_view name) const override {
    if (!webui::ValidPath(name)) return quorvin::base::errors::Make("open: invalid", {webui::ErrInvalid()});
    static const std::map<std::string, std::string, std::less<>> files = {
        {"index.html", "<!doctype html>console"},
        {"assets/app.js", "console.log('0123456789abcdef')"},
        {"favicon.ico", "ICO"},
    };
    static const std::map<std::string, bool, std::less<>> dirs = {{".", true}, {"assets", true}};
    if (auto it = files.find(name); it != files.end())
      return std::unique_ptr<webui::File>(new MemFile(std::string(name), it->second, false));
    if (dirs.count(name)) return std::unique_ptr<webui::File>(new MemFile(std::string(name), "", true));
    return quorvin::base::errors::Make("open: missing", {webui::ErrNotExist()});
  }
};

class Recorder : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  Error Write(std::string_view d) override {
    if (!status) status = 200;
    body += d;
    return Error();
  }
  Error Flush() override { return Error(); }
  Result<std::unique_ptr<http::Upgraded>> Upgrade() override { return quorvin::base::errors::New("no"); }
  int Status() const override { return status ? status : 200; }
  http::Headers h;
  int status = 0;
  std::string body;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t nl = in.find('\n', start);
    parts.emplace_back(in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos || parts.size() == 4) break;
    start = nl + 1;
  }
  static const MemFS fsys;
  http::Request r;
  r.Method = "GET";
  r.Path = parts[0];
  if (parts.size() > 1) r.Header.Add("Range", parts[1]);
  if (parts.size() > 2) r.Header.Add("If-Modified-Since", parts[2]);
  if (parts.size() > 3) r.Header.Add("If-Range", parts[3]);
  Recorder w;
  webui::spaHandler(fsys, w, r);
  switch (w.Status()) {
    case 200: case 206: case 301: case 304: case 404: case 412: case 416: case 503:
      break;
    default:
      std::abort();
  }
  if (w.Status() == 206 && w.h.Get("Content-Type").rfind("multipart/", 0) != 0) {
    // A single range is a piece of one of the files.
    static const std::string all = "<!doctype html>consoleconsole.log('0123456789abcdef')ICO";
    if (w.body.empty() || all.find(w.body) == std::string::npos) std::abort();
  }
  return 0;
}
