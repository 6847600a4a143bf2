#include "signage/http/assets.h"

#include <string>
#include <string_view>

#include "signage/http/web_files.h"

namespace signage::http {

namespace {

constexpr std::string_view kNotFound = "404 page not found";

std::string_view contentType(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

// Paths are matched exactly on the decoded path. A path that is not in
// canonical form ("//admin.css", "/./admin.css", "/admin.css/") is neither
// cleaned nor redirected: it answers 404. The pages link only canonical names,
// and with nothing on disk there is no traversal to guard against, so the
// plain rule costs nothing and keeps one URL per file. Conditional and range
// requests are not supported: every reply is the whole file, and the server
// marks replies "no-store" anyway.
Handler assetHandler() {
  return [](const Request& req) {
    std::string_view path = req.path;
    if (path == "/index.html") {
      Response r;
      r.status = 301;
      r.headers.Set("Location", req.query.empty() ? std::string("./") : "./?" + req.query);
      return r;
    }
    if (path == "/") path = "/index.html";
    if (path.size() > 1 && path.front() == '/') {
      const std::string_view name = path.substr(1);
      for (const web::EmbeddedFile& file : web::embeddedFiles()) {
        if (file.name != name) continue;
        Response r;
        r.headers.Set("Content-Type", contentType(name));
        r.body = std::string(file.content);
        return r;
      }
    }
    return textResponse(404, kNotFound);
  };
}

}  // namespace signage::http
