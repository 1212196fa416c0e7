-- wrk script that rotates each thread's requests over several paths, with
-- the latency report of latency.lua:
--   wrk ... -s mix.lua http://HOST:PORT -- /a,/b,/c
-- Each thread starts at a different place in the list, so that the paths
-- are asked in equal shares at any moment, not in waves.

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "latency.lua")

local paths = {}
local next_path = 1
local requests = {}

function mix_init(args)
    for p in string.gmatch(args[1] or "/", "[^,]+") do
        paths[#paths + 1] = p
    end
    for i, p in ipairs(paths) do
        requests[i] = wrk.format(nil, p)
    end
    next_path = (thread_index or 0) % #paths + 1
end

init = mix_init

-- Each thread gets its index, to spread the starting paths.
local thread_count = 0
function setup(thread)
    thread_count = thread_count + 1
    thread:set("thread_index", thread_count)
end

function request()
    local r = requests[next_path]
    next_path = next_path % #requests + 1
    return r
end
