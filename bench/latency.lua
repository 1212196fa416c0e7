-- wrk script that reports the latency distribution of a run in one
-- machine-readable line:
--   wrk --timeout 10s ... -s latency.lua URL
-- prints, after wrk's own summary,
--   latency: requests=N p50=US p99=US max=US over1s=N over2s=N errors=N status=N timeout=N
-- with times in microseconds. "over1s" and "over2s" count the answers that
-- took longer than that, from wrk's per-request latencies; run wrk with a
-- --timeout above 2 s, since it keeps no latency at or beyond its timeout
-- (those count as timeout errors instead). A request still unanswered when
-- the run ends appears in neither.

function done(summary, latency, requests)
    local over1, over2 = 0, 0
    for i = 1, #latency do
        local us, count = latency(i)
        if us > 1000000 then
            over1 = over1 + count
        end
        if us > 2000000 then
            over2 = over2 + count
        end
    end
    local e = summary.errors
    io.write(string.format(
        "latency: requests=%d p50=%d p99=%d max=%d over1s=%d over2s=%d errors=%d status=%d timeout=%d\n",
        summary.requests, latency:percentile(50), latency:percentile(99), latency.max,
        over1, over2, e.connect + e.read + e.write + e.timeout, e.status, e.timeout))
end
