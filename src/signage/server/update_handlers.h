// The handlers of player updates: the players' update check and release
// fetch, which present the screen's token, and the owner's view and changes
// of the releases and each building's plan. The route table (routes.cpp)
// is their only caller; it runs the session checks of the owner's routes.
//
// Replies follow json_reply.h. Thread safety: every handler may run for many
// requests at once; Updates and the encodings lock themselves.
#pragma once

#include "signage/base/time.h"
#include "signage/http/request.h"
#include "signage/http/response.h"
#include "signage/server/state_encodings.h"
#include "signage/server/updates.h"

namespace signage {

// How often a player checks for an update, in seconds: as a rule, and while
// its building's canary is being proven or it holds an offer.
inline constexpr int64_t kUpdateCheckSeconds = 300;
inline constexpr int64_t kUpdateCheckSoonSeconds = 30;

// POST /api/player/update: {"version", "platform", "outcome"?} ->
// {"offer": {...} | null, "checkSeconds"}. 401/403 as the sync, 400 for a
// bad body, 404 when the screen's building is gone.
http::Response playerUpdate(const http::Request& req, StateEncodings& encodings, Updates& updates,
                            const Clock& clock);

// GET /api/player/release/{platform}/{version}: the release file's bytes.
// 401/403 as the sync, 404 when no such release is kept.
http::Response playerRelease(const http::Request& req, StateEncodings& encodings, Updates& updates);

// GET /api/updates: the kept releases, each building's plan and roll-out,
// and each screen's version and last outcome.
http::Response getUpdates(const http::Request& req, Store& store, Updates& updates);

// POST /api/updates/{id}/plan: {"canary", "windowStart", "windowEnd",
// "provingMinutes"}; 400 naming a bad value, 404 for an unknown building.
http::Response saveUpdatePlan(const http::Request& req, Store& store, Updates& updates);

// POST /api/updates/{id}/start: {"platform", "version"}; 404 for an unknown
// building or release, 409 without a canary.
http::Response startUpdate(const http::Request& req, Store& store, Updates& updates);

// POST /api/updates/{id}/rollback; 409 when there is nothing to go back to.
http::Response rollBackUpdate(const http::Request& req, Updates& updates);

}  // namespace signage
