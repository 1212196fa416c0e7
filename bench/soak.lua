-- wrk script for a given number of mixed requests with the latency report
-- of latency.lua:
--   wrk -tN -cN ... -s soak.lua http://HOST:PORT -- /a,/b,/c COUNTER
-- The paths rotate as in mix.lua. Every thread appends a byte to the file
-- COUNTER for each 10 answers; the caller interrupts wrk (SIGINT, after
-- which wrk still reports) once the file has grown to a tenth of the
-- requests it wants.

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "mix.lua")

local counter = nil
local since = 0

function init(args)
    mix_init(args)
    if args[2] then
        counter = io.open(args[2], "a")
    end
end

function on_answer()
    since = since + 1
    if since == 10 and counter then
        since = 0
        counter:write("x")
        counter:flush()
    end
end
