# The h2 section of bench/run.sh (sourced by it): cleartext HTTP/2 with
# prior knowledge, ostrel against nginx, both with 2 worker processes and
# running side by side, each figure taken from one and then the other,
# with h2load (nghttp2-client):
#
# - a 1 KB static file at 1, 8 and 64 connections of 100 concurrent
#   streams each (target: at least nginx's rate);
# - a Perl hello-world handler at 8 connections of 100 streams (ostrel
#   only; target: at least the handler's HTTP/1.1 rate under wrk with 64
#   keep-alive connections);
# - the memory of an idle HTTP/2 connection: ostrel's worker processes'
#   resident memory before and after BENCH_H2_IDLE (default 1000) clients
#   opened a connection, exchanged SETTINGS and went quiet.
#
# Not run by default: BENCH_SECTIONS=h2 bench/run.sh. Environment:
# BENCH_H2_REQUESTS (requests per h2load run, default 200000), BENCH_H2_IDLE.

# nginx serving DIR/htdocs over cleartext HTTP/2 on the port.
h2_nginx_conf() {
    local dir=$1 port=$2
    nginx_static_conf "$dir" "$port" on | sed "s|listen 127.0.0.1:$port;|listen 127.0.0.1:$port http2;|"
}

# h2load: requests per second at C connections of M streams.
h2_rps() {
    local url=$1 c=$2 m=$3 n=${BENCH_H2_REQUESTS:-200000} out rps t=$THREADS load
    [ "$c" -lt "$t" ] && t=$c
    h2load -t"$t" -c"$c" -m"$m" -n $((n / 10)) "$url" >/dev/null 2>&1 || true
    load=$(load_now)
    out=$(h2load -t"$t" -c"$c" -m"$m" -n "$n" "$url" 2>&1)
    echo "$out" | grep -E '^(finished|requests|status codes)' >&2
    echo "$out" | grep -q "$n succeeded" || die "h2load: not every request to $url succeeded"
    rps=$(echo "$out" | awk '/^finished in/ { print $4 }')
    [ -n "$rps" ] || die "no result from h2load for $url"
    echo "$rps $load" >>"$WORK/loads"
    echo "$rps"
}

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
    local dir=$WORK/h2 c nport oport npid opid rn ro
    mkdir -p "$dir/htdocs" "$dir/nginx/logs" "$dir/ostrel/logs" "$dir/ostrel/conf" \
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
    oport=$(free_port)
    {
        ostrel_base_conf "$oport" "$dir/htdocs" 2 16
        cat <<CONF
<Directory />
  AllowOverride None
</Directory>
LoadModule perl_module $BUILD/modules/mod_tolvane.so
PerlModule BenchHello
<Location /hello>
  SetHandler perl-script
  PerlHandler BenchHello
</Location>
CONF
    } >"$dir/ostrel/conf/ostrel.conf"
    start_server "$dir/ostrel/stderr" "$OSTREL" -f "$dir/ostrel/conf/ostrel.conf" -d "$dir/ostrel"
    opid=$LAST_PID
    wait_port "$nport"
    wait_port "$oport"

    for c in 1 8 64; do
        echo "== h2: 1 KB static, $c connections x 100 streams" >&2
        rn=$(h2_rps "http://127.0.0.1:$nport/bench.html" "$c" 100)
        ro=$(h2_rps "http://127.0.0.1:$oport/bench.html" "$c" 100)
        record "h2-static-c$c" nginx "$rn" "$ro" 1.0
    done

    echo "== h2: Perl hello, 8 connections x 100 streams, against HTTP/1.1" >&2
    local h1 h2
    curl -sf "http://127.0.0.1:$oport/hello" >"$dir/hello.out" || die "ostrel does not serve /hello"
    h1=$(measure "http://127.0.0.1:$oport/hello" "$dir/hello.out")
    h2=$(h2_rps "http://127.0.0.1:$oport/hello" 8 100)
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
    stop_server "$opid"
}
