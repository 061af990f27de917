-- wrk: each connection sends one request every 19 ms (about 20 with the answer), in turn a dome list, a line status and a
-- renewal of dome 2's move, so that 4 connections make a steady 200 requests a second.
local paths = { "/api/domes", "/api/lines", "/api/domes/2/move" }
local turn = 0

function delay()
  return 19
end

function request()
  turn = turn % #paths + 1
  local path = paths[turn]
  if path:find("move") then
    return wrk.format("POST", path, { ["Content-Type"] = "application/json" },
      '{"direction":"right","lease_ms":2000}')
  end
  return wrk.format("GET", path)
end

function done(summary, latency, requests)
  io.write(string.format("LOAD requests=%d seconds=%.3f non2xx=%d errors=%d " ..
    "latency_mean_ms=%.2f latency_p99_ms=%.2f latency_max_ms=%.2f\n",
    summary.requests, summary.duration / 1e6,
    summary.errors.status, summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    latency.mean / 1000, latency:percentile(99) / 1000, latency.max / 1000))
end
