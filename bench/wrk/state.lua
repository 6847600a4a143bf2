-- GET /api/state as the signed-in owner. SESSION_COOKIE holds the value of the
-- directory_session cookie.
dofile(os.getenv("WRK_SCRIPTS") .. "/report.lua")
wrk.method = "GET"
wrk.path = "/api/state"
wrk.headers["Cookie"] = "directory_session=" .. os.getenv("SESSION_COOKIE")
