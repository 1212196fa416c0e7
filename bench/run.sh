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
# Sections: static (a small file, nginx), perl (a hello-world Perl handler,
# Starman and uWSGI running the same PSGI application, and ostrel's memory
# after 10,000 and 100,000 handler requests), registry (a CGI.pm script
# through ostrel's script registry, lighttpd running it as plain CGI),
# slow (1,000 slow readers and 1,000 body tricklers against one worker),
# perlthreads (perl and registry at ThreadsPerChild 1, 4 and 16),
# staticconc (static at 8, 64 and 512 connections), restart (20 SIGHUPs
# under wrk, ostrel and nginx),
# psgi (a hello-world .psgi under ostrel-psgi, uWSGI and Starman, and a
# Dancer2 route under ostrel-psgi and Starman), status (the static file with
# ExtendedStatus Off, On, and On while the status page is polled).
#
# Environment: OSTREL_BUILD (default build/), BENCH_SECTIONS (default
# "static perl registry psgi status"), BENCH_DURATION (10s), BENCH_THREADS (4),
# BENCH_CONNECTIONS (64), BENCH_WORKERS (worker processes of every server
# in the perl and registry sections, 2), BENCH_PERL_THREADS (ostrel's
# ThreadsPerChild in those sections, 1).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${OSTREL_BUILD:-$REPO/build}
OSTREL=$BUILD/bin/ostrel
DURATION=${BENCH_DURATION:-10s}
THREADS=${BENCH_THREADS:-4}
CONNECTIONS=${BENCH_CONNECTIONS:-64}
SECTIONS=${BENCH_SECTIONS:-static perl registry psgi status}
WORKERS=${BENCH_WORKERS:-2}

WORK=$(mktemp -d /tmp/ostrel-bench-XXXXXX)
# nginx started as root serves as an unprivileged user: let it read the files.
chmod 755 "$WORK"
PIDS=()
RESULTS=()
# Lines printed after the summary (memory figures, what could not run).
NOTES=()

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

note() {
    echo "bench: $*" >&2
    NOTES+=("$*")
}

# Installs the Debian packages not installed yet (as root); returns 1, with
# the command that would install them, when that is not possible.
need_packages() {
    local missing=() p
    command -v dpkg-query >/dev/null || return 0
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "bench: missing packages; run: sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 && return 0
    apt-get update >/dev/null 2>&1 || true
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 && return 0
    echo "bench: could not install ${missing[*]}" >&2
    return 1
}

# Like wait_port, but answers 1 instead of ending the run, and gives up at
# once when the process it waits for has exited.
port_up() {
    local port=$1 pid=$2 i
    for i in $(seq 100); do
        perl -MIO::Socket::INET -e \
            'exit(IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0]) ? 0 : 1)' "$port" &&
            return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# The resident memory (kB) of the children of a process (ostrel's worker
# processes), summed from /proc.
worker_rss_kb() {
    local master=$1 total=0 f stat ppid rss
    for f in /proc/[0-9]*/stat; do
        stat=$(cat "$f" 2>/dev/null) || continue
        # pid (comm) state ppid ...: comm may hold spaces and parentheses.
        read -r _ ppid _ <<<"${stat##*) }"
        [ "$ppid" = "$master" ] || continue
        rss=$(awk '/^VmRSS:/ { print $2 }' "${f%stat}status" 2>/dev/null || true)
        total=$((total + ${rss:-0}))
    done
    echo "$total"
}

# Sends about TOTAL requests to the URL (wrk with bench/count.lua, keep-alive)
# and prints how many were answered. The threads stop at their share and
# say so in a marker file; wrk is then interrupted, which ends its run.
drive_requests() {
    local url=$1 total=$2 marker pid i
    marker=$(mktemp "$WORK/count-XXXXXX")
    wrk -t"$THREADS" -c"$CONNECTIONS" -d300s -s "$REPO/bench/count.lua" "$url" \
        -- "$total" "$THREADS" "$marker" >"$marker.out" 2>&1 &
    pid=$!
    for i in $(seq 3000); do
        [ "$(wc -l <"$marker")" -ge "$THREADS" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    awk '/ requests in / { print $1 }' "$marker.out"
}

# The start of every ostrel configuration here; callers append their own
# lines. Arguments: port, document root, worker processes, threads each.
ostrel_base_conf() {
    local port=$1 docroot=$2 processes=$3 threads=$4
    cat <<CONF
Listen 127.0.0.1:$port
ServerName localhost
DocumentRoot $docroot
ErrorLog logs/error_log
LogLevel warn
PidFile logs/ostrel.pid
TypesConfig /etc/mime.types
KeepAlive On
KeepAliveTimeout 65
MaxKeepAliveRequests 1000000
ServerProcesses $processes
ThreadsPerChild $threads
CONF
}

# The ostrel configuration the Perl sections share; the caller appends its
# Perl part. Arguments: document root, port. A process's Perl connections
# are served in turn by one thread, so ThreadsPerChild above 1 adds threads
# for static requests only (idle keep-alive connections wait in the event
# loop, not in threads); the perlthreads section measures it.
ostrel_perl_conf() {
    local docroot=$1 port=$2
    ostrel_base_conf "$port" "$docroot" "$WORKERS" "${BENCH_PERL_THREADS:-1}"
    cat <<CONF
<Directory />
  AllowOverride None
</Directory>
LoadModule perl_module $BUILD/modules/mod_tolvane.so
CONF
}

# An nginx configuration serving DIR/htdocs on the port with 2 workers.
# Arguments: dir, port, and "on" to send files with sendfile.
nginx_static_conf() {
    local dir=$1 port=$2 sendfile=${3:-off}
    cat <<CONF
daemon off;
worker_processes 2;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile $sendfile;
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
}

# Starman and uWSGI running a .psgi application with WORKERS processes;
# they set pid and end the run when the server does not come up.
# Arguments: log file, application, port.
start_starman() {
    local log=$1 app=$2 port=$3
    start_server "$log" starman --workers "$WORKERS" --listen "127.0.0.1:$port" \
        --max-requests 100000000 --keepalive-timeout 65 "$app"
    pid=$LAST_PID
    port_up "$port" "$pid" || die "starman did not start: $(tail -n 5 "$log")"
}

start_uwsgi() {
    local log=$1 app=$2 port=$3
    start_server "$log" uwsgi --plugins psgi --http11-socket "127.0.0.1:$port" \
        --processes "$WORKERS" --master --die-on-term --disable-logging --psgi "$app"
    pid=$LAST_PID
    port_up "$port" "$pid" || die "uwsgi did not start: $(tail -n 5 "$log")"
}

# Starts ostrel on the configuration in DIR/ostrel/conf and asks URL once;
# sets pid and got (the answer, empty when the server did not come up).
start_ostrel_probe() {
    local dir=$1 port=$2 url=$3
    start_server "$dir/ostrel/stderr" "$OSTREL" -f "$dir/ostrel/conf/ostrel.conf" -d "$dir/ostrel"
    pid=$LAST_PID
    got=""
    if port_up "$port" "$pid"; then
        got=$(curl -s "$url" || true)
    fi
}

# ---- section: a small static file, nginx against ostrel ----
# Counts that do not depend on the machine's load: instructions and context
# switches per request of a server's worker processes (the children of
# PARENT_PID), over a short wrk run at the section's concurrency. Skipped
# where perf cannot count here.
per_request_counts() {
    local label=$1 parent=$2 url=$3 pids out reqs perf_pid
    perf stat -e instructions true >/dev/null 2>&1 || return 0
    pids=$(pgrep -P "$parent" | paste -sd, -)
    [ -n "$pids" ] || return 0
    perf stat -x, -e instructions,context-switches -p "$pids" -o "$WORK/perf.out" 2>/dev/null &
    perf_pid=$!
    sleep 0.2
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d3s "$url")
    kill -INT "$perf_pid" 2>/dev/null
    wait "$perf_pid" 2>/dev/null || true
    reqs=$(echo "$out" | awk '/ requests in / { print $1 }')
    [ -n "$reqs" ] && [ "$reqs" -gt 0 ] || return 0
    note "$(awk -F, -v r="$reqs" -v l="$label" '
        $3 == "instructions" { i = $1 } $3 == "context-switches" { c = $1 }
        END { printf "%s: %d instructions, %.3f context switches per request", l, i / r, c / r }' "$WORK/perf.out")"
}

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
    nginx_static_conf "$dir" "$port" on >"$dir/nginx/nginx.conf"
    echo "== static: nginx on port $port" >&2
    start_server "$dir/nginx/stderr" "$(nginx_bin)" -p "$dir/nginx" -c "$dir/nginx/nginx.conf"
    local nginx_pid=$LAST_PID
    wait_port "$port"
    rps_nginx=$(measure "http://127.0.0.1:$port/bench.html" "$dir/htdocs/bench.html")
    per_request_counts "static -c$CONNECTIONS nginx" "$nginx_pid" "http://127.0.0.1:$port/bench.html"
    stop_server "$nginx_pid"

    port=$(free_port)
    {
        ostrel_base_conf "$port" "$dir/htdocs" 2 16
        # as in the example configuration: no per-directory files, which
        # nginx does not have either (with them each request looks for
        # four .htaccess files)
        printf '<Directory />\n  AllowOverride None\n</Directory>\n'
    } >"$dir/ostrel/conf/ostrel.conf"
    echo "== static: ostrel on port $port" >&2
    start_server "$dir/ostrel/stderr" "$OSTREL" -f "$dir/ostrel/conf/ostrel.conf" -d "$dir/ostrel"
    local ostrel_pid=$LAST_PID
    wait_port "$port"
    rps_ostrel=$(measure "http://127.0.0.1:$port/bench.html" "$dir/htdocs/bench.html")
    per_request_counts "static -c$CONNECTIONS ostrel" "$ostrel_pid" "http://127.0.0.1:$port/bench.html"
    stop_server "$ostrel_pid"

    record "static-1KB" nginx "$rps_nginx" "$rps_ostrel"
}

# ---- section: the cost of the scoreboard on the static path ----
# The same 1 KB file as bench_static, served by ostrel three ways: with
# ExtendedStatus Off, with it On, and On while /server-status?json is fetched
# ten times a second. The modes take turns for BENCH_STATUS_ROUNDS rounds
# (default 3) and each keeps its best figure, so that load from elsewhere on
# the machine weighs on all three alike. The summary shows On and polled
# against Off (a ratio about 1.00: the page costs the request path nothing
# measurable), and bench/status_hooks.cpp times the hooks alone.
status_server_rps() {
    local dir=$1 mode=$2 port pid poller="" rps
    port=$(free_port)
    {
        ostrel_base_conf "$port" "$dir/htdocs" 2 16
        cat <<CONF
ExtendedStatus $([ "$mode" = off ] && echo Off || echo On)
<Location /server-status>
  SetHandler server-status
  Order deny,allow
  Deny from all
  Allow from 127.0.0.1
</Location>
CONF
    } >"$dir/ostrel/conf/ostrel.conf"
    echo "== status: ostrel, ExtendedStatus $mode, on port $port" >&2
    start_server "$dir/ostrel/stderr" "$OSTREL" -f "$dir/ostrel/conf/ostrel.conf" -d "$dir/ostrel"
    pid=$LAST_PID
    wait_port "$port"
    if [ "$mode" = polled ]; then
        curl -sf "http://127.0.0.1:$port/server-status?auto" | grep -q '^TotalRequests: ' ||
            die "/server-status?auto does not answer"
        (while :; do
            curl -sf -o /dev/null "http://127.0.0.1:$port/server-status?json"
            sleep 0.1
        done) &
        poller=$!
    fi
    rps=$(measure "http://127.0.0.1:$port/bench.html" "$dir/htdocs/bench.html")
    if [ -n "$poller" ]; then
        kill "$poller" 2>/dev/null || true
        wait "$poller" 2>/dev/null || true
    fi
    stop_server "$pid"
    echo "$rps"
}

bench_status() {
    local dir=$WORK/status round mode rps best_off=0 best_on=0 best_polled=0
    local rounds=${BENCH_STATUS_ROUNDS:-3} all=""
    mkdir -p "$dir/htdocs" "$dir/ostrel/logs" "$dir/ostrel/conf"
    head -c 1024 /dev/zero | tr '\0' 'x' >"$dir/htdocs/bench.html"
    for round in $(seq 1 "$rounds"); do
        for mode in off on polled; do
            rps=$(status_server_rps "$dir" "$mode")
            all="$all $mode=$rps"
            case $mode in
            off) best_off=$(awk -v a="$best_off" -v b="$rps" 'BEGIN { print (b > a ? b : a) }') ;;
            on) best_on=$(awk -v a="$best_on" -v b="$rps" 'BEGIN { print (b > a ? b : a) }') ;;
            polled) best_polled=$(awk -v a="$best_polled" -v b="$rps" 'BEGIN { print (b > a ? b : a) }') ;;
            esac
        done
    done
    note "status rounds (req/s):$all"
    # The hooks alone, free of the load test's noise.
    if command -v c++ >/dev/null &&
        c++ -O2 -std=c++17 -I"$REPO/include" -I"$REPO/src/core" "$REPO/bench/status_hooks.cpp" \
            -L"$BUILD/lib" -lostrelcore -Wl,-rpath,"$BUILD/lib" -o "$dir/status_hooks" 2>"$dir/cc.log"; then
        note "status hooks: $("$dir/status_hooks" | paste -sd ';' | sed 's/;/; /g')"
    else
        note "status hooks: could not build bench/status_hooks.cpp"
    fi
    record "status-ext-on" ext-off "$best_off" "$best_on"
    record "status-polled" ext-off "$best_off" "$best_polled"
}

# ---- section: a hello-world Perl handler, Starman and uWSGI against ostrel ----
bench_perl() {
    local dir=$WORK/perl port pid rps_ostrel="" rps_starman="" rps_uwsgi="" got
    mkdir -p "$dir/htdocs" "$dir/ostrel/logs" "$dir/ostrel/conf" "$dir/ostrel/lib/perl" "$dir/psgi"
    printf 'Hello, world\n' >"$dir/expect"
    cp -R "$REPO/lib/perl/." "$dir/ostrel/lib/perl/"
    cp "$REPO/bench/perl/BenchHello.pm" "$dir/ostrel/lib/perl/"
    cp "$REPO/bench/perl/app.psgi" "$dir/psgi/app.psgi"

    # ostrel first: memory after 10,000 and after 100,000 handler requests,
    # then the rate.
    port=$(free_port)
    {
        ostrel_perl_conf "$dir/htdocs" "$port"
        cat <<CONF
PerlModule BenchHello
<Location /hello>
  SetHandler perl-script
  PerlHandler BenchHello
</Location>
CONF
    } >"$dir/ostrel/conf/ostrel.conf"
    echo "== perl: ostrel on port $port" >&2
    start_ostrel_probe "$dir" "$port" "http://127.0.0.1:$port/hello"
    if [ "$got" != "Hello, world" ]; then
        note "ostrel: perl handler not available ($(tail -n 3 "$dir/ostrel/stderr" "$dir/ostrel/logs/error_log" 2>/dev/null | tr '\n' ' ' | cut -c1-300))"
    else
        local n1 n2 rss1 rss2
        n1=$(drive_requests "http://127.0.0.1:$port/hello" 10000)
        rss1=$(worker_rss_kb "$pid")
        n2=$(drive_requests "http://127.0.0.1:$port/hello" 90000)
        n2=$((n1 + n2))
        rss2=$(worker_rss_kb "$pid")
        note "ostrel perl handler, $WORKERS workers: resident memory $rss1 kB after $n1 requests, $rss2 kB after $n2 ($(awk -v a="$rss1" -v b="$rss2" 'BEGIN { printf("%+.2f%%", (a > 0 ? (b - a) * 100 / a : 0)) }'))"
        rps_ostrel=$(measure "http://127.0.0.1:$port/hello" "$dir/expect")
    fi
    stop_server "$pid"

    if need_packages starman; then
        port=$(free_port)
        echo "== perl: starman on port $port" >&2
        start_starman "$dir/psgi/starman.log" "$dir/psgi/app.psgi" "$port"
        rps_starman=$(measure "http://127.0.0.1:$port/" "$dir/expect")
        stop_server "$pid"
    else
        note "starman: not installed"
    fi

    if need_packages uwsgi-core uwsgi-plugin-psgi; then
        port=$(free_port)
        echo "== perl: uwsgi on port $port" >&2
        start_uwsgi "$dir/psgi/uwsgi.log" "$dir/psgi/app.psgi" "$port"
        rps_uwsgi=$(measure "http://127.0.0.1:$port/" "$dir/expect")
        stop_server "$pid"
    else
        note "uwsgi: not installed"
    fi

    if [ -n "$rps_ostrel" ]; then
        [ -n "$rps_starman" ] && record "perl-hello" starman "$rps_starman" "$rps_ostrel"
        [ -n "$rps_uwsgi" ] && record "perl-hello" uwsgi "$rps_uwsgi" "$rps_ostrel"
    else
        [ -n "$rps_starman" ] && note "starman: $rps_starman req/s"
        [ -n "$rps_uwsgi" ] && note "uwsgi: $rps_uwsgi req/s"
    fi
    return 0
}

# ---- section: a CGI.pm script, lighttpd's plain CGI against ostrel's registry ----
bench_registry() {
    local dir=$WORK/registry port pid rps_ostrel="" rps_lighttpd="" got
    need_packages libcgi-pm-perl || { note "registry: CGI.pm (libcgi-pm-perl) not installed"; return 0; }
    mkdir -p "$dir/htdocs/cgi-bin" "$dir/ostrel/logs" "$dir/ostrel/conf" "$dir/ostrel/lib/perl" "$dir/lighttpd"
    cp -R "$REPO/lib/perl/." "$dir/ostrel/lib/perl/"
    cp "$REPO/bench/cgi/hello.pl" "$dir/htdocs/cgi-bin/hello.pl"
    chmod 755 "$dir/htdocs/cgi-bin/hello.pl"
    printf 'Hello, world\n' >"$dir/expect"

    port=$(free_port)
    {
        ostrel_perl_conf "$dir/htdocs" "$port"
        cat <<CONF
PerlModule Ostrel::Registry
<Location /cgi-bin>
  SetHandler perl-script
  PerlHandler Ostrel::Registry
  PerlSendHeader On
</Location>
CONF
    } >"$dir/ostrel/conf/ostrel.conf"
    echo "== registry: ostrel on port $port" >&2
    start_ostrel_probe "$dir" "$port" "http://127.0.0.1:$port/cgi-bin/hello.pl"
    if [ "$got" != "Hello, world" ]; then
        note "ostrel: registry not available: the script's answer was '$(echo "$got" | head -c 120 | tr '\r\n' '  ')'"
    else
        rps_ostrel=$(measure "http://127.0.0.1:$port/cgi-bin/hello.pl" "$dir/expect")
    fi
    stop_server "$pid"

    if need_packages lighttpd; then
        port=$(free_port)
        cat >"$dir/lighttpd/lighttpd.conf" <<CONF
server.document-root = "$dir/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.pid-file = "$dir/lighttpd/lighttpd.pid"
server.errorlog = "$dir/lighttpd/error.log"
server.modules = ( "mod_cgi" )
server.max-worker = $WORKERS
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 65
cgi.assign = ( ".pl" => "/usr/bin/perl" )
CONF
        echo "== registry: lighttpd (mod_cgi) on port $port" >&2
        # In a session of its own: with several workers lighttpd stops by
        # signalling its whole process group, which would stop this script.
        start_server "$dir/lighttpd/stderr" setsid lighttpd -D -f "$dir/lighttpd/lighttpd.conf"
        pid=$LAST_PID
        port_up "$port" "$pid" || die "lighttpd did not start: $(tail -n 5 "$dir/lighttpd/stderr")"
        rps_lighttpd=$(measure "http://127.0.0.1:$port/cgi-bin/hello.pl" "$dir/expect")
        stop_server "$pid"
    else
        note "lighttpd: not installed"
    fi

    if [ -n "$rps_ostrel" ] && [ -n "$rps_lighttpd" ]; then
        record "registry-cgi" lighttpd "$rps_lighttpd" "$rps_ostrel"
    else
        [ -n "$rps_lighttpd" ] && note "lighttpd CGI: $rps_lighttpd req/s"
        [ -n "$rps_ostrel" ] && note "ostrel registry: $rps_ostrel req/s"
    fi
    return 0
}

# ---- section: slow clients (1,000 slow readers, 1,000 body tricklers) ----
# One worker process with 4 threads; the latency of ordinary static and
# Perl requests with nobody else, with the slow readers, and with the
# tricklers; memory and temporary files; whether readers that read on get
# their bodies whole; when the tricklers are cut off. Figures are printed
# as notes (there is no peer here). BENCH_SLOW_CLIENTS (1000) sets N.
bench_slow() {
    local dir=$WORK/slow port pid got n=${BENCH_SLOW_CLIENTS:-1000}
    mkdir -p "$dir/htdocs" "$dir/ostrel/logs" "$dir/ostrel/conf" "$dir/ostrel/lib/perl" "$dir/ostrel/tmp"
    head -c 1024 /dev/urandom | base64 | head -c 1024 >"$dir/htdocs/bench.html"
    head -c $((32 << 20)) /dev/urandom >"$dir/htdocs/big.bin"
    cp -R "$REPO/lib/perl/." "$dir/ostrel/lib/perl/"
    cp "$REPO/bench/perl/BenchHello.pm" "$dir/ostrel/lib/perl/"
    cat >"$dir/ostrel/lib/perl/BenchBig.pm" <<'PERL'
package BenchBig;
use strict;
use warnings;
my $LINE = ('x' x 63) . "\n";
sub handler {
    my $r = shift;
    $r->send_http_header('text/plain');
    $r->print($LINE x 1024) for 1 .. 64;    # 4 MB
    return 0;
}
1;
PERL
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
ServerProcesses 1
ThreadsPerChild 4
Timeout 10
TempDirectory tmp
<Directory />
  AllowOverride None
</Directory>
LoadModule perl_module $BUILD/modules/mod_tolvane.so
PerlModule BenchHello
PerlModule BenchBig
<Location /hello>
  SetHandler perl-script
  PerlHandler BenchHello
</Location>
<Location /big>
  SetHandler perl-script
  PerlHandler BenchBig
</Location>
CONF
    echo "== slow: ostrel on port $port, $n slow readers" >&2
    start_ostrel_probe "$dir" "$port" "http://127.0.0.1:$port/hello"
    [ "$got" = "Hello, world" ] || { note "slow: ostrel did not start"; stop_server "$pid"; return 0; }
    local line
    while read -r line; do note "slow readers: $line"; done < <(perl "$REPO/bench/slow_clients.pl" readers "$port" "$n" /big.bin,/big "$pid" "$dir/ostrel/tmp")
    echo "== slow: $n body tricklers" >&2
    while read -r line; do note "body tricklers: $line"; done < <(perl "$REPO/bench/slow_clients.pl" tricklers "$port" "$n" /bench.html "$pid" 10)
    echo "== slow: $n body tricklers after 100 Continue, to a Perl handler" >&2
    while read -r line; do note "100-continue tricklers: $line"; done < <(perl "$REPO/bench/slow_clients.pl" tricklers "$port" "$n" /hello "$pid" 10 expect)
    stop_server "$pid"
    return 0
}

# ---- section: the Perl sections at ThreadsPerChild 1, 4 and 16 ----
bench_perlthreads() {
    local t saved=${BENCH_PERL_THREADS:-}
    for t in 1 4 16; do
        BENCH_PERL_THREADS=$t
        echo "== perlthreads: ThreadsPerChild $t" >&2
        local before=${#RESULTS[@]}
        bench_perl
        bench_registry
        local i
        for ((i = before; i < ${#RESULTS[@]}; i++)); do
            read -r name peer a b <<<"${RESULTS[$i]}"
            RESULTS[$i]="$name-t$t $peer $a $b"
        done
    done
    BENCH_PERL_THREADS=$saved
}

# ---- section: the static file at 8, 64 and 512 connections ----
bench_staticconc() {
    local c saved=$CONNECTIONS
    for c in 8 64 512; do
        CONNECTIONS=$c
        local before=${#RESULTS[@]}
        bench_static
        read -r name peer a b <<<"${RESULTS[$before]}"
        RESULTS[$before]="static-c$c $peer $a $b"
    done
    CONNECTIONS=$saved
}

# ---- section: 20 restarts under load, ostrel and nginx ----
# wrk with 64 keep-alive connections on the static page while the server
# gets SIGHUP every 0.5 s, 20 times; failed requests are wrk's socket
# errors plus non-2xx answers.
bench_restart() {
    local dir=$WORK/restart port pid out
    mkdir -p "$dir/htdocs" "$dir/nginx/logs" "$dir/ostrel/logs" "$dir/ostrel/conf"
    head -c 1024 /dev/urandom | base64 | head -c 1024 >"$dir/htdocs/bench.html"
    restart_run() {
        local name=$1 url=$2 signal_pid=$3 errs
        wrk -t"$THREADS" -c64 -d14s "$url" >"$dir/$name.wrk" 2>&1 &
        local wpid=$!
        sleep 2
        for i in $(seq 20); do kill -HUP "$signal_pid"; sleep 0.5; done
        wait "$wpid" || true
        errs=$(awk '/Socket errors/ { gsub(",", ""); s = $4 + $6 + $8 + $10 } /Non-2xx/ { s += $5 } END { print s + 0 }' "$dir/$name.wrk")
        local total
        total=$(awk '/ requests in / { print $1 }' "$dir/$name.wrk")
        note "restart: $name, 20 SIGHUPs under wrk -c64: $errs failed of $total requests ($(grep -E 'Socket errors|Non-2xx' "$dir/$name.wrk" | tr -s ' ' | tr '\n' ';'))"
    }
    port=$(free_port)
    nginx_static_conf "$dir" "$port" >"$dir/nginx/nginx.conf"
    start_server "$dir/nginx/stderr" "$(nginx_bin)" -p "$dir/nginx" -c "$dir/nginx/nginx.conf"
    pid=$LAST_PID
    wait_port "$port"
    restart_run nginx "http://127.0.0.1:$port/bench.html" "$pid"
    stop_server "$pid"

    port=$(free_port)
    {
        ostrel_base_conf "$port" "$dir/htdocs" 2 16
        cat <<CONF
LoadModule perl_module $BUILD/modules/mod_tolvane.so
PerlModule BenchHello
<Location /hello>
  SetHandler perl-script
  PerlHandler BenchHello
</Location>
CONF
    } >"$dir/ostrel/conf/ostrel.conf"
    mkdir -p "$dir/ostrel/lib/perl"
    cp -R "$REPO/lib/perl/." "$dir/ostrel/lib/perl/"
    cp "$REPO/bench/perl/BenchHello.pm" "$dir/ostrel/lib/perl/"
    start_server "$dir/ostrel/stderr" "$OSTREL" -f "$dir/ostrel/conf/ostrel.conf" -d "$dir/ostrel"
    pid=$LAST_PID
    wait_port "$port"
    restart_run ostrel "http://127.0.0.1:$port/bench.html" "$pid"
    sleep 1
    restart_run ostrel-perl "http://127.0.0.1:$port/hello" "$pid"
    stop_server "$pid"
}

# ---- section: PSGI applications, uWSGI's PSGI plugin and Starman against ostrel ----
# The same hello-world .psgi under ostrel (ostrel-psgi, which runs it
# through Plack::Handler::Ostrel), uWSGI's PSGI plugin and Starman, then a
# Dancer2 route under ostrel and Starman; BENCH_WORKERS worker processes
# each (2), keep-alive.
bench_psgi() {
    local dir=$WORK/psgi port pid app url rps have_starman=1 have_uwsgi=1
    local -A rps_of=()
    mkdir -p "$dir"
    printf 'Hello, world\n' >"$dir/expect"
    cp "$REPO/bench/psgi/hello.psgi" "$REPO/bench/psgi/dancer.psgi" "$dir/"
    need_packages libplack-perl || { note "psgi: Plack (libplack-perl) not installed"; return 0; }
    need_packages starman || { have_starman=0; note "psgi: starman not installed"; }
    need_packages uwsgi-core uwsgi-plugin-psgi || { have_uwsgi=0; note "psgi: uwsgi not installed"; }
    local have_dancer=1
    need_packages libdancer2-perl || { have_dancer=0; note "psgi: Dancer2 (libdancer2-perl) not installed"; }

    for app in hello dancer; do
        [ "$app" = dancer ] && [ "$have_dancer" = 0 ] && continue
        if [ "$app" = hello ]; then url=/; else url=/hello/world; fi

        port=$(free_port)
        echo "== psgi $app: ostrel on port $port" >&2
        start_server "$dir/ostrel-$app.log" "$BUILD/bin/ostrel-psgi" "$dir/$app.psgi" \
            --listen "127.0.0.1:$port" --workers "$WORKERS" --threads "${BENCH_PERL_THREADS:-1}" \
            --keepalive-timeout 65
        pid=$LAST_PID
        if port_up "$port" "$pid"; then
            rps_of[ostrel-$app]=$(measure "http://127.0.0.1:$port$url" "$dir/expect")
        else
            note "psgi: ostrel-psgi did not start: $(tail -n 3 "$dir/ostrel-$app.log" | tr '\n' ' ' | cut -c1-300)"
        fi
        stop_server "$pid"

        if [ "$have_starman" = 1 ]; then
            port=$(free_port)
            echo "== psgi $app: starman on port $port" >&2
            start_starman "$dir/starman-$app.log" "$dir/$app.psgi" "$port"
            rps_of[starman-$app]=$(measure "http://127.0.0.1:$port$url" "$dir/expect")
            stop_server "$pid"
        fi

        if [ "$app" = hello ] && [ "$have_uwsgi" = 1 ]; then
            port=$(free_port)
            echo "== psgi $app: uwsgi on port $port" >&2
            start_uwsgi "$dir/uwsgi-$app.log" "$dir/$app.psgi" "$port"
            rps_of[uwsgi-$app]=$(measure "http://127.0.0.1:$port$url" "$dir/expect")
            stop_server "$pid"
        fi
    done

    local peer
    for app in hello dancer; do
        rps=${rps_of[ostrel-$app]:-}
        for peer in uwsgi starman; do
            [ -n "${rps_of[$peer-$app]:-}" ] || continue
            if [ -n "$rps" ]; then
                record "psgi-$app" "$peer" "${rps_of[$peer-$app]}" "$rps"
            else
                note "$peer ($app.psgi): ${rps_of[$peer-$app]} req/s"
            fi
        done
    done
    note "psgi targets: ostrel/uwsgi >= 1.2 (psgi-hello), ostrel/starman >= 2 (psgi-dancer)"
    return 0
}

source "$REPO/bench/tls.sh" # the tls section: HTTPS against nginx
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
if [ ${#NOTES[@]} -gt 0 ]; then
    echo
    printf '%s\n' "${NOTES[@]}"
fi
