-- POST /api/player/sync as the 200 paired screens, each request the next
-- screen in turn. LOAD_DIR holds tokens.txt and revisions.txt (line for line,
-- as gen_state_tool writes them). SYNC_REVISION is "current" to report the
-- building's published revision (the reply carries no snapshot) or a number
-- to report that revision (0: every reply carries the whole snapshot).
dofile(os.getenv("WRK_SCRIPTS") .. "/report.lua")

local next_thread = 0
function setup(thread)
  thread:set("thread_index", next_thread)
  next_thread = next_thread + 1
end

local requests = {}
local position = 1

local function lines(path)
  local out = {}
  for line in io.lines(path) do
    if line ~= "" then out[#out + 1] = line end
  end
  return out
end

function init(args)
  local dir = os.getenv("LOAD_DIR")
  local tokens = lines(dir .. "/tokens.txt")
  local revisions = lines(dir .. "/revisions.txt")
  local wanted = os.getenv("SYNC_REVISION") or "current"
  for i, token in ipairs(tokens) do
    local revision = wanted == "current" and revisions[i] or wanted
    local body = string.format(
      '{"revision":%s,"renderedRevision":%s,"rendererSeen":"2025-03-14T09:05:07Z",' ..
      '"version":"0.1.0","platform":"windows"}', revision, revision)
    requests[i] = wrk.format("POST", "/api/player/sync", {
      ["Content-Type"] = "application/json",
      ["Authorization"] = "Bearer " .. token,
    }, body)
  end
  -- The threads start at different screens so that they do not move in step.
  position = ((thread_index or 0) * 100) % #requests + 1
end

function request()
  local r = requests[position]
  position = position % #requests + 1
  return r
end
