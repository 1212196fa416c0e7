#!/usr/bin/env bash
# Load benchmarks of ostrel against a peer server, with wrk on loopback.
#
# Each benchmark is a section: a function bench_<name> that writes the
# configurations it needs into the work directory, starts one server at a
# time (so they never compete for the CPU), measures it with the same wrk
# command and records requests per second with `record`. The summary at the
# end prints each pair and the ratio ostrel/peer. Add a section by writing
# another bench_<name> function and naming it in SECTIONS.
#
# Environment: OSTREL_BUILD (default build/), BENCH_SECTIONS (default
# "static"), BENCH_DURATION (10s), BENCH_THREADS (4), BENCH_CONNECTIONS (64).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${OSTREL_BUILD:-$REPO/build}
OSTREL=$BUILD/bin/ostrel
DURATION=${BENCH_DURATION:-10s}
THREADS=${BENCH_THREADS:-4}
CONNECTIONS=${BENCH_CONNECTIONS:-64}
SECTIONS=${BENCH_SECTIONS:-static}

WORK=$(mktemp -d /tmp/ostrel-bench-XXXXXX)
# nginx started as root serves as an unprivileged user: let it read the files.
chmod 755 "$WORK"
PIDS=()
RESULTS=()

cleanup() {
    local pid
    for pid in "${PIDS[@]:-}"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

die() { echo "bench: $*" >&2; exit 1; }

# Installs the Debian packages for the missing tools (as root), or says
# which command would.
ensure_tools() {
    local missing=()
    command -v wrk >/dev/null || missing+=(wrk)
    command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        die "missing tools; run: sudo apt-get install -y ${missing[*]}"
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 || {
        apt-get update >/dev/null
        apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
            apt-get install -y --no-install-recommends wrk nginx >/dev/null
    }
}

nginx_bin() { command -v nginx || echo /usr/sbin/nginx; }

# A loopback port nobody listens on now.
free_port() {
    perl -MIO::Socket::INET -e \
        'my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 1) or die; print $s->sockport'
}

# Waits up to 10 s until something accepts connections on the port.
wait_port() {
    local port=$1 i
    for i in $(seq 100); do
        if perl -MIO::Socket::INET -e \
            'exit(IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0]) ? 0 : 1)' "$1"; then
            return 0
        fi
        sleep 0.1
    done
    die "nothing listens on port $port"
}

# Starts a server in the background; its pid is appended to PIDS and
# stored in LAST_PID.
start_server() {
    local log=$1
    shift
    "$@" >"$log" 2>&1 &
    LAST_PID=$!
    PIDS+=("$LAST_PID")
}

stop_server() {
    local pid=$1
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Checks that the URL answers 200 with the expected file, then warms up and
# measures it; prints the requests per second.
measure() {
    local url=$1 expect=$2 out rps
    cmp -s <(curl -sf "$url") "$expect" || die "$url does not serve $expect"
    wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "$url" >/dev/null
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$url")
    echo "$out" >&2
    if echo "$out" | grep -q 'Non-2xx'; then
        die "$url gave non-2xx answers under load"
    fi
    rps=$(echo "$out" | awk '/^Requests\/sec:/ { print $2 }')
    [ -n "$rps" ] || die "no result from wrk for $url"
    echo "$rps"
}

# record SECTION PEER PEER_RPS OSTREL_RPS
record() { RESULTS+=("$1 $2 $3 $4"); }

# ---- section: a small static file, nginx against ostrel ----
bench_static() {
    local dir=$WORK/static port rps_nginx rps_ostrel
    mkdir -p "$dir/htdocs" "$dir/nginx/logs" "$dir/ostrel/logs" "$dir/ostrel/conf"
    # A 1 KB page.
    {
        echo '<!DOCTYPE html><html><head><title>bench</title></head><body>'
        for i in $(seq 1 14); do echo "<p>line $i of the benchmark page, padding it out.</p>"; done
        echo '</body></html>'
    } | head -c 1024 >"$dir/htdocs/bench.html"

    port=$(free_port)
    cat >"$dir/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    keepalive_timeout 65;
    keepalive_requests 1000000;
    client_body_temp_path $dir/nginx/body;
    proxy_temp_path $dir/nginx/proxy;
    fastcgi_temp_path $dir/nginx/fastcgi;
    uwsgi_temp_path $dir/nginx/uwsgi;
    scgi_temp_path $dir/nginx/scgi;
    types { text/html html; }
    server {
        listen 127.0.0.1:$port;
        root $dir/htdocs;
    }
}
CONF
    echo "== static: nginx on port $port" >&2
    start_server "$dir/nginx/stderr" "$(nginx_bin)" -p "$dir/nginx" -c "$dir/nginx/nginx.conf"
    local nginx_pid=$LAST_PID
    wait_port "$port"
    rps_nginx=$(measure "http://127.0.0.1:$port/bench.html" "$dir/htdocs/bench.html")
    stop_server "$nginx_pid"

    port=$(free_port)
    cat >"$dir/ostrel/conf/ostrel.conf" <<CONF
Listen 127.0.0.1:$port
ServerName localhost
DocumentRoot $dir/htdocs
ErrorLog logs/error_log
LogLevel warn
PidFile logs/ostrel.pid
TypesConfig /etc/mime.types
KeepAlive On
KeepAliveTimeout 65
MaxKeepAliveRequests 1000000
ServerProcesses 2
ThreadsPerChild 16
CONF
    echo "== static: ostrel on port $port" >&2
    start_server "$dir/ostrel/stderr" "$OSTREL" -f "$dir/ostrel/conf/ostrel.conf" -d "$dir/ostrel"
    local ostrel_pid=$LAST_PID
    wait_port "$port"
    rps_ostrel=$(measure "http://127.0.0.1:$port/bench.html" "$dir/htdocs/bench.html")
    stop_server "$ostrel_pid"

    record "static-1KB" nginx "$rps_nginx" "$rps_ostrel"
}

# ---- main ----
[ -x "$OSTREL" ] || die "$OSTREL not built (run make build)"
ensure_tools
echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION, loopback, $(nproc) CPUs" >&2
for section in $SECTIONS; do
    declare -F "bench_$section" >/dev/null || die "no benchmark section '$section'"
    "bench_$section"
done

echo
printf '%-14s %-8s %14s %14s %8s\n' benchmark peer "peer req/s" "ostrel req/s" ratio
for line in "${RESULTS[@]}"; do
    read -r name peer a b <<<"$line"
    printf '%-14s %-8s %14.0f %14.0f %8.2f\n' "$name" "$peer" "$a" "$b" \
        "$(awk -v a="$a" -v b="$b" 'BEGIN { print (a > 0 ? b / a : 0) }')"
done
