#!/usr/bin/env bash
# Load benchmarks of ostrel against a peer server, with wrk on loopback.
#
# Each benchmark is a section: a function bench_<name> that writes the
# configurations it needs into the work directory, starts its servers (one
# measured at a time, so they never compete for the CPU), measures them with
# wrk and records requests per second with `record`, latency figures in
# REPORT, and each bound a figure should keep with `target`. The summary at
# the end prints each pair with its ratio ostrel/peer, the latency tables,
# and every target beside its figure as met or MISSED, all with the 1-minute
# load average at the time of the measurement. Add a section by writing
# another bench_<name> function and naming it in SECTIONS.
#
# Sections: static (a small file, nginx), perl (a hello-world Perl handler,
# Starman and uWSGI running the same PSGI application, and ostrel's memory
# after 10,000 and 100,000 handler requests), registry (a CGI.pm script
# through ostrel's script registry, lighttpd running it as plain CGI),
# psgi (a hello-world .psgi under ostrel-psgi, uWSGI and Starman, and a
# Dancer2 route under ostrel-psgi and Starman), mojo (a Mojolicious::Lite
# app under ostrel-psgi and hypnotoad), psgi1 (the hello .psgi with one
# keep-alive connection per worker, ostrel-psgi and uWSGI), status (the
# static file with ExtendedStatus Off, On, and On while the status page is
# polled), perlthreads (the hello handler and the registry script at
# ThreadsPerChild 16 against 1, alternated), latency (the hello handler,
# the registry script and their mix with a static file at 64 and 256
# connections: median, 99th percentile, maximum and late answers, in
# alternated rounds), soak (1,000,000 mixed requests in 4 stages: latency,
# errors and memory growth); and, not run by default, slow (1,000 slow
# readers and 1,000 body tricklers against one worker), staticconc (static
# at 8, 64 and 512 connections), restart (20 SIGHUPs under wrk, ostrel and
# nginx).
#
# Environment: OSTREL_BUILD (default build/), BENCH_SECTIONS (default
# "static perl registry psgi mojo psgi1 status perlthreads latency soak"),
# BENCH_DURATION (10s), BENCH_THREADS (4), BENCH_CONNECTIONS (64),
# BENCH_WORKERS (worker processes of every server in the Perl sections, 2),
# BENCH_PERL_THREADS (ostrel's ThreadsPerChild in the peer sections, 1);
# the sections' own settings are described above each section.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${OSTREL_BUILD:-$REPO/build}
OSTREL=$BUILD/bin/ostrel
DURATION=${BENCH_DURATION:-10s}
THREADS=${BENCH_THREADS:-4}
CONNECTIONS=${BENCH_CONNECTIONS:-64}
SECTIONS=${BENCH_SECTIONS:-static perl registry psgi mojo psgi1 status perlthreads latency soak}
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
    local url=$1 expect=$2 out rps load
    cmp -s <(curl -sf "$url") "$expect" || die "$url does not serve $expect"
    wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "$url" >/dev/null
    load=$(load_now)
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$url")
    echo "$out" >&2
    if echo "$out" | grep -q 'Non-2xx'; then
        die "$url gave non-2xx answers under load"
    fi
    rps=$(echo "$out" | awk '/^Requests\/sec:/ { print $2 }')
    [ -n "$rps" ] || die "no result from wrk for $url"
    echo "$rps $load" >>"$WORK/loads"
    echo "$rps"
}

# The machine's load average over the last minute, noted beside every
# figure: other work on the machine moves the figures.
load_now() { cut -d' ' -f1 /proc/loadavg; }

# The load average measure saw when it measured RPS ("?" if unknown).
load_at() { awk -v r="$1" '$1 == r { print $2; found = 1; exit } END { if (!found) print "?" }' "$WORK/loads" 2>/dev/null || echo "?"; }

# record SECTION PEER PEER_RPS OSTREL_RPS [TARGET]: a pair of rates; with
# TARGET, the ratio ostrel/peer it should reach, also listed with the
# targets.
record() {
    RESULTS+=("$1 $2 $3 $4 ${5:--}")
    if [ -n "${5:-}" ]; then
        target "$1 vs $2: req/s ratio" "$(awk -v a="$3" -v b="$4" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')" ">=" "$5" "" \
            "load $(load_at "$3")/$(load_at "$4")"
    fi
}

# target LABEL MEASURED OP LIMIT UNIT [REMARK]: a figure and the bound it
# should keep (OP is <, <=, >= or ==), printed in the summary as met or
# MISSED.
TARGETS=()
target() {
    local verdict
    verdict=$(awk -v m="$2" -v op="$3" -v l="$4" 'BEGIN {
        ok = (op == "<" && m < l) || (op == "<=" && m <= l) || (op == ">=" && m >= l) || (op == "==" && m == l)
        print (ok ? "met" : "MISSED") }')
    TARGETS+=("$1|$2 $5|$3 $4 $5|$verdict|${6:-}")
}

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
    perl_module_conf
}

# The Perl module loaded, with no .htaccess lookups: what every ostrel
# configuration running Perl handlers here starts with after its base.
perl_module_conf() {
    cat <<CONF
<Directory />
  AllowOverride None
</Directory>
LoadModule perl_module $BUILD/modules/mod_tolvane.so
CONF
}

# The hello-world handler (bench/perl/BenchHello.pm) at /hello.
hello_handler_conf() {
    cat <<CONF
PerlModule BenchHello
<Location /hello>
  SetHandler perl-script
  PerlHandler BenchHello
</Location>
CONF
}

# An nginx configuration serving DIR/htdocs on the port with 2 workers.
# Arguments: dir, port, "on" to send files with sendfile, the listen
# line's options (ssl, http2) and further lines of the server block.
nginx_static_conf() {
    local dir=$1 port=$2 sendfile=${3:-off} listen_opts=${4:+ $4} server_lines=${5:-}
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
        listen 127.0.0.1:$port$listen_opts;
${server_lines:+$server_lines
}        root $dir/htdocs;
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
        hello_handler_conf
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
        [ -n "$rps_starman" ] && record "perl-hello" starman "$rps_starman" "$rps_ostrel" 3.0
        [ -n "$rps_uwsgi" ] && record "perl-hello" uwsgi "$rps_uwsgi" "$rps_ostrel" 2.0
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
        record "registry-cgi" lighttpd "$rps_lighttpd" "$rps_ostrel" 40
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
        echo "LoadModule perl_module $BUILD/modules/mod_tolvane.so"
        hello_handler_conf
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

    # The bounds ostrel should keep: psgi-hello against uWSGI, a Dancer2
    # route against Starman.
    local peer
    local -A goal=([uwsgi-hello]=1.2 [starman-dancer]=1.5)
    for app in hello dancer; do
        rps=${rps_of[ostrel-$app]:-}
        for peer in uwsgi starman; do
            [ -n "${rps_of[$peer-$app]:-}" ] || continue
            if [ -n "$rps" ]; then
                record "psgi-$app" "$peer" "${rps_of[$peer-$app]}" "$rps" "${goal[$peer-$app]:-}"
            else
                note "$peer ($app.psgi): ${rps_of[$peer-$app]} req/s"
            fi
        done
    done
    return 0
}

# ---- the Perl server of the latency, soak and perlthreads sections ----
# Writes in DIR an ostrel root serving three paths, and starts it: /hello
# (the hello-world handler), /cgi-bin/hello.pl (the CGI.pm script under
# Ostrel::Registry) and /static.html (a 1 KB file). Arguments: dir, worker
# processes, threads each. Sets port and pid; returns 1, with a note, when
# a path does not answer as it should.
MIX_PATHS=/hello,/cgi-bin/hello.pl,/static.html
start_perl_mix() {
    local dir=$1 processes=$2 threads=$3 path expect
    mkdir -p "$dir/htdocs/cgi-bin" "$dir/ostrel/logs" "$dir/ostrel/conf" "$dir/ostrel/lib/perl"
    head -c 1024 /dev/zero | tr '\0' 's' >"$dir/htdocs/static.html"
    printf 'Hello, world\n' >"$dir/expect"
    cp -R "$REPO/lib/perl/." "$dir/ostrel/lib/perl/"
    cp "$REPO/bench/perl/BenchHello.pm" "$dir/ostrel/lib/perl/"
    cp "$REPO/bench/cgi/hello.pl" "$dir/htdocs/cgi-bin/hello.pl"
    chmod 755 "$dir/htdocs/cgi-bin/hello.pl"
    port=$(free_port)
    {
        ostrel_base_conf "$port" "$dir/htdocs" "$processes" "$threads"
        perl_module_conf
        hello_handler_conf
        cat <<CONF
PerlModule Ostrel::Registry
<Location /cgi-bin>
  SetHandler perl-script
  PerlHandler Ostrel::Registry
  PerlSendHeader On
</Location>
CONF
    } >"$dir/ostrel/conf/ostrel.conf"
    start_server "$dir/ostrel/stderr" "$OSTREL" -f "$dir/ostrel/conf/ostrel.conf" -d "$dir/ostrel"
    pid=$LAST_PID
    if ! port_up "$port" "$pid"; then
        note "ostrel did not start in $dir: $(tail -n 3 "$dir/ostrel/stderr" | tr '\n' ' ' | cut -c1-300)"
        return 1
    fi
    for path in ${MIX_PATHS//,/ }; do
        expect=$dir/expect
        [ "$path" = /static.html ] && expect=$dir/htdocs/static.html
        if ! cmp -s <(curl -sf "http://127.0.0.1:$port$path") "$expect"; then
            note "ostrel in $dir: $path does not answer as expected ($(tail -n 3 "$dir/ostrel/logs/error_log" 2>/dev/null | tr '\n' ' ' | cut -c1-300))"
            return 1
        fi
    done
}

# The paths of a workload of the latency and soak sections.
workload_paths() {
    case $1 in
    hello) echo /hello ;;
    registry) echo /cgi-bin/hello.pl ;;
    static) echo /static.html ;;
    mix) echo "$MIX_PATHS" ;;
    *) die "no workload '$1'" ;;
    esac
}

# Runs wrk with the latency report (bench/latency.lua, or bench/mix.lua for
# several paths) for BENCH_DURATION, with a thread per connection so that
# the script can time every request. Arguments: port, paths, connections.
# Prints what latency_fields prints, times in microseconds.
latency_run() {
    local port=$1 paths=$2 conns=$3 load out script=latency.lua url args=()
    url=http://127.0.0.1:$port$paths
    if [[ $paths == *,* ]]; then
        script=mix.lua url=http://127.0.0.1:$port args=(-- "$paths")
    fi
    load=$(load_now)
    out=$(wrk -t"$conns" -c"$conns" -d"$DURATION" --timeout 10s -s "$REPO/bench/$script" "$url" "${args[@]}")
    echo "$out" >&2
    echo "$out" | latency_fields "$load" || die "no latency report from wrk on port $port"
}

# Reads wrk's output with the latency report; prints "rps p50 p99 max
# over1s over2s waiting first errors non2xx requests LOAD".
latency_fields() {
    awk -v load="$1" '
        /^Requests\/sec:/ { rps = $2 }
        /^latency: / { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
        END { if (rps == "" || v["p99"] == "") exit 1
              print rps, v["p50"], v["p99"], v["max"], v["over1s"], v["over2s"], v["waiting"], v["first"], v["errors"], v["status"], v["requests"], load }'
}

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# Microseconds as milliseconds.
ms() { awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'; }

# Lines printed in the summary, before the notes (the latency tables).
REPORT=()

# ---- section: latency of Perl requests under keep-alive load ----
# One ostrel of BENCH_WORKERS processes (2) of BENCH_LATENCY_THREADS
# threads (16); wrk with 64 and 256 keep-alive connections on the hello
# handler, the registry script and the mix of both with the static file,
# for BENCH_DURATION each, in BENCH_LATENCY_ROUNDS alternated rounds (3).
# Each run gives the median, 99th percentile and maximum latency and the
# requests answered after more than 1 s and 2 s; the summary has every round
# and their medians. BENCH_LATENCY_WORKLOADS (hello registry mix; static
# also exists) and BENCH_LATENCY_CONNECTIONS (64 256) change what runs.
bench_latency() {
    local dir=$WORK/latency round w c line rounds=${BENCH_LATENCY_ROUNDS:-3}
    local workloads=${BENCH_LATENCY_WORKLOADS:-hello registry mix}
    local conns_list=${BENCH_LATENCY_CONNECTIONS:-64 256}
    local threads=${BENCH_LATENCY_THREADS:-16}
    need_packages libcgi-pm-perl || { note "latency: CGI.pm (libcgi-pm-perl) not installed"; return 0; }
    echo "== latency: ostrel, $WORKERS processes of $threads threads" >&2
    start_perl_mix "$dir" "$WORKERS" "$threads" || { stop_server "$pid"; return 0; }
    for w in $workloads; do
        wrk -t"$THREADS" -c64 -d2s "http://127.0.0.1:$port$(workload_paths "$w" | cut -d, -f1)" >/dev/null
    done
    local -A res=()
    for round in $(seq 1 "$rounds"); do
        for w in $workloads; do
            for c in $conns_list; do
                echo "== latency round $round: $w, $c connections" >&2
                res[$w-$c-$round]=$(latency_run "$port" "$(workload_paths "$w")" "$c")
            done
        done
    done
    stop_server "$pid"

    REPORT+=("latency: ostrel $WORKERS processes x $threads threads, wrk -d$DURATION, a thread per keep-alive connection, $rounds rounds;"
        "  times in ms; >1s and >2s count answers that took longer and requests still waiting that long when the run ended"
        "  (of which 'wait'), '1st' those of them that were their connection's first; load = 1-minute load average before the run")
    REPORT+=("$(printf '%-9s %5s %-7s %9s %8s %9s %9s %6s %6s %5s %5s %6s %6s' workload conns round req/s p50 p99 max '>1s' '>2s' wait 1st errors load)")
    for w in $workloads; do
        for c in $conns_list; do
            local rps=() p50=() p99=() max=() o1=() o2=() wt=() f1=() err=() load=() sum1=0 sum2=0 sumerr=0
            for round in $(seq 1 "$rounds"); do
                read -r r a b m x y z f e s _ l <<<"${res[$w-$c-$round]}"
                rps+=("$r") p50+=("$a") p99+=("$b") max+=("$m") o1+=("$x") o2+=("$y") wt+=("$z") f1+=("$f") err+=($((e + s))) load+=("$l")
                sum1=$((sum1 + x)) sum2=$((sum2 + y)) sumerr=$((sumerr + e + s))
                REPORT+=("$(printf '%-9s %5s %-7s %9.0f %8s %9s %9s %6s %6s %5s %5s %6s %6s' "$w" "$c" "$round" "$r" "$(ms "$a")" "$(ms "$b")" "$(ms "$m")" "$x" "$y" "$z" "$f" $((e + s)) "$l")")
            done
            local mp99
            mp99=$(median "${p99[@]}")
            REPORT+=("$(printf '%-9s %5s %-7s %9.0f %8s %9s %9s %6s %6s %5s %5s %6s %6s' "$w" "$c" median "$(median "${rps[@]}")" \
                "$(ms "$(median "${p50[@]}")")" "$(ms "$mp99")" "$(ms "$(median "${max[@]}")")" \
                "$(median "${o1[@]}")" "$(median "${o2[@]}")" "$(median "${wt[@]}")" "$(median "${f1[@]}")" "$(median "${err[@]}")" "$(median "${load[@]}")")")
            local at="load ${load[*]}"
            if [ "$c" = 64 ]; then
                target "latency $w c$c: p99, median of $rounds" "$(ms "$mp99")" "<" 20 ms "$at"
                target "latency $w c$c: requests over 1 s, all rounds" "$sum1" "==" 0 "" "over 2 s: $sum2; $at"
            elif [ "$c" = 256 ]; then
                target "latency $w c$c: p99, median of $rounds" "$(ms "$mp99")" "<" 50 ms "$at"
                note "latency $w c$c: requests over 1 s in all rounds: $sum1, over 2 s: $sum2"
            fi
            [ "$sumerr" = 0 ] || note "latency $w c$c: $sumerr errors or non-2xx answers in $rounds rounds"
        done
    done
    return 0
}

# ---- section: a soak of mixed Perl and static requests ----
# BENCH_SOAK_REQUESTS (1,000,000) mixed requests (the hello handler, the
# registry script, the static file, in turn) over 64 keep-alive
# connections (a wrk thread each, as in the latency section), against one
# ostrel of BENCH_WORKERS processes of 16 threads, in BENCH_SOAK_STAGES
# stages (4); for each stage the latency, the errors, and the resident
# memory of the worker processes after it, as growth in bytes per request.
bench_soak() {
    local dir=$WORK/soak total=${BENCH_SOAK_REQUESTS:-1000000} stages=${BENCH_SOAK_STAGES:-4}
    local stage per rss0 rss_prev rss counter wpid line load answered=0 errors=0
    need_packages libcgi-pm-perl || { note "soak: CGI.pm (libcgi-pm-perl) not installed"; return 0; }
    per=$((total / stages))
    echo "== soak: ostrel, $WORKERS processes of 16 threads, $total requests in $stages stages" >&2
    start_perl_mix "$dir" "$WORKERS" 16 || { stop_server "$pid"; return 0; }
    # Warm up: every worker has compiled the script and grown its pools.
    wrk -t64 -c64 -d3s -s "$REPO/bench/mix.lua" "http://127.0.0.1:$port" -- "$MIX_PATHS" >/dev/null
    rss0=$(worker_rss_kb "$pid")
    rss_prev=$rss0
    REPORT+=("soak: $total mixed requests ($MIX_PATHS) over 64 connections, $stages stages; worker memory $rss0 kB before;"
        "  times in ms; the columns as in the latency table")
    REPORT+=("$(printf '%-6s %9s %9s %8s %9s %9s %6s %5s %5s %6s %10s %9s %6s' stage answers req/s p50 p99 max '>1s' wait 1st errors 'rss kB' 'B/req' load)")
    for stage in $(seq 1 "$stages"); do
        echo "== soak stage $stage: $per requests" >&2
        counter=$(mktemp "$WORK/soak-XXXXXX")
        load=$(load_now)
        wrk -t64 -c64 -d3600s --timeout 10s -s "$REPO/bench/soak.lua" "http://127.0.0.1:$port" \
            -- "$MIX_PATHS" "$counter" >"$counter.out" 2>&1 &
        wpid=$!
        # soak.lua adds a byte to the counter for every 10 answers.
        while [ $(($(stat -c %s "$counter") * 10)) -lt "$per" ] && kill -0 "$wpid" 2>/dev/null; do sleep 0.05; done
        kill -INT "$wpid" 2>/dev/null || true
        wait "$wpid" 2>/dev/null || true
        cat "$counter.out" >&2
        line=$(latency_fields "$load" <"$counter.out") ||
            die "soak stage $stage: no report from wrk ($(tail -n 3 "$counter.out"))"
        read -r r a b m x _ z f e s n _ <<<"$line"
        e=$((e + s))
        rss=$(worker_rss_kb "$pid")
        REPORT+=("$(printf '%-6s %9s %9.0f %8s %9s %9s %6s %5s %5s %6s %10s %9s %6s' "$stage" "$n" "$r" "$(ms "$a")" "$(ms "$b")" "$(ms "$m")" "$x" "$z" "$f" "$e" "$rss" \
            "$(awk -v a="$rss_prev" -v b="$rss" -v n="$n" 'BEGIN { printf "%.2f", (n > 0 ? (b - a) * 1024 / n : 0) }')" "$load")")
        target "soak stage $stage: p99" "$(ms "$b")" "<" 100 ms "load $load"
        answered=$((answered + n)) errors=$((errors + e)) rss_prev=$rss
    done
    stop_server "$pid"
    target "soak: errors and non-2xx answers" "$errors" "==" 0 "" "$answered answers"
    target "soak: worker memory growth per request" \
        "$(awk -v a="$rss0" -v b="$rss_prev" -v n="$answered" 'BEGIN { printf "%.2f", (n > 0 ? (b - a) * 1024 / n : 0) }')" "<" 2 bytes \
        "$rss0 -> $rss_prev kB over $answered answers"
    return 0
}

# ---- section: Perl requests per second at ThreadsPerChild 16 against 1 ----
# Two ostrels of BENCH_WORKERS processes (2) running side by side, one at
# ThreadsPerChild 1 and one at 16 (BENCH_PERLTHREADS_COUNTS, "1 16": every
# count against the first), each measured in turn on the hello handler and
# the registry script with BENCH_PERLTHREADS_CONNECTIONS connections (32),
# for BENCH_PERLTHREADS_ROUNDS rounds (3); the medians are compared. A
# server that is not measured is idle, so the two do not compete.
bench_perlthreads() {
    local counts=${BENCH_PERLTHREADS_COUNTS:-1 16} rounds=${BENCH_PERLTHREADS_ROUNDS:-3}
    local saved=$CONNECTIONS t round app path rps first=""
    local -A port_of=() pid_of=() all=()
    need_packages libcgi-pm-perl || { note "perlthreads: CGI.pm (libcgi-pm-perl) not installed"; return 0; }
    CONNECTIONS=${BENCH_PERLTHREADS_CONNECTIONS:-32}
    for t in $counts; do
        [ -n "$first" ] || first=$t
        echo "== perlthreads: ostrel at ThreadsPerChild $t" >&2
        start_perl_mix "$WORK/perlthreads-t$t" "$WORKERS" "$t" || { stop_server "$pid"; CONNECTIONS=$saved; return 0; }
        port_of[$t]=$port pid_of[$t]=$pid
    done
    local order
    for round in $(seq 1 "$rounds"); do
        # Odd rounds go up the counts, even rounds down, so that neither
        # always runs first.
        order=$counts
        [ $((round % 2)) = 0 ] && order=$(printf '%s\n' $counts | tac | paste -sd' ')
        for app in hello registry; do
            path=$(workload_paths "$app")
            for t in $order; do
                echo "== perlthreads round $round: $app at ThreadsPerChild $t" >&2
                rps=$(measure "http://127.0.0.1:${port_of[$t]}$path" "$WORK/perlthreads-t$t/expect")
                all[$app-$t]="${all[$app-$t]:-} $rps"
            done
        done
    done
    for t in $counts; do stop_server "${pid_of[$t]}"; done
    CONNECTIONS=$saved
    for app in hello registry; do
        local line="perlthreads $app, $WORKERS processes, -c${BENCH_PERLTHREADS_CONNECTIONS:-32}, req/s per round (load):"
        for t in $counts; do
            line="$line t$t:"
            for rps in ${all[$app-$t]}; do line="$line $rps ($(load_at "$rps"))"; done
        done
        note "$line"
        for t in $counts; do
            [ "$t" = "$first" ] && continue
            # shellcheck disable=SC2086
            record "$app-t$t" "t$first" "$(median ${all[$app-$first]})" "$(median ${all[$app-$t]})" 0.95
        done
    done
    return 0
}

# ---- section: a Mojolicious::Lite app, its own preforking server against ostrel-psgi ----
# bench/psgi/mojo.pl under hypnotoad and, through mojo.psgi, under
# ostrel-psgi; BENCH_WORKERS worker processes each, keep-alive.
bench_mojo() {
    local dir=$WORK/mojo port pid rps_ostrel="" rps_hypnotoad=""
    need_packages libmojolicious-perl libplack-perl || { note "mojo: Mojolicious or Plack not installed"; return 0; }
    mkdir -p "$dir"
    cp "$REPO/bench/psgi/mojo.pl" "$REPO/bench/psgi/mojo.psgi" "$dir/"
    printf 'Hello, world\n' >"$dir/expect"

    port=$(free_port)
    echo "== mojo: ostrel-psgi on port $port" >&2
    start_server "$dir/ostrel.log" "$BUILD/bin/ostrel-psgi" "$dir/mojo.psgi" \
        --listen "127.0.0.1:$port" --workers "$WORKERS" --threads "${BENCH_PERL_THREADS:-1}" \
        --keepalive-timeout 65
    pid=$LAST_PID
    if port_up "$port" "$pid"; then
        # Ask on fresh connections until both workers answer right (twice
        # in a row), and say how many answers were wrong before that.
        local i ok=0 wrong=0
        for i in $(seq 20); do
            if cmp -s <(curl -s "http://127.0.0.1:$port/") "$dir/expect"; then
                ok=$((ok + 1))
                [ "$ok" -ge $((WORKERS * 2)) ] && break
            else
                wrong=$((wrong + 1)) ok=0
            fi
        done
        [ "$wrong" = 0 ] || note "mojo: ostrel-psgi gave $wrong wrong answers (not the app's body) before answering right"
        if [ "$ok" -ge $((WORKERS * 2)) ]; then
            rps_ostrel=$(measure "http://127.0.0.1:$port/" "$dir/expect")
        else
            note "mojo: ostrel-psgi does not answer the app's body; not measured"
        fi
    else
        note "mojo: ostrel-psgi did not start: $(tail -n 3 "$dir/ostrel.log" | tr '\n' ' ' | cut -c1-300)"
    fi
    stop_server "$pid"

    port=$(free_port)
    echo "== mojo: hypnotoad on port $port" >&2
    BENCH_MOJO_LISTEN=http://127.0.0.1:$port BENCH_MOJO_WORKERS=$WORKERS BENCH_MOJO_PID=$dir/hypnotoad.pid \
        start_server "$dir/hypnotoad.log" hypnotoad -f "$dir/mojo.pl"
    pid=$LAST_PID
    port_up "$port" "$pid" || die "hypnotoad did not start: $(tail -n 5 "$dir/hypnotoad.log")"
    rps_hypnotoad=$(measure "http://127.0.0.1:$port/" "$dir/expect")
    stop_server "$pid"

    if [ -n "$rps_ostrel" ]; then
        record "psgi-mojo" hypnotoad "$rps_hypnotoad" "$rps_ostrel" 1.2
    else
        note "hypnotoad: $rps_hypnotoad req/s"
    fi
    return 0
}

# ---- section: the PSGI hello app with one keep-alive connection per worker ----
# bench/psgi/hello.psgi under ostrel-psgi and uWSGI's PSGI plugin,
# BENCH_WORKERS worker processes each, wrk with as many connections (and
# threads): what a request costs when no other connection shares a worker.
bench_psgi1() {
    local dir=$WORK/psgi1 port pid rps_ostrel="" rps_uwsgi=""
    local saved_c=$CONNECTIONS saved_t=$THREADS
    need_packages libplack-perl || { note "psgi1: Plack (libplack-perl) not installed"; return 0; }
    mkdir -p "$dir"
    cp "$REPO/bench/psgi/hello.psgi" "$dir/"
    printf 'Hello, world\n' >"$dir/expect"
    CONNECTIONS=$WORKERS THREADS=$WORKERS

    port=$(free_port)
    echo "== psgi1: ostrel-psgi on port $port, $CONNECTIONS connections" >&2
    start_server "$dir/ostrel.log" "$BUILD/bin/ostrel-psgi" "$dir/hello.psgi" \
        --listen "127.0.0.1:$port" --workers "$WORKERS" --threads "${BENCH_PERL_THREADS:-1}" \
        --keepalive-timeout 65
    pid=$LAST_PID
    if port_up "$port" "$pid"; then
        rps_ostrel=$(measure "http://127.0.0.1:$port/" "$dir/expect")
    else
        note "psgi1: ostrel-psgi did not start: $(tail -n 3 "$dir/ostrel.log" | tr '\n' ' ' | cut -c1-300)"
    fi
    stop_server "$pid"

    if need_packages uwsgi-core uwsgi-plugin-psgi; then
        port=$(free_port)
        echo "== psgi1: uwsgi on port $port, $CONNECTIONS connections" >&2
        start_uwsgi "$dir/uwsgi.log" "$dir/hello.psgi" "$port"
        rps_uwsgi=$(measure "http://127.0.0.1:$port/" "$dir/expect")
        stop_server "$pid"
    else
        note "psgi1: uwsgi not installed"
    fi
    CONNECTIONS=$saved_c THREADS=$saved_t

    if [ -n "$rps_ostrel" ] && [ -n "$rps_uwsgi" ]; then
        record "psgi-hello-c$WORKERS" uwsgi "$rps_uwsgi" "$rps_ostrel" 1.0
    else
        [ -n "$rps_ostrel" ] && note "psgi1: ostrel-psgi $rps_ostrel req/s"
        [ -n "$rps_uwsgi" ] && note "psgi1: uwsgi $rps_uwsgi req/s"
    fi
    return 0
}

source "$REPO/bench/tls.sh" # the tls section: HTTPS against nginx
source "$REPO/bench/h2.sh" # the h2 section: HTTP/2 against nginx and h2o
# ---- main ----
[ -x "$OSTREL" ] || die "$OSTREL not built (run make build)"
ensure_tools
echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION, loopback, $(nproc) CPUs, load average $(cut -d" " -f1-3 /proc/loadavg)" >&2
for section in $SECTIONS; do
    declare -F "bench_$section" >/dev/null || die "no benchmark section '$section'"
    "bench_$section"
done

echo
if [ ${#RESULTS[@]} -gt 0 ]; then
    printf '%-18s %-9s %12s %6s %12s %6s %7s %8s  %s\n' benchmark peer "peer req/s" load "ostrel req/s" load ratio target verdict
    for line in "${RESULTS[@]}"; do
        read -r name peer a b goal <<<"$line"
        ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
        verdict=""
        [ "$goal" = - ] || verdict=$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r >= g ? "met" : "MISSED") }')
        printf '%-18s %-9s %12.0f %6s %12.0f %6s %7s %8s  %s\n' "$name" "$peer" "$a" "$(load_at "$a")" "$b" "$(load_at "$b")" \
            "$ratio" "$([ "$goal" = - ] && echo - || echo ">= $goal")" "$verdict"
    done
fi
if [ ${#REPORT[@]} -gt 0 ]; then
    echo
    printf '%s\n' "${REPORT[@]}"
fi
if [ ${#TARGETS[@]} -gt 0 ]; then
    echo
    printf '%-50s %12s %12s  %-7s %s\n' target measured bound verdict remark
    for line in "${TARGETS[@]}"; do
        IFS='|' read -r label measured bound verdict remark <<<"$line"
        printf '%-50s %12s %12s  %-7s %s\n' "$label" "$measured" "$bound" "$verdict" "$remark"
    done
fi
if [ ${#NOTES[@]} -gt 0 ]; then
    echo
    printf '%s\n' "${NOTES[@]}"
fi
