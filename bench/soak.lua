-- wrk script for a fixed number of mixed requests with the latency report:
--   wrk ... -s soak.lua http://HOST:PORT -- /a,/b,/c TOTAL THREADS MARKER
-- The paths rotate as in mix.lua; each thread stops after its share of
-- TOTAL answers and appends a line to the file MARKER, as count.lua does.

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "mix.lua")

local limit = 0
local answered = 0
local marker = nil

function init(args)
    mix_init(args)
    limit = math.ceil((tonumber(args[2]) or 10000) / (tonumber(args[3]) or 1))
    marker = args[4]
end

function response(status, headers, body)
    answered = answered + 1
    if answered == limit then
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
