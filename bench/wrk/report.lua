-- Shared by the load scripts: the done hook that prints one result line,
--   RESULT rps=<requests per second> p99_ms=<99th percentile latency>
--          requests=<n> non2xx=<n> socket_errors=<n>
-- which bench/server_load.sh reads. Non-2xx replies and socket errors are
-- counted so that a run that only measured refusals shows it.
function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format(
    "RESULT rps=%.1f p99_ms=%.2f requests=%d non2xx=%d socket_errors=%d\n",
    summary.requests / seconds, latency:percentile(99) / 1000, summary.requests,
    e.status, e.connect + e.read + e.write + e.timeout))
end
