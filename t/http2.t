# HTTP/2: cleartext with prior knowledge and h2 over TLS by ALPN, with
# real clients (curl, nghttp) and a small frame-level client for what they
# cannot do (cancelling one stream, watching the order streams end in).
# Every stream is a request like any other: static files, Perl handlers
# and a PSGI application, bodies, HEAD, errors, the access log.
use strict;
use warnings;
use Test::More;
use IO::Socket::INET;
use IO::Select;
use Time::HiRes qw(time sleep);
use OstrelTest;
use OstrelTLS;

$SIG{PIPE} = 'IGNORE';

for my $tool (qw(curl nghttp)) {
    plan skip_all => "$tool is not installed" if system("command -v $tool >/dev/null 2>&1") != 0;
}

my %files = (
    'htdocs/big.bin' => ('0123456789abcdef' x 131072),    # 2 MB
    'conf/startup.pl' => <<'PERL',
package My::Echo;
use strict;
use warnings;
sub handler {
    my $r = shift;
    my $body = '';
    while (read(STDIN, my $buf, 65536)) { $body .= $buf }
    $r->content_type('text/plain');
    $r->send_http_header;
    return 0 if $r->header_only;
    $r->print('perl:', $r->uri, ':', $r->protocol, ':', length($body), ':',
              ($body =~ tr/a//), "\n");
    $r->print('trailer:', $r->header_in('X-Trailer') // '-', "\n") if $r->uri =~ /trailer/;
    return 0;
}
package My::Big;
sub handler {
    my $r = shift;
    $r->content_type('application/octet-stream');
    $r->send_http_header;
    $r->print(chr(97 + $_ % 26) x 65536) for 0 .. 15;
    return 0;
}
package My::Slow;
sub handler {
    my $r = shift;
    select(undef, undef, undef, 1.5);
    $r->content_type('text/plain');
    $r->send_http_header;
    $r->print("slow\n");
    return 0;
}
1;
PERL
    'conf/app.psgi' => <<'PSGI',
sub {
    my $env = shift;
    my $in = '';
    if (my $fh = $env->{'psgi.input'}) {
        while ($fh->read(my $buf, 65536)) { $in .= $buf }
    }
    return [200, ['Content-Type' => 'text/plain'],
            ["psgi:$env->{PATH_INFO}:$env->{SERVER_PROTOCOL}:$env->{'psgi.url_scheme'}:"
             . length($in) . "\n"]];
};
PSGI
);
$files{"htdocs/s$_.txt"} = "static:$_\n" for 1 .. 20;

my $srv = OstrelTest->new(
    start => 0,
    conf  => OstrelTest::base_conf(threads => 8) . <<'CONF',
Listen 127.0.0.1:{{PORT2}} tls
TLSCertificate conf/localhost.pem conf/localhost.key
LogFormat "%h \"%r\" %>s %b %H" proto
CustomLog logs/proto_log proto
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/startup.pl
<Location /perl>
  SetHandler perl-script
  PerlHandler My::Echo
</Location>
<Location /bigout>
  SetHandler perl-script
  PerlHandler My::Big
</Location>
<Location /slow>
  SetHandler perl-script
  PerlHandler My::Slow
</Location>
<Location /app>
  SetHandler perl-script
  PerlHandler Plack::Handler::Ostrel
  PerlSetVar psgi_app conf/app.psgi
</Location>
<Location /server-status>
  SetHandler server-status
</Location>
<Location /perl/small>
  LimitRequestBody 1000
</Location>
CONF
    files => \%files,
);
OstrelTLS::make_pki($srv->root . '/conf');
$srv->start;
our $port = $srv->port;
my $base = "http://127.0.0.1:$port";

# One request over cleartext HTTP/2 with curl: status, version, body.
sub curl_h2 {
    my (@args) = @_;
    my $out = qx{curl -sS --http2-prior-knowledge -m 20 -w '\\n%{http_code} %{http_version}' @args 2>&1};
    my ($body, $status, $version) = $out =~ /\A(.*)\n(\d+) (\S+)\z/s or return { raw => $out };
    return { body => $body, status => $status, version => $version };
}

subtest 'single requests with curl' => sub {
    my $r = curl_h2("$base/s1.txt");
    is_deeply([ @$r{qw(status version body)} ], [ 200, 2, "static:1\n" ], 'a static file');
    $r = curl_h2("$base/perl/x");
    is_deeply([ @$r{qw(status body)} ], [ 200, "perl:/perl/x:HTTP/2:0:0\n" ],
              'a Perl handler sees the protocol HTTP/2');
    $r = curl_h2("$base/app/y");
    is_deeply([ @$r{qw(status body)} ], [ 200, "psgi:/y:HTTP/2:http:0\n" ],
              'a PSGI application gets SERVER_PROTOCOL HTTP/2');
    $r = curl_h2("$base/nope");
    is($r->{status}, 404, 'a missing file is a 404');
    like($r->{body}, qr/Not Found/, 'with its error page');
    my $head = qx{curl -sS --http2-prior-knowledge -m 20 -I $base/s2.txt 2>&1};
    like($head, qr{^HTTP/2 200}m, 'HEAD');
    like($head, qr{^content-length: 9\r?$}mi, 'with the length of the file');
    unlike($head, qr{^(connection|keep-alive|transfer-encoding):}mi, 'no connection-specific fields');
    $r = curl_h2("$base/perl/h", '-I');
    like($r->{body} // $r->{raw}, qr{^HTTP/2 200}m, 'HEAD to a Perl handler');
    $r = curl_h2('-r', '16-31', "$base/big.bin");
    is_deeply([ @$r{qw(status body)} ], [ 206, '0123456789abcdef' ], 'a byte range');
    $r = curl_h2('-o', '/dev/null', "$base/big.bin");
    is($r->{status}, 200, 'a 2 MB file');
    my $len = qx{curl -sS --http2-prior-knowledge -m 20 $base/big.bin | wc -c};
    is($len + 0, 2097152, 'all of it');
};

subtest 'request bodies' => sub {
    my $file = $srv->root . '/upload.bin';
    open my $fh, '>', $file or die;
    print $fh 'a' x 300000;
    close $fh;
    my $r = curl_h2('--data-binary', "\@$file", "$base/perl/up");
    is_deeply([ @$r{qw(status body)} ], [ 200, "perl:/perl/up:HTTP/2:300000:300000\n" ],
              'a 300 KB body reaches a Perl handler whole');
    $r = curl_h2('--data-binary', "\@$file", "$base/app/up");
    is($r->{body}, "psgi:/up:HTTP/2:http:300000\n", 'and a PSGI application');
    $r = curl_h2('--data-binary', 'aaa', "$base/perl/small");
    is($r->{body}, "perl:/perl/small:HTTP/2:3:3\n", 'a small one');
    $r = curl_h2('--data-binary', "\@$file", "$base/perl/small");
    is($r->{status}, 413, 'LimitRequestBody: 413');
};

subtest 'many concurrent streams on one connection' => sub {
    my @paths = ((map { "/s$_.txt" } 1 .. 20), (map { "/perl/p$_" } 1 .. 10),
                 (map { "/app/a$_" } 1 .. 10));
    my @want = ((map { "static:$_" } 1 .. 20), (map { "perl:/perl/p$_:HTTP/2:0:0" } 1 .. 10),
                (map { "psgi:/a$_:HTTP/2:http:0" } 1 .. 10));
    my $out = qx{nghttp -t 20 @{[ map { "$base$_" } @paths ]} 2>&1};
    is($? >> 8, 0, 'nghttp succeeds');
    is_deeply([ sort split /\n/, $out ], [ sort @want ], 'every stream got its own body');
    my $stat = qx{nghttp -t 20 -s -n @{[ map { "$base/big.bin?$_" } 1 .. 8 ]} 2>&1};
    my @ok = $stat =~ /\s200\s/g;
    is(scalar @ok, 8, 'eight 2 MB responses at once');
    sleep 0.3;
    my $log = do { local (@ARGV, $/) = $srv->root . '/logs/proto_log'; <> };
    like($log, qr{"GET /s7\.txt HTTP/2" 200 9 HTTP/2}, 'the access log notes HTTP/2 (%r, %H)');
};

# ---- a small frame-level client ----

sub frame {
    my ($type, $flags, $id, $payload) = @_;
    $payload //= '';
    my $len = length $payload;
    return pack('C3CCN', ($len >> 16) & 255, ($len >> 8) & 255, $len & 255, $type, $flags,
                $id & 0x7fffffff) . $payload;
}

# HPACK: each field as a literal without indexing, new name (lengths < 127)
sub headers_block {
    my (@nv) = @_;
    my $b = '';
    while (my ($n, $v) = splice @nv, 0, 2) {
        $b .= pack('C', 0) . pack('C', length $n) . $n . pack('C', length $v) . $v;
    }
    return $b;
}

sub h2_connect {
    my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Timeout => 5)
        or die "connect: $!";
    binmode $s;
    syswrite $s, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" . frame(4, 0, 0, '');
    return { s => $s, buf => '' };
}

sub h2_get {
    my ($c, $id, $path) = @_;
    syswrite $c->{s}, frame(1, 0x5, $id,
        headers_block(':method' => 'GET', ':scheme' => 'http', ':path' => $path,
                      ':authority' => "127.0.0.1:$port"));
}

# An HPACK string length (7-bit prefix, no Huffman coding).
sub hpack_len {
    my ($n) = @_;
    return pack('C', $n) if $n < 127;
    my $out = pack('C', 127);
    $n -= 127;
    while ($n >= 128) { $out .= pack('C', ($n & 127) | 128); $n >>= 7 }
    return $out . pack('C', $n);
}

# Reads one frame (undef at the end or after the timeout); answers SETTINGS
# and gives back what DATA takes of the connection's window.
sub h2_frame {
    my ($c, $timeout) = @_;
    my $until = time + ($timeout // 10);
    for (;;) {
        if (length($c->{buf}) >= 9) {
            my ($l1, $l2, $l3, $type, $flags, $id) = unpack('C3CCN', $c->{buf});
            my $len = ($l1 << 16) | ($l2 << 8) | $l3;
            if (length($c->{buf}) >= 9 + $len) {
                my $payload = substr($c->{buf}, 9, $len);
                substr($c->{buf}, 0, 9 + $len) = '';
                $id &= 0x7fffffff;
                syswrite $c->{s}, frame(4, 1, 0, '') if $type == 4 && !($flags & 1);
                syswrite $c->{s}, frame(8, 0, 0, pack('N', $len)) if $type == 0 && $len;
                return { type => $type, flags => $flags, id => $id, payload => $payload };
            }
        }
        my $left = $until - time;
        return undef if $left <= 0;
        return undef unless IO::Select->new($c->{s})->can_read($left);
        my $n = sysread $c->{s}, $c->{buf}, 65536, length $c->{buf};
        $c->{eof} = 1 unless $n;
        return undef unless $n;
    }
}

subtest 'a stream cancelled mid-response leaves the others alone' => sub {
    my $c = h2_connect();
    h2_get($c, 1, '/big.bin');
    my ($data1, $after) = (0, 0);
    while (my $f = h2_frame($c)) {
        next unless $f->{type} == 0 && $f->{id} == 1;
        $data1 += length $f->{payload};
        last if $data1 >= 16384;
    }
    ok($data1 > 0, 'the large response began');
    syswrite $c->{s}, frame(3, 0, 1, pack('N', 8));    # RST_STREAM CANCEL
    h2_get($c, 3, '/s5.txt');
    h2_get($c, 5, '/perl/after');
    my (%body, %ended, $goaway);
    while (keys %ended < 2 and my $f = h2_frame($c)) {
        $goaway = 1 if $f->{type} == 7;
        $after += length $f->{payload} if $f->{type} == 0 && $f->{id} == 1;
        next unless $f->{id} == 3 || $f->{id} == 5;
        $body{ $f->{id} } .= $f->{payload} if $f->{type} == 0;
        $ended{ $f->{id} } = 1 if $f->{flags} & 1 && ($f->{type} == 0 || $f->{type} == 1);
    }
    is($body{3}, "static:5\n", 'a static file after the cancel');
    is($body{5}, "perl:/perl/after:HTTP/2:0:0\n", 'and a Perl handler');
    ok(!$goaway, 'the connection went on');
    cmp_ok($data1 + $after, '<', 2097152, 'the cancelled response stopped');
};

subtest 'a client that does not read holds no thread' => sub {
    my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Timeout => 5)
        or die "connect: $!";
    my $c = { s => $s, buf => '' };
    # its streams' windows start closed
    syswrite $s, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" . frame(4, 0, 0, pack('nN', 4, 0));
    h2_get($c, 1, '/bigout');
    my $log = $srv->root . '/logs/proto_log';
    my $t0 = time;
    my $logged;
    while (time - $t0 < 10) {
        my $f = h2_frame($c, 0.2);
        $logged = do { local (@ARGV, $/) = $log; <> } =~ m{"GET /bigout HTTP/2" 200 1048576} and last;
    }
    ok($logged, 'the Perl handler wrote its 1 MB and ended before the client read any of it');
    my $r = curl_h2("$base/perl/meanwhile");
    is($r->{body}, "perl:/perl/meanwhile:HTTP/2:0:0\n", 'the next Perl request is served');
    syswrite $s, frame(8, 0, 1, pack('N', 1 << 24)) . frame(8, 0, 0, pack('N', 1 << 24));
    my ($body, $ended) = ('', 0);
    while (!$ended and my $f = h2_frame($c, 10)) {
        next unless $f->{id} == 1;
        $body .= $f->{payload} if $f->{type} == 0;
        $ended = 1 if $f->{flags} & 1 && $f->{type} == 0;
    }
    is(length $body, 1048576, 'then the whole body came');
    is($body, join('', map { chr(97 + $_ % 26) x 65536 } 0 .. 15), 'in order');
};

subtest 'a slow stream does not hold up the others' => sub {
    my $c = h2_connect();
    h2_get($c, 1, '/slow');
    h2_get($c, 3, '/s9.txt');
    sleep 0.3;
    my $auto = $srv->get('/server-status?auto')->{content} // '';
    like($auto, qr/^H2Connections: [1-9]\d*$/m, 'server-status counts the HTTP/2 connection');
    like($auto, qr/^H2Streams: [1-9]\d*$/m, 'and its stream running');
    my @order;
    while (@order < 2 and my $f = h2_frame($c, 10)) {
        push @order, $f->{id} if $f->{flags} & 1 && ($f->{type} == 0 || $f->{type} == 1);
    }
    is_deeply(\@order, [ 3, 1 ], 'the static file ends first, the slow handler after');
};

subtest 'h2 over TLS by ALPN' => sub {
    my $tls = $srv->port2;
    my $out = qx{curl -sS -k --http2 -m 20 -w '\\n%{http_code} %{http_version}' https://localhost:$tls/app/t --resolve localhost:$tls:127.0.0.1 2>&1};
    is($out, "psgi:/t:HTTP/2:https:0\n\n200 2", 'a PSGI application over h2: scheme https');
    $out = qx{curl -sS -k --http2 -m 20 https://localhost:$tls/s3.txt --resolve localhost:$tls:127.0.0.1 2>&1};
    is($out, "static:3\n", 'a static file');
    $out = qx{curl -sS -k --http1.1 -m 20 -w ' %{http_version}' https://localhost:$tls/s3.txt --resolve localhost:$tls:127.0.0.1 2>&1};
    is($out, "static:3\n 1.1", 'HTTP/1.1 still on the same port');
    $out = qx{nghttp -t 20 https://localhost:$tls/s1.txt https://localhost:$tls/perl/z 2>/dev/null};
    is_deeply([ sort split /\n/, $out ], [ 'perl:/perl/z:HTTP/2:0:0', 'static:1' ],
              'two streams with nghttp');
};

# The body of stream ID and whether it ended, reading until it does.
sub h2_body {
    my ($c, $id) = @_;
    my ($body, $status, $ended) = ('', undef, 0);
    while (!$ended and my $f = h2_frame($c, 10)) {
        next unless $f->{id} == $id;
        $body .= $f->{payload} if $f->{type} == 0;
        $status = 'reset' if $f->{type} == 3;
        $ended = 1 if $f->{flags} & 1 || $f->{type} == 3;
    }
    return ($body, $status);
}

subtest 'request trailers are dropped, as over HTTP/1.1' => sub {
    my $c = h2_connect();
    syswrite $c->{s}, frame(1, 0x4, 1,
        headers_block(':method' => 'POST', ':scheme' => 'http', ':path' => '/perl/trailer',
                      ':authority' => 'x'))
        . frame(0, 0, 1, 'aaa')
        . frame(1, 0x5, 1, headers_block('x-trailer' => 'late'));
    my ($body, $status) = h2_body($c, 1);
    is($body, "perl:/perl/trailer:HTTP/2:3:3\ntrailer:-\n",
       'the body arrives whole; the trailer field is not among the headers');
    # trailers whose fields go over H2MaxHeaderListSize, with the request's
    my @pieces = unpack('(a16000)*', join '', map { headers_block("x-t$_" => 'v' x 100) } 1 .. 600);
    syswrite $c->{s}, frame(1, 0x4, 3,
        headers_block(':method' => 'POST', ':scheme' => 'http', ':path' => '/perl/trailer',
                      ':authority' => 'x'))
        . frame(0, 0, 3, 'aaa')
        . frame(1, 0x1, 3, shift @pieces)
        . join '', map { frame(9, @pieces == $_ ? 0x4 : 0, 3, $pieces[$_ - 1]) } 1 .. @pieces;
    (undef, $status) = h2_body($c, 3);
    is($status, 'reset', 'too large trailers: the stream is reset');
    h2_get($c, 5, '/s3.txt');
    ($body) = h2_body($c, 5);
    is($body, "static:3\n", 'the connection goes on');
};

subtest 'pings that are never read end the connection' => sub {
    my $c = h2_connect();
    # a flood of PINGs whose ACKs the client never takes
    syswrite $c->{s}, frame(6, 0, 0, 'flooding') x 20000;
    my $r = curl_h2("$base/s5.txt");
    is($r->{body}, "static:5\n", 'another connection is served meanwhile');
    my ($goaway, $acks, $closed) = (undef, 0, 0);
    for (;;) {
        my $f = h2_frame($c, 5);
        if (!$f) { $closed = $c->{eof}; last }
        $acks++ if $f->{type} == 6;
        $goaway = unpack('x4N', $f->{payload}) if $f->{type} == 7;
    }
    ok($closed, 'the connection is closed')
        and cmp_ok($acks, '<', 20000, "before every PING is answered ($acks ACKs)");
    note("GOAWAY error code $goaway") if defined $goaway;
    sleep 0.3;
    my $log = do { local (@ARGV, $/) = $srv->root . '/logs/error_log'; <> };
    like($log, qr/HTTP\/2 client 127\.0\.0\.1: .*[Ff]lood/, 'and it is logged');
    # a well-behaved client may ping, reading the answers
    $c = h2_connect();
    my $pongs = 0;
    for my $i (1 .. 50) {
        syswrite $c->{s}, frame(6, 0, 0, pack('NN', 0, $i));
        while (my $f = h2_frame($c, 5)) {
            if ($f->{type} == 6 && $f->{flags} & 1) { $pongs++; last }
        }
    }
    is($pongs, 50, 'pings read as they come are answered');
    h2_get($c, 1, '/s6.txt');
    my ($body) = h2_body($c, 1);
    is($body, "static:6\n", 'and that connection is served');
};

subtest 'attacks end in RST_STREAM or GOAWAY, others go on' => sub {
    # an HPACK bomb: one 4000-byte field put in the dynamic table, then named
    # by its index, a byte each, 30 times: over H2MaxHeaderListSize decoded
    my $c = h2_connect();
    my $block = headers_block(':method' => 'GET', ':scheme' => 'http', ':path' => '/s1.txt',
                              ':authority' => 'x')
        . pack('C', 0x40) . pack('C', 4) . 'x-bb' . hpack_len(4000) . ('v' x 4000)
        . (pack('C', 0x80 | 62) x 30);
    syswrite $c->{s}, frame(1, 0x5, 1, $block);
    h2_get($c, 3, '/s2.txt');
    my (%rst, %body, $done);
    while (!$done and my $f = h2_frame($c, 10)) {
        $rst{ $f->{id} } = unpack('N', $f->{payload}) if $f->{type} == 3;
        $body{ $f->{id} } .= $f->{payload} if $f->{type} == 0;
        $done = 1 if $f->{id} == 3 && $f->{flags} & 1;
    }
    is($rst{1}, 11, 'headers over the limit: RST_STREAM ENHANCE_YOUR_CALM');
    is($body{3}, "static:2\n", 'the next stream is served');

    # a field value with a line end cannot smuggle a field into the request
    $c = h2_connect();
    syswrite $c->{s}, frame(1, 0x5, 1,
        headers_block(':method' => 'GET', ':scheme' => 'http', ':path' => '/perl/inj',
                      ':authority' => 'x', 'x-a' => "1\r\nx-b: 2"));
    my $got;
    while (my $f = h2_frame($c, 5)) {
        next unless $f->{id} == 1;
        $got = $f->{type};
        last;
    }
    is($got, 3, 'a CR LF in a field value: the stream is reset, the request never runs');

    # rapid reset: streams opened and cancelled at once
    $c = h2_connect();
    my $burst = '';
    for (my $id = 1; $id < 2 * 3000; $id += 2) {
        $burst .= frame(1, 0x5, $id, headers_block(':method' => 'GET', ':scheme' => 'http',
                                                   ':path' => '/s1.txt', ':authority' => 'x'))
                . frame(3, 0, $id, pack('N', 8));
    }
    syswrite $c->{s}, $burst;
    my $goaway;
    while (my $f = h2_frame($c, 5)) {
        if ($f->{type} == 7) { $goaway = unpack('x4N', $f->{payload}); last }
    }
    ok($goaway, "rapid reset: GOAWAY (error code @{[ $goaway // 'none' ]})");
    my $r = curl_h2("$base/s6.txt");
    is($r->{body}, "static:6\n", 'another connection is served meanwhile');

    # a SETTINGS frame of too many entries
    $c = h2_connect();
    syswrite $c->{s}, frame(4, 0, 0, pack('nN', 3, 100) x 40);
    undef $goaway;
    while (my $f = h2_frame($c, 5)) {
        if ($f->{type} == 7) { $goaway = unpack('x4N', $f->{payload}); last }
    }
    ok($goaway, "too many settings: GOAWAY (error code @{[ $goaway // 'none' ]})");
    sleep 0.3;
    my $log = do { local (@ARGV, $/) = $srv->root . '/logs/error_log'; <> };
    like($log, qr/HTTP\/2 client 127\.0\.0\.1: header list over \d+ bytes/, 'each is logged');
    my @goaways = $log =~ /HTTP\/2 client 127\.0\.0\.1: GOAWAY sent, error code \d+/g;
    cmp_ok(scalar @goaways, '>=', 2, 'and so is each GOAWAY');
};

subtest 'a graceful restart: GOAWAY, the open stream finishes' => sub {
    my $c = h2_connect();
    h2_get($c, 1, '/slow');
    sleep 0.4;
    $srv->signal('HUP');
    my ($goaway, $body, $ended, $closed) = (undef, '', 0, 0);
    my $t0 = time;
    for (;;) {
        my $f = h2_frame($c, 8);
        if (!$f) { $closed = 1; last }
        $goaway = 1 if $f->{type} == 7;
        $body .= $f->{payload} if $f->{type} == 0 && $f->{id} == 1;
        $ended = 1 if $f->{id} == 1 && $f->{flags} & 1;
    }
    ok($goaway, 'GOAWAY');
    is($body, "slow\n", 'the slow stream got its whole answer');
    ok($ended && $closed, 'then the connection closed');
    cmp_ok(time - $t0, '<', 8, 'soon after');
    sleep 0.5;
    my $r = curl_h2("$base/s7.txt");
    is($r->{body}, "static:7\n", 'the new worker serves HTTP/2');
};

subtest 'stalled connections end at their timeouts' => sub {
    my $short = OstrelTest->new(
        conf  => OstrelTest::base_conf(timeout => 2) . "KeepAliveTimeout 1\n",
        files => { 'htdocs/f.txt' => "f\n" });
    local $port = $short->port;
    my $ends_within = sub {
        my ($c, $secs, $ping) = @_;
        my $t0 = time;
        while (time - $t0 < $secs + 3) {
            syswrite $c->{s}, frame(6, 0, 0, 'pingpong') if $ping;
            my $f = h2_frame($c, 0.5);
            return time - $t0 if $c->{eof};
        }
        return undef;
    };
    # a request whose body never ends, kept busy with pings
    my $c = h2_connect();
    syswrite $c->{s}, frame(1, 0x4, 1, headers_block(':method' => 'POST', ':scheme' => 'http',
                                                     ':path' => '/f.txt', ':authority' => 'x'));
    my $took = $ends_within->($c, 2, 1);
    ok(defined $took, 'a stream that never ends its body: closed at Timeout despite pings')
        and cmp_ok($took, '>=', 1.5, 'not before');
    # an idle connection
    $c = h2_connect();
    $took = $ends_within->($c, 1, 0);
    ok(defined $took, 'an idle connection: closed at KeepAliveTimeout');
    is($short->stop, 0, 'stops cleanly');
};

subtest 'Protocols turns HTTP/2 off' => sub {
    my $off = OstrelTest->new(
        start => 0,
        conf  => OstrelTest::base_conf() . "Listen 127.0.0.1:{{PORT2}} tls\n"
            . "TLSCertificate conf/localhost.pem conf/localhost.key\nProtocols http/1.1\n",
        files => { 'htdocs/f.txt' => "f\n" });
    OstrelTLS::make_pki($off->root . '/conf');
    $off->start;
    my ($p, $t) = ($off->port, $off->port2);
    my $out = qx{curl -sS --http2-prior-knowledge -m 5 http://127.0.0.1:$p/f.txt 2>&1};
    unlike($out, qr/^f$/m, 'no cleartext HTTP/2');
    $out = qx{curl -sS -k --http2 -m 5 -w ' %{http_version}' https://localhost:$t/f.txt --resolve localhost:$t:127.0.0.1 2>&1};
    is($out, "f\n 1.1", 'ALPN gives http/1.1');
    $out = qx{curl -sS --http2 -m 5 -w ' %{http_version}' http://127.0.0.1:$p/f.txt 2>&1};
    is($out, "f\n 1.1", 'no Upgrade: h2c');
    is($off->stop, 0, 'stops cleanly');
    my $bad = OstrelTest->new(start => 0, conf => OstrelTest::base_conf() . "Protocols h3\n");
    my ($rc, $msg) = $bad->run_command($bad->command('-t'));
    like($msg, qr/Protocols: unknown protocol h3/, 'an unknown protocol is a configuration error');
};

# One HTTP/1.1 request on a new connection; the status line of the answer.
sub h1_status_line {
    my ($head) = @_;
    my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Timeout => 5)
        or die "connect: $!";
    syswrite $s, $head;
    my $line = <$s>;
    return $line // '';
}

subtest 'Upgrade: h2c from HTTP/1.1' => sub {
    my $out = qx{curl -sS --http2 -m 20 -w ' %{http_version}' $base/s8.txt 2>&1};
    is($out, "static:8\n 2", 'a static file: 101, then the answer on stream 1 over HTTP/2');
    $out = qx{curl -sS --http2 -m 20 -w ' %{http_version}\\n' $base/perl/u1 $base/app/u2 2>&1};
    is($out, "perl:/perl/u1:HTTP/2:0:0\n 2\npsgi:/u2:HTTP/2:http:0\n 2\n",
       'a Perl handler sees HTTP/2; the next request goes on the same connection');
    $out = qx{curl -sS --http2 -m 20 -I $base/s2.txt 2>&1};
    like($out, qr{^HTTP/2 200.*^content-length: 9\r?$}msi, 'HEAD');
    $out = qx{curl -sS --http2 -m 20 --data-binary aaa -w ' %{http_version}' $base/perl/b 2>&1};
    is($out, "perl:/perl/b:HTTP/1.1:3:3\n 1.1", 'a request with a body is served over HTTP/1.1');
    my $up = "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n";
    like(h1_status_line("GET /s1.txt HTTP/1.1\r\nHost: x\r\n${up}HTTP2-Settings: !bad!\r\n\r\n"),
         qr{^HTTP/1\.1 200}, 'an invalid HTTP2-Settings: no upgrade');
    like(h1_status_line("GET /s1.txt HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n"),
         qr{^HTTP/1\.1 200}, 'HTTP2-Settings not named in Connection: no upgrade');
    like(h1_status_line("GET /s1.txt HTTP/1.0\r\nHost: x\r\n${up}HTTP2-Settings: \r\n\r\n"),
         qr{^HTTP/1\.1 200}, 'an HTTP/1.0 request: no upgrade');
    like(h1_status_line("GET /s1.txt HTTP/1.1\r\n${up}HTTP2-Settings: \r\n\r\n"),
         qr{^HTTP/1\.1 400}, 'no Host: HTTP/1.1 answers 400');
    sleep 0.3;
    my $log = do { local (@ARGV, $/) = $srv->root . '/logs/proto_log'; <> };
    like($log, qr{"GET /s8\.txt HTTP/2" 200 9 HTTP/2}, 'the access log notes HTTP/2');
};

# A TempDirectory that fills up under a client that does not read: the
# response is cut, and the client is told so by RST_STREAM (END_STREAM
# would pass the cut body off as whole), with an error line naming the
# directory and the cause.
subtest 'a spill file that cannot be written ends its stream in RST_STREAM' => sub {
    plan skip_all => 'mounting a small file system needs root' if $> != 0;
    require File::Temp;
    my $mnt = File::Temp::tempdir('ostrel-h2full-XXXXXX', TMPDIR => 1, CLEANUP => 0);
    system('mount', '-t', 'tmpfs', '-o', 'size=256k,mode=0700', 'tmpfs', $mnt) == 0
        or plan skip_all => "cannot mount a tmpfs on $mnt";
    my $full = OstrelTest->new(
        conf => OstrelTest::base_conf(threads => 2) . <<"CONF",
TempDirectory $mnt
ResponseMemoryLimit 64K
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/startup.pl
<Location /bigout>
  SetHandler perl-script
  PerlHandler My::Big
</Location>
CONF
        files => { 'conf/startup.pl' => $files{'conf/startup.pl'} },
    );
    local $port = $full->port;
    my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Timeout => 5)
        or die "connect: $!";
    my $c = { s => $s, buf => '' };
    syswrite $s, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" . frame(4, 0, 0, pack('nN', 4, 0));
    h2_get($c, 1, '/bigout');
    # the handler ends (its write failed) before the client reads
    my $t0 = time;
    while (time - $t0 < 10) {
        h2_frame($c, 0.2);
        last if $full->access_log =~ m{"GET /bigout HTTP/2" 200};
    }
    syswrite $s, frame(8, 0, 1, pack('N', 1 << 24)) . frame(8, 0, 0, pack('N', 1 << 24));
    my ($body, $end_stream, $rst) = ('', 0, 0);
    while (my $f = h2_frame($c, 10)) {
        next unless $f->{id} == 1;
        $body .= $f->{payload} if $f->{type} == 0;
        $end_stream = 1, last if $f->{flags} & 1 && $f->{type} == 0;
        $rst = 1, last if $f->{type} == 3;
    }
    cmp_ok(length $body, '<', 1048576, 'the response was cut');
    ok($rst && !$end_stream, 'and the stream ended in RST_STREAM, not END_STREAM');
    is($body, substr(join('', map { chr(97 + $_ % 26) x 65536 } 0 .. 15), 0, length $body),
       'what came is the start of the response');
    ok($full->wait_for_log(qr{\[error\] HTTP/2 client 127\.0\.0\.1: response cut: could not write }
                           . qr{it to TempDirectory \Q$mnt\E \(No space left on device\); stream 1 reset}),
       'the error log names the directory and the cause');
    is($full->stop, 0, 'stops cleanly');
    system('umount', '-l', $mnt);
    rmdir $mnt;
};

subtest 'plain HTTP/1.1 on the same port' => sub {
    my $res = $srv->get('/s4.txt');
    is($res->{content}, "static:4\n", 'a static file');
};

diag(do { local (@ARGV, $/) = $srv->root . '/logs/error_log'; <> }) if $ENV{H2_DEBUG};
is($srv->stop, 0, 'stops cleanly');
done_testing;
