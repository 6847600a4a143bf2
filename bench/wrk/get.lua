-- GET $GET_PATH on every request: the server's own small routes and the
-- anchor's static files.
dofile(os.getenv("WRK_SCRIPTS") .. "/report.lua")
wrk.method = "GET"
wrk.path = os.getenv("GET_PATH")
