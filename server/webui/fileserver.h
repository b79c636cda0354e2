// A static file server over a console file system, in the manner of the standard HTTP file
// servers: content type by extension (else sniffed), Last-Modified, conditional requests (304,
// 412), single and multi-part byte ranges, and the redirects of directory paths. Directories
// without an index.html answer 404 rather than a listing. Stateless and thread-safe.
#pragma once

#include <string_view>

#include "server-core/httpserver/httpserver.h"
#include "server/webui/fs.h"

namespace quorvin::server::webui {

namespace http = servercore::httpserver;

// Answers the request for name (a valid path or "." for the root) from fsys.
void serveFile(http::ResponseWriter& w, const http::Request& r, const FS& fsys, std::string_view name);

// The plain-text error answer: text + "\n", text/plain, nosniff.
void httpError(http::ResponseWriter& w, std::string_view text, int status);
// The platform's plain 404: "404 page not found".
void notFound(http::ResponseWriter& w);

// The content type of a file name by its extension (lower-cased), "" when unknown.
std::string_view typeByExtension(std::string_view name);
// The content type of data, guessed from its first bytes.
std::string_view sniffContentType(std::string_view data);

}  // namespace quorvin::server::webui
