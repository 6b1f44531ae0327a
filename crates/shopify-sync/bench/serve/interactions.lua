-- wrk script: POST /discord/interactions with pre-signed, distinct
-- interactions read from a file (written by discord_bench.py), one a line:
--
--   TIMESTAMP \t SIGNATURE \t BODY
--
--   wrk -t4 -c64 -d10s --latency -s interactions.lua http://127.0.0.1:PORT -- FILE THREADS
--
-- Thread i sends lines i, i + THREADS, ... in turn ("wraps" counts the times
-- one went through its share, after which the endpoint refuses the repeats:
-- give enough lines). Every request is built once, in init. At the end it
-- prints one line, `result {...}`, in JSON: requests/s, latency percentiles in
-- microseconds, errors and non-2xx answers.

local next_id = 0
local threads = {}

function setup(thread)
    thread:set("id", next_id)
    next_id = next_id + 1
    table.insert(threads, thread)
end

local requests = {}
local n = 0
wraps = 0

function init(args)
    local file, count = args[1], tonumber(args[2])
    local i = 0
    for line in io.lines(file) do
        if i % count == id then
            local timestamp, signature, body = line:match("^([^\t]*)\t([^\t]*)\t(.*)$")
            requests[#requests + 1] = wrk.format("POST", "/discord/interactions", {
                ["Content-Type"] = "application/json",
                ["X-Signature-Ed25519"] = signature,
                ["X-Signature-Timestamp"] = timestamp,
            }, body)
        end
        i = i + 1
    end
    assert(#requests > 0, "no interactions for thread " .. id .. " in " .. file)
end

function request()
    n = n + 1
    if n > #requests then
        n = 1
        wraps = wraps + 1
    end
    return requests[n]
end

function done(summary, latency, requests)
    local e = summary.errors
    local wrapped = 0
    for _, thread in ipairs(threads) do
        wrapped = wrapped + (thread:get("wraps") or 0)
    end
    io.write(string.format(
        'result {"requests":%d,"seconds":%.3f,"rps":%.1f,"p50_us":%d,"p90_us":%d,' ..
        '"p99_us":%d,"max_us":%d,"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d,' ..
        '"wraps":%d}\n',
        summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
        latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
        e.connect, e.read, e.write, e.status, e.timeout, wrapped))
end
