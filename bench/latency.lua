-- wrk script that times every request itself and reports the latencies of
-- a run in one machine-readable line:
--   wrk -tN -cN --timeout 10s ... -s latency.lua URL
-- prints, after wrk's own summary,
--   latency: requests=N p50=US p99=US max=US over1s=N over2s=N waiting=N first=N errors=N status=N
-- with times in microseconds. Run it with one connection per thread
-- (-t equal to -c): a thread's request and its answer then belong to the
-- one connection, so the script can time each request from the moment it
-- is written until its answer is complete.
--
-- wrk's own latency figures are not used: before they reach a script wrk
-- adds estimated samples for the requests a slow answer kept from being
-- sent, which multiplies every late answer into thousands of counts.
-- "over1s" and "over2s" count real requests: those answered after more
-- than 1 s (2 s), plus those still unanswered when the run ended that had
-- been waiting that long ("waiting" counts these alone; "first" counts the
-- requests over 1 s that were their connection's first, which waited for
-- the server to take the connection up at all).

local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
int clock_gettime(int clock, bench_timespec *ts);
]]
local CLOCK_MONOTONIC = 1
local ts = ffi.new("bench_timespec")

local function now_us()
    ffi.C.clock_gettime(CLOCK_MONOTONIC, ts)
    return tonumber(ts.tv_sec) * 1000000 + math.floor(tonumber(ts.tv_nsec) / 1000)
end

-- Per thread (read by done through thread:get): the answers' latencies in
-- buckets of 1 us below 1 ms and of three significant digits above, the
-- late answers, the slowest, and when the request now waiting was sent.
hist = {}
answered = 0
over1 = 0
over2 = 0
late_first = 0
slowest = 0
sent_at = nil

local function bucket(us)
    if us < 1000 then
        return us
    end
    local step = 10 ^ (math.floor(math.log10(us)) - 2)
    return math.floor(us / step) * step
end

-- The request to send next; mix.lua replaces it.
function next_request()
    return wrk.request()
end

-- Called after every answer; soak.lua uses it to count.
function on_answer() end

function request()
    sent_at = now_us()
    return next_request()
end

function response(status, headers, body)
    if not sent_at then
        -- more connections than threads: the answer cannot be timed
        on_answer()
        return
    end
    local us = now_us() - sent_at
    sent_at = nil
    local b = bucket(us)
    hist[b] = (hist[b] or 0) + 1
    answered = answered + 1
    if us > 1000000 then
        over1 = over1 + 1
        if answered == 1 then
            late_first = late_first + 1
        end
        if us > 2000000 then
            over2 = over2 + 1
        end
    end
    if us > slowest then
        slowest = us
    end
    on_answer()
end

local threads = {}

function setup(thread)
    threads[#threads + 1] = thread
    thread:set("thread_index", #threads)
end

function done(summary, latency, requests)
    local now = now_us()
    local all, n, o1, o2, waiting, first, mx = {}, 0, 0, 0, 0, 0, 0
    for _, t in ipairs(threads) do
        for b, count in pairs(t:get("hist")) do
            all[b] = (all[b] or 0) + count
        end
        n = n + t:get("answered")
        o1 = o1 + t:get("over1")
        o2 = o2 + t:get("over2")
        first = first + t:get("late_first")
        mx = math.max(mx, t:get("slowest"))
        local s = t:get("sent_at")
        if s and now - s > 1000000 then
            waiting = waiting + 1
            o1 = o1 + 1
            if t:get("answered") == 0 then
                first = first + 1
            end
            if now - s > 2000000 then
                o2 = o2 + 1
            end
        end
    end
    local keys = {}
    for b in pairs(all) do
        keys[#keys + 1] = b
    end
    table.sort(keys)
    local p50, p99, cum = 0, 0, 0
    for _, b in ipairs(keys) do
        cum = cum + all[b]
        if p50 == 0 and cum >= n * 0.50 then
            p50 = b
        end
        if cum >= n * 0.99 then
            p99 = b
            break
        end
    end
    local e = summary.errors
    io.write(string.format(
        "latency: requests=%d p50=%d p99=%d max=%d over1s=%d over2s=%d waiting=%d first=%d errors=%d status=%d\n",
        n, p50, p99, mx, o1, o2, waiting, first, e.connect + e.read + e.write + e.timeout, e.status))
end
