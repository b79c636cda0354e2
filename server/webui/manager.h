// The console's file handler: the single-page application over the console file system when it
// holds an index.html, else a fixed page saying that no console is present. The server builds
// one Manager at start, routes every path outside the API to Handler(), and calls Start and
// Close with its own start and shutdown. The handler is chosen once; it is thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "server-core/httpserver/httpserver.h"
#include "server/webui/fs.h"

namespace quorvin::server::webui {

namespace http = servercore::httpserver;

class Manager {
 public:
  // Serves fsys as the console; the missing-console page when fsys is null or has no index.html.
  static std::unique_ptr<Manager> NewPackaged(std::shared_ptr<const FS> fsys);

  // Passes each request to the handler chosen at construction.
  http::Handler Handler() const;
  // Nothing to start or stop for a manager over a file system; both return at once.
  void Start() {}
  void Close(const base::Context&) {}

  bool serving() const { return fsys_ != nullptr; }

 private:
  explicit Manager(std::shared_ptr<const FS> fsys) : fsys_(std::move(fsys)) {}
  std::shared_ptr<const FS> fsys_;  // null: the missing-console page
};

// The console handler over fsys: files that exist, 404 for missing static files, index.html for
// everything else (the console routes in the browser).
void spaHandler(const FS& fsys, http::ResponseWriter& w, http::Request& r);
// The answer of every request when no console is present.
void missingBundleHandler(http::ResponseWriter& w, http::Request& r);

// True when a missing name should answer 404 rather than the index page.
bool isStaticPath(std::string_view name);
// Writes index.html, read afresh; 503 "web console is being rebuilt" when it cannot be read.
void serveIndex(http::ResponseWriter& w, const FS& fsys);

}  // namespace quorvin::server::webui
