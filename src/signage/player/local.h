// The player's local web service: what the display page, opened in a
// browser on the same machine, talks to. It answers GET /api/screen (the
// cache), POST /api/heartbeat (the page's report) and GET /healthz, and
// serves the embedded pages for everything else, behind a guard that lets
// in only the page this player serves.
//
// The Player builds the handler over the parts it owns, which outlive it.
// Thread safety: the handler may run for many requests at once, beside the
// sync; it keeps no state of its own beyond its fixed router, and the cache
// and the renderer report lock themselves.
#pragma once

#include <string>

#include "signage/base/time.h"
#include "signage/http/response.h"
#include "signage/player/cache.h"
#include "signage/player/renderer_report.h"

namespace signage {

// The whole local service for the listen text ("127.0.0.1:8765"). A request
// whose Host is not exactly listen, or whose Origin, when sent, is not
// "http://" + listen, is refused with 403 and no further headers; every
// other reply carries Cache-Control: no-store, nosniff and the page's
// Content-Security-Policy. The heartbeat is stamped with clock's time.
http::Handler localHandler(std::string listen, const CacheFile& cache, RendererReport& renderer,
                           const Clock& clock);

}  // namespace signage
