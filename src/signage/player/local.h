// The player's local web service: what the display page, opened in a
// browser on the same machine, talks to. It answers GET /api/screen (the
// cache), POST /api/heartbeat (the page's report), GET /api/wait (held until
// the cache changes) and GET /healthz, and serves the embedded pages for
// everything else, behind a guard that lets in only the page this player
// serves.
//
// The Player builds the handler over the parts it owns, which outlive it.
// Thread safety: the handler may run for many requests at once, beside the
// sync; it keeps no state of its own beyond its fixed router, and the parts
// lock themselves.
#pragma once

#include <string>

#include "signage/base/time.h"
#include "signage/http/response.h"
#include "signage/player/cache.h"
#include "signage/player/page_waits.h"
#include "signage/player/renderer_report.h"
#include "signage/player/sync_trigger.h"

namespace signage {

// What the local service uses. Not owned.
struct LocalParts {
  const CacheFile& cache;
  RendererReport& renderer;
  const Clock& clock;  // stamps the heartbeat
  SyncTrigger& sync;   // asked for a check-in when the page shows a new revision
  PageWaits& waits;    // holds GET /api/wait
};

// The whole local service for the listen text ("127.0.0.1:8765"). A request
// whose Host is not exactly listen, or whose Origin, when sent, is not
// "http://" + listen, is refused with 403 and no further headers; every
// other reply carries Cache-Control: no-store, nosniff and the page's
// Content-Security-Policy.
//
// GET /api/wait?revision=N answers {"revision":R}, R the cache's revision (0
// when none), at once when R is not N, otherwise when the cache changes, the
// hold ends or the waits close (PageWaits). N is decimal digits; a missing
// revision is 0, any other value gets 400 "Invalid revision.".
//
// A heartbeat that reports the revision the cache holds, when the server has
// not yet been told the page shows it, asks the sync loop for a check-in at
// once (RendererReport::Record).
http::AsyncHandler localHandler(std::string listen, const LocalParts& parts);

}  // namespace signage
