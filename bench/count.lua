-- wrk script for a fixed number of requests:
--   wrk ... -s count.lua URL -- TOTAL THREADS MARKER
-- Each thread stops after its share of TOTAL answers (up to one more per
-- open connection) and appends a line to the file MARKER; wrk itself runs
-- until its duration ends or it gets SIGINT, which the caller sends once
-- MARKER has a line from every thread.
local limit = 0
local done = 0
local marker = nil

function init(args)
    local total = tonumber(args[1]) or 10000
    local threads = tonumber(args[2]) or 1
    marker = args[3]
    limit = math.ceil(total / threads)
end

function response(status, headers, body)
    done = done + 1
    if done == limit then
        if marker then
            local f = io.open(marker, "a")
            if f then
                f:write("done\n")
                f:close()
            end
        end
        wrk.thread:stop()
    end
end
