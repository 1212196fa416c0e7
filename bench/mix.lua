-- wrk script that rotates each connection's requests over several paths,
-- with the latency report of latency.lua:
--   wrk -tN -cN ... -s mix.lua http://HOST:PORT -- /a,/b,/c
-- Each thread starts at a different place in the list, so that the paths
-- are asked in equal shares at any moment, not in waves.

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "latency.lua")

local requests = {}
local next_path = 1

function mix_init(args)
    for p in string.gmatch(args[1] or "/", "[^,]+") do
        requests[#requests + 1] = wrk.format(nil, p)
    end
    next_path = (thread_index or 0) % #requests + 1
end

init = mix_init

function next_request()
    local r = requests[next_path]
    next_path = next_path % #requests + 1
    return r
end
