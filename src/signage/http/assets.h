// The static file handler over the page files built into the executable
// (web_files.h). Both the central server and the player's local service use
// it as their catch-all.
//
// The handler holds no state and reads only constant data; it is safe to call
// from any number of threads at once.
#pragma once

#include "signage/http/response.h"

namespace signage::http {

// A handler that serves the embedded pages by path, whatever the method:
//   "/"            index.html;
//   "/<name>"      the embedded file <name>, e.g. "/admin.css";
//   "/index.html"  301 to "./" (the query string, if any, kept);
//   anything else  404, "text/plain; charset=utf-8", "404 page not found".
// The query string never changes which file is served. Content-Type follows
// the extension: HTML, CSS or JavaScript, each with "; charset=utf-8".
Handler assetHandler();

}  // namespace signage::http
