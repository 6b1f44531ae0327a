-- wrk script: POST /webhooks/shopify with pre-signed, distinct deliveries read
-- from a file (written by webhook_bench.py), one a line:
--
--   TOPIC \t HMAC \t EVENT_ID \t WEBHOOK_ID \t BODY
--
--   wrk -t4 -c64 -d10s --latency -s deliveries.lua http://127.0.0.1:PORT -- FILE THREADS SHOP
--
-- Thread i sends lines i, i + THREADS, ... in turn, so no two requests carry
-- the same event id until a thread has gone through its share ("wraps" counts
-- the times one did). Every request is built once, in init. At the end it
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
    local file, count, shop = args[1], tonumber(args[2]), args[3]
    local i = 0
    for line in io.lines(file) do
        if i % count == id then
            local topic, hmac, event, hook, body =
                line:match("^([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t(.*)$")
            requests[#requests + 1] = wrk.format("POST", "/webhooks/shopify", {
                ["Content-Type"] = "application/json",
                ["X-Shopify-Topic"] = topic,
                ["X-Shopify-Hmac-SHA256"] = hmac,
                ["X-Shopify-Shop-Domain"] = shop,
                ["X-Shopify-Event-Id"] = event,
                ["X-Shopify-Webhook-Id"] = hook,
                ["X-Shopify-Triggered-At"] = "2026-01-01T00:00:00Z",
            }, body)
        end
        i = i + 1
    end
    assert(#requests > 0, "no deliveries for thread " .. id .. " in " .. file)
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
