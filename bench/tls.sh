# The tls section of bench/run.sh (sourced by it): HTTPS, ostrel against
# nginx with the same self-signed certificates (2048-bit RSA and P-256
# ECDSA), protocols (TLS 1.2 and 1.3) and worker processes (2), both
# running, each figure taken from one and then the other:
#
# - a 1 KB static file over keep-alive TLS connections at 8, 64 and 512
#   connections (wrk);
# - full handshakes per second (a new connection and a full handshake per
#   request) and resumed handshakes per second (the client offers its
#   first session's ticket on every new connection), each with 8
#   `openssl s_time` clients in parallel, fetching the file (the better
#   of two rounds);
# - a Perl hello-world handler over keep-alive TLS (ostrel only: its rate
#   over TLS against its rate over plain HTTP);
# - 1,000 clients stalled in the middle of their handshake while wrk asks
#   for the file on 8 other connections: the 99th percentile of those
#   requests' latency (target: under 100 ms).
#
# Environment: BENCH_TLS_KEYS (default "ecdsa rsa"), BENCH_TLS_STALLED
# (default 1000).

# A self-signed certificate for localhost: DIR/KIND.pem and DIR/KIND.key.
tls_make_cert() {
    local dir=$1 kind=$2 keyopt
    case $kind in
    rsa) keyopt=(-newkey rsa:2048) ;;
    *) keyopt=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ;;
    esac
    (umask 077 && openssl req -x509 "${keyopt[@]}" -nodes -days 30 -subj /CN=localhost \
        -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        -keyout "$dir/$kind.key" -out "$dir/$kind.pem" 2>/dev/null) || die "openssl req failed"
    # nginx's workers run as an unprivileged user; so do none of ostrel's here
    chmod 640 "$dir/$kind.key"
}

# nginx serving DIR/htdocs over TLS on the port with the certificate KIND.
tls_nginx_conf() {
    local dir=$1 port=$2 kind=$3
    nginx_static_conf "$dir" "$port" on ssl "        ssl_certificate $dir/$kind.pem;
        ssl_certificate_key $dir/$kind.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_tickets on;"
}

tls_ostrel_conf() {
    local dir=$1 port=$2 kind=$3 plain=$4
    ostrel_base_conf "$plain" "$dir/htdocs" 2 16
    cat <<CONF
Listen 127.0.0.1:$port tls
TLSCertificate $dir/$kind.pem $dir/$kind.key
Timeout 60
CONF
    perl_module_conf
    hello_handler_conf
}

# wrk over keep-alive TLS: requests per second at C connections.
tls_wrk_rps() {
    local url=$1 c=$2 out rps t=$THREADS
    [ "$c" -lt "$t" ] && t=$c
    wrk -t"$t" -c"$c" -d2s "$url" >/dev/null
    out=$(wrk -t"$t" -c"$c" -d"$DURATION" "$url")
    echo "$out" >&2
    echo "$out" | grep -q 'Non-2xx' && die "$url gave non-2xx answers under load"
    rps=$(echo "$out" | awk '/^Requests\/sec:/ { print $2 }')
    [ -n "$rps" ] || die "no result from wrk for $url"
    echo "$rps"
}

# Handshakes per second of 8 parallel `openssl s_time` clients, each
# fetching the page on a new connection: MODE -new (full) or -reuse.
tls_handshake_rate() {
    local port=$1 mode=$2 secs i
    secs=${DURATION%s}
    for i in 1 2 3 4 5 6 7 8; do
        openssl s_time -connect "127.0.0.1:$port" "$mode" -time "$secs" -www /bench.html \
            >"$WORK/s_time.$i" 2>&1 &
    done
    wait
    cat "$WORK"/s_time.* | awk '
        / connections in .* real seconds/ { n += $1; t = $4 > t ? $4 : t }
        END { if (t > 0) printf "%.0f\n", n / t; else print 0 }'
    grep -h 'connections in .* real seconds' "$WORK"/s_time.* | head -n 2 >&2
    rm -f "$WORK"/s_time.*
}

# The p99 latency (ms) of wrk's keep-alive requests while STALLED clients
# hold a half-sent handshake each.
tls_stalled_p99() {
    local port=$1 url=$2 stalled=$3 holder out p99
    perl -MIO::Socket::INET -e '
        my ($port, $n, $secs) = @ARGV;
        my @s;
        for (1 .. $n) {
            my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port) or last;
            syswrite($s, "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03");
            push @s, $s;
        }
        print STDERR scalar(@s), " clients stalled mid-handshake\n";
        sleep $secs;' "$port" "$stalled" "$((${DURATION%s} + 6))" &
    holder=$!
    sleep 2
    out=$(wrk -t4 -c8 -d"$DURATION" --latency "$url")
    echo "$out" >&2
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null || true
    p99=$(echo "$out" | awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
        else if (v ~ /ms$/) sub(/ms$/, "", v); else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }
        print v }')
    echo "${p99:-0}"
}

bench_tls() {
    local dir=$WORK/tls kind c
    mkdir -p "$dir/htdocs" "$dir/nginx/logs" "$dir/ostrel/logs" "$dir/ostrel/conf" \
        "$dir/ostrel/lib/perl"
    chmod 755 "$dir"
    cp -R "$REPO/lib/perl/." "$dir/ostrel/lib/perl/"
    cp "$REPO/bench/perl/BenchHello.pm" "$dir/ostrel/lib/perl/"
    {
        echo '<!DOCTYPE html><html><head><title>bench</title></head><body>'
        for i in $(seq 1 14); do echo "<p>line $i of the benchmark page, padding it out.</p>"; done
        echo '</body></html>'
    } | head -c 1024 >"$dir/htdocs/bench.html"
    local stalled=${BENCH_TLS_STALLED:-1000}

    for kind in ${BENCH_TLS_KEYS:-ecdsa rsa}; do
        tls_make_cert "$dir" "$kind"
        # both servers run side by side; each figure is taken from nginx
        # and then from ostrel, so that a change in the machine's load
        # falls on both
        local nport oport plain npid opid
        nport=$(free_port)
        tls_nginx_conf "$dir" "$nport" "$kind" >"$dir/nginx/nginx.conf"
        start_server "$dir/nginx/stderr" "$(nginx_bin)" -p "$dir/nginx" -c "$dir/nginx/nginx.conf"
        npid=$LAST_PID
        oport=$(free_port)
        plain=$(free_port)
        tls_ostrel_conf "$dir" "$oport" "$kind" "$plain" >"$dir/ostrel/conf/ostrel.conf"
        start_server "$dir/ostrel/stderr" "$OSTREL" -f "$dir/ostrel/conf/ostrel.conf" -d "$dir/ostrel"
        opid=$LAST_PID
        wait_port "$nport"
        wait_port "$oport"
        echo "== tls ($kind): nginx on port $nport, ostrel on port $oport" >&2
        local -A of=()
        local server port
        for server in nginx ostrel; do
            port=$nport
            [ "$server" = ostrel ] && port=$oport
            cmp -s <(curl -skf "https://127.0.0.1:$port/bench.html") "$dir/htdocs/bench.html" \
                || die "$server does not serve the page over TLS"
        done
        for c in 8 64 512; do
            of[nginx-c$c]=$(tls_wrk_rps "https://127.0.0.1:$nport/bench.html" "$c")
            of[ostrel-c$c]=$(tls_wrk_rps "https://127.0.0.1:$oport/bench.html" "$c")
        done
        # handshakes: the better of two rounds each, taken in turns
        local mode name rate round
        for mode in -new -reuse; do
            name=full
            [ "$mode" = -reuse ] && name=resumed
            of[nginx-$name]=0
            of[ostrel-$name]=0
            for round in 1 2; do
                rate=$(tls_handshake_rate "$nport" "$mode")
                [ "$rate" -gt "${of[nginx-$name]}" ] && of[nginx-$name]=$rate
                rate=$(tls_handshake_rate "$oport" "$mode")
                [ "$rate" -gt "${of[ostrel-$name]}" ] && of[ostrel-$name]=$rate
            done
        done
        if [ "$kind" = ecdsa ]; then
            of[nginx-p99]=$(tls_stalled_p99 "$nport" "https://127.0.0.1:$nport/bench.html" "$stalled")
            of[ostrel-p99]=$(tls_stalled_p99 "$oport" "https://127.0.0.1:$oport/bench.html" "$stalled")
            [ "$(curl -skf "https://127.0.0.1:$oport/hello")" = "Hello, world" ] \
                || die "the Perl handler does not answer over TLS"
            of[perl-plain]=$(tls_wrk_rps "http://127.0.0.1:$plain/hello" 64)
            of[perl-tls]=$(tls_wrk_rps "https://127.0.0.1:$oport/hello" 64)
        fi
        stop_server "$npid"
        stop_server "$opid"
        for c in 8 64 512; do
            record "tls-$kind-c$c" nginx "${of[nginx-c$c]}" "${of[ostrel-c$c]}"
        done
        record "tls-$kind-full" nginx "${of[nginx-full]}" "${of[ostrel-full]}"
        record "tls-$kind-resume" nginx "${of[nginx-resumed]}" "${of[ostrel-resumed]}"
        if [ "$kind" = ecdsa ]; then
            record "tls-perl-c64" plain "${of[perl-plain]}" "${of[perl-tls]}"
            note "tls: p99 latency with $stalled clients stalled mid-handshake: ostrel ${of[ostrel-p99]} ms, nginx ${of[nginx-p99]} ms (target: ostrel under 100 ms)"
        fi
    done
    note "tls targets: ostrel/nginx >= 1.0 for the static file and for full and resumed handshakes; tls-perl compares ostrel's Perl handler over TLS with it over plain HTTP"
}
