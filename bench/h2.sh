# The h2 section of bench/run.sh (sourced by it): cleartext HTTP/2 with
# prior knowledge, ostrel against nginx and h2o, each with 2 workers (nginx
# and ostrel processes, h2o threads) and all running side by side, each
# figure taken from one after the other, in BENCH_H2_ROUNDS rounds
# (default 3, the order turning each round; each server keeps its best
# figure), with h2load (nghttp2-client):
#
# - a 1 KB static file at 1, 8 and 64 connections of 100 concurrent
#   streams each (target: at least the rate of the faster of nginx and
#   h2o), with each server's median and 99th percentile request time
#   (from h2load's per-request log) and the longest any connection waited
#   for its first byte (the burst of new connections being taken) in the
#   report;
# - a Perl hello-world handler at 8 connections of 100 streams (ostrel
#   only; target: at least the handler's HTTP/1.1 rate under wrk with 64
#   keep-alive connections);
# - the memory of an idle HTTP/2 connection: ostrel's worker processes'
#   resident memory before and after BENCH_H2_IDLE (default 1000) clients
#   opened a connection, exchanged SETTINGS and went quiet.
#
# h2o (a Debian package) is installed when missing, as root; without it
# the static figures compare with nginx alone.
#
# Not run by default: BENCH_SECTIONS=h2 bench/run.sh. Environment:
# BENCH_H2_REQUESTS (requests per h2load run, default 200000),
# BENCH_H2_ROUNDS, BENCH_H2_IDLE.

# nginx serving DIR/htdocs over cleartext HTTP/2 on the port.
h2_nginx_conf() {
    local dir=$1 port=$2
    nginx_static_conf "$dir" "$port" on http2
}

# h2o serving DIR/htdocs over cleartext HTTP/2 (prior knowledge) on the
# port with 2 threads.
h2_h2o_conf() {
    local dir=$1 port=$2
    cat <<CONF
num-threads: 2
error-log: $dir/h2o/logs/error.log
http2-max-concurrent-requests-per-connection: 100
listen:
  host: 127.0.0.1
  port: $port
hosts:
  default:
    paths:
      /:
        file.dir: $dir/htdocs
CONF
}

# h2load: prints "RPS P50 P99 FIRST" at C connections of M streams: P50 and
# P99 in microseconds, from the per-request times of h2load's log file,
# FIRST the longest time to a connection's first byte as h2load shows it.
h2_rps() {
    local url=$1 c=$2 m=$3 n=${BENCH_H2_REQUESTS:-200000} out rps t=$THREADS load lat log ttfb
    [ "$c" -lt "$t" ] && t=$c
    # in memory: a write of the log that waits for the disk would count
    # in the requests' times
    log=$(mktemp -p /dev/shm ostrel-h2load-XXXXXX 2>/dev/null || mktemp -p "$WORK")
    h2load -t"$t" -c"$c" -m"$m" -n $((n / 10)) "$url" >/dev/null 2>&1 || true
    load=$(load_now)
    out=$(h2load -t"$t" -c"$c" -m"$m" -n "$n" --log-file="$log" "$url" 2>&1)
    echo "$out" | grep -E '^(finished|requests|status codes)' >&2
    echo "$out" | grep -q "$n succeeded" || die "h2load: not every request to $url succeeded"
    rps=$(echo "$out" | awk '/^finished in/ { print $4 }')
    [ -n "$rps" ] || die "no result from h2load for $url"
    lat=$(cut -f3 "$log" | sort -n | awk '{ v[NR] = $1 } END { print v[int(NR * 0.5) + 1], v[int(NR * 0.99) + 1] }')
    # the slowest connection's first byte (its SETTINGS): how long the
    # last connection of the burst waited to be taken
    ttfb=$(echo "$out" | awk '/^time to 1st byte:/ { print $6 }')
    rm -f "$log"
    echo "$rps $load" >>"$WORK/loads"
    echo "$rps $lat ${ttfb:--}"
}

# The best of several "RPS ..." lines (by rate).
h2_best() { printf '%s\n' "$@" | sort -g -r | head -1; }

# Opens N idle HTTP/2 connections (preface and SETTINGS), holds them until
# the file STOP exists.
h2_idle_clients() {
    local port=$1 n=$2 ready=$3 stop=$4
    perl -MIO::Socket::INET -e '
        my ($port, $n, $ready, $stop) = @ARGV;
        my @s;
        for (1 .. $n) {
            my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port) or last;
            syswrite $s, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" . pack("C3CCN", 0, 0, 0, 4, 0, 0);
            push @s, $s;
        }
        open my $fh, ">", $ready; close $fh;
        sleep 1 until -e $stop;' "$port" "$n" "$ready" "$stop" &
    LAST_PID=$!
}

bench_h2() {
    command -v h2load >/dev/null || {
        note "h2: h2load not installed (nghttp2-client): section skipped"
        return 0
    }
    local have_h2o=1
    need_packages h2o || { note "h2: h2o not installed: compared with nginx only"; have_h2o=0; }
    local dir=$WORK/h2 c nport hport oport npid hpid opid round rounds=${BENCH_H2_ROUNDS:-3}
    mkdir -p "$dir/htdocs" "$dir/nginx/logs" "$dir/h2o/logs" "$dir/ostrel/logs" "$dir/ostrel/conf" \
        "$dir/ostrel/lib/perl"
    cp -R "$REPO/lib/perl/." "$dir/ostrel/lib/perl/"
    cp "$REPO/bench/perl/BenchHello.pm" "$dir/ostrel/lib/perl/"
    {
        echo '<!DOCTYPE html><html><head><title>bench</title></head><body>'
        for i in $(seq 1 14); do echo "<p>line $i of the benchmark page, padding it out.</p>"; done
        echo '</body></html>'
    } | head -c 1024 >"$dir/htdocs/bench.html"

    nport=$(free_port)
    h2_nginx_conf "$dir" "$nport" >"$dir/nginx/nginx.conf"
    start_server "$dir/nginx/stderr" "$(nginx_bin)" -p "$dir/nginx" -c "$dir/nginx/nginx.conf"
    npid=$LAST_PID
    local servers="nginx ostrel"
    if [ "$have_h2o" = 1 ]; then
        hport=$(free_port)
        h2_h2o_conf "$dir" "$hport" >"$dir/h2o/h2o.conf"
        start_server "$dir/h2o/stderr" h2o -c "$dir/h2o/h2o.conf"
        hpid=$LAST_PID
        servers="nginx h2o ostrel"
    fi
    oport=$(free_port)
    {
        ostrel_base_conf "$oport" "$dir/htdocs" 2 16
        perl_module_conf
        hello_handler_conf
    } >"$dir/ostrel/conf/ostrel.conf"
    start_server "$dir/ostrel/stderr" "$OSTREL" -f "$dir/ostrel/conf/ostrel.conf" -d "$dir/ostrel"
    opid=$LAST_PID
    wait_port "$nport"
    [ "$have_h2o" = 1 ] && wait_port "$hport"
    wait_port "$oport"
    local -A port=([nginx]=$nport [h2o]=${hport:-} [ostrel]=$oport) res=()
    local -a order
    read -r -a order <<<"$servers"

    for round in $(seq 1 "$rounds"); do
        for c in 1 8 64; do
            echo "== h2 round $round: 1 KB static, $c connections x 100 streams" >&2
            local k s
            for k in $(seq 0 $((${#order[@]} - 1))); do
                s=${order[$(((k + round - 1) % ${#order[@]}))]}
                echo "-- $s" >&2
                res[$s-$c]+="$(h2_rps "http://127.0.0.1:${port[$s]}/bench.html" "$c" 100)|"
            done
        done
    done
    REPORT+=("h2: 1 KB static over h2c, h2load -m100, best of $rounds alternated rounds (by rate); latency in ms, from h2load's per-request log")
    REPORT+=("$(printf '%-6s %-7s %10s %8s %8s %12s' conns server req/s p50 p99 'max 1st byte')")
    for c in 1 8 64; do
        local best_peer="" best_rate=0 best_ostrel=0 r a b f line runs
        for s in $servers; do
            IFS='|' read -r -a runs <<<"${res[$s-$c]%|}"
            line=$(h2_best "${runs[@]}")
            read -r r a b f <<<"$line"
            REPORT+=("$(printf '%-6s %-7s %10.0f %8s %8s %12s' "$c" "$s" "$r" "$(ms "$a")" "$(ms "$b")" "$f")")
            [ "$s" = ostrel ] && best_ostrel=$r
            if [ "$s" != ostrel ] && awk -v r="$r" -v b="$best_rate" 'BEGIN { exit !(r > b) }'; then
                best_peer=$s best_rate=$r
            fi
        done
        record "h2-static-c$c" "$best_peer" "$best_rate" "$best_ostrel" 1.0
    done

    echo "== h2: Perl hello, 8 connections x 100 streams, against HTTP/1.1" >&2
    local h1 h2 h1s=() h2s=()
    curl -sf "http://127.0.0.1:$oport/hello" >"$dir/hello.out" || die "ostrel does not serve /hello"
    for round in $(seq 1 "$rounds"); do
        h1s+=("$(measure "http://127.0.0.1:$oport/hello" "$dir/hello.out")")
        h2s+=("$(h2_rps "http://127.0.0.1:$oport/hello" 8 100)")
    done
    h1=$(h2_best "${h1s[@]}")
    h2=$(h2_best "${h2s[@]}")
    read -r h2 a b _ <<<"$h2"
    REPORT+=("h2: Perl hello, 8 connections x 100 streams: $h2 req/s, p50 $(ms "$a") ms, p99 $(ms "$b") ms (HTTP/1.1, wrk -c$CONNECTIONS: $h1 req/s)")
    record "h2-perl-c8" ostrel-h1 "$h1" "$h2" 1.0

    echo "== h2: memory per idle connection" >&2
    local n=${BENCH_H2_IDLE:-1000} before after cpid
    before=$(worker_rss_kb "$opid")
    h2_idle_clients "$oport" "$n" "$dir/ready" "$dir/stop"
    cpid=$LAST_PID
    while [ ! -e "$dir/ready" ]; do sleep 0.2; done
    sleep 1
    after=$(worker_rss_kb "$opid")
    touch "$dir/stop"
    wait "$cpid" 2>/dev/null || true
    note "h2: $(awk -v a="$after" -v b="$before" -v n="$n" 'BEGIN { printf "%.1f", (a - b) / n }') kB per idle HTTP/2 connection ($n connections)"

    stop_server "$npid"
    [ "$have_h2o" = 1 ] && stop_server "$hpid"
    stop_server "$opid"
}
