-- GET /healthz on every request.
dofile(os.getenv("WRK_SCRIPTS") .. "/report.lua")
wrk.method = "GET"
wrk.path = "/healthz"
