-- wrk script: each request is GET of a path picked at random from a file of
-- paths, one a line (written by serve_bench.py), with the bearer token from
-- the environment variable SHOPIFY_SYNC_API_TOKEN.
--
--   wrk -t4 -c64 -d10s --latency -s pick.lua http://127.0.0.1:PORT -- PATHS_FILE
--
-- At the end it prints one line, `result {...}`, in JSON: requests/s, the
-- latency percentiles in microseconds and every kind of error.

local paths = {}
local token = os.getenv("SHOPIFY_SYNC_API_TOKEN") or ""

function init(args)
    local file = assert(io.open(args[1], "r"), "cannot open " .. tostring(args[1]))
    for line in file:lines() do
        if line ~= "" then
            paths[#paths + 1] = line
        end
    end
    file:close()
    assert(#paths > 0, "no paths in " .. args[1])
    -- Threads start together; seed each one differently.
    math.randomseed(os.time() + tonumber(tostring(paths):match("0x(%x+)"), 16) % 100000)
    wrk.headers["Authorization"] = "Bearer " .. token
end

function request()
    return wrk.format("GET", paths[math.random(#paths)])
end

function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        'result {"requests":%d,"seconds":%.3f,"rps":%.1f,"p50_us":%d,"p90_us":%d,' ..
        '"p99_us":%d,"max_us":%d,"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d}\n',
        summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
        latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
        e.connect, e.read, e.write, e.status, e.timeout))
end
