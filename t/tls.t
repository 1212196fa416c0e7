# HTTPS: a TLS listener beside a plain one, with certificates made here.
# Files (whole, a range, a large one to a slow reader), keep-alive and
# pipelining, 100-continue, the CGI variables and self-referencing URLs;
# virtual hosts chosen by SNI and 421 for a Host served with another
# certificate; a required client certificate; old protocols and weak
# ciphers refused; ALPN; slow and stalled handshakes cut at Timeout
# without holding a thread.
use strict;
use warnings;
use Test::More;
use Digest::MD5 qw(md5_hex);
use IO::Socket::INET;
use Time::HiRes qw(time sleep);
use OstrelTest;
use OstrelTLS;

$SIG{PIPE} = "IGNORE";

my $big = join '', map { pack('N', $_) x 8 } 1 .. 200_000;    # 6.4 MB
my $srv = OstrelTest->new(
    start => 0,
    conf  => OstrelTest::base_conf(threads => 2, timeout => 3) . <<'CONF',
Listen 127.0.0.1:{{PORT2}} tls
TLSCertificate conf/localhost.pem conf/localhost.key
ResponseMemoryLimit 4K
LimitRequestBody 0
<Location /echo>
  SetHandler test-echo
</Location>
<Location /env>
  SetHandler test-env
</Location>
<Location /info>
  SetHandler test-info
</Location>
<Location /slow>
  SetHandler test-slow
</Location>
<Location /server-status>
  SetHandler server-status
</Location>
<VirtualHost 127.0.0.1:{{PORT2}}>
  ServerName a.test
  DocumentRoot {{ROOT}}/a
  TLSCertificate conf/a.test.pem conf/a.test.key
</VirtualHost>
<VirtualHost 127.0.0.1:{{PORT2}}>
  ServerName b.test
  DocumentRoot {{ROOT}}/b
  TLSCertificate conf/b.test.pem conf/b.test.key
</VirtualHost>
<VirtualHost 127.0.0.1:{{PORT2}}>
  ServerName shared.test
  ServerAlias localhost
</VirtualHost>
<VirtualHost 127.0.0.1:{{PORT2}}>
  ServerName secure.test
  DocumentRoot {{ROOT}}/a
  TLSCertificate conf/a.test.pem conf/a.test.key
  TLSVerifyClient require
  TLSClientCA conf/client-ca.pem
  <Location /env>
    SetHandler test-env
  </Location>
</VirtualHost>
<VirtualHost 127.0.0.1:{{PORT2}}>
  ServerName optional.test
  TLSCertificate conf/b.test.pem conf/b.test.key
  TLSVerifyClient optional
  TLSClientCA conf/client-ca.pem
  <Location /env>
    SetHandler test-env
  </Location>
</VirtualHost>
CONF
    files => {
        'htdocs/index.html'     => "main over tls\n",
        'htdocs/digits.txt'     => "0123456789",
        'htdocs/big.bin'        => $big,
        'htdocs/dir/index.html' => "a directory\n",
        'a/index.html'          => "site a\n",
        'b/index.html'          => "site b\n",
    },
);
my $pki = OstrelTLS::make_pki($srv->root . '/conf');
$srv->start;
my $tls = $srv->port2;
my %ca = (ca => $pki->{ca});

subtest 'files over TLS' => sub {
    my $res = OstrelTLS::get($tls, '/index.html', %ca, sni => 'shared.test');
    is($res->{status}, 200, 'a file') or diag $OstrelTLS::error;
    is($res->{body}, "main over tls\n", 'its body');
    is($res->{peer_cn}, 'localhost', "the server's certificate");
    like($res->{version}, qr/^TLSv1[._][23]$/, 'TLS 1.2 or 1.3');

    my $s = OstrelTLS::client($tls, %ca, sni => 'shared.test');
    $res = OstrelTLS::request($s, "GET /digits.txt HTTP/1.1\r\nHost: shared.test\r\nRange: bytes=2-5\r\n\r\n");
    is($res->{status}, 206, 'a range');
    is($res->{body}, '2345', "the range's bytes");

    # keep-alive, then three pipelined requests in one write
    $res = OstrelTLS::request($s, "GET /index.html HTTP/1.1\r\nHost: shared.test\r\n\r\n");
    is($res->{body}, "main over tls\n", 'kept alive');
    print {$s} join '', map { "GET /digits.txt HTTP/1.1\r\nHost: shared.test\r\n\r\n" } 1 .. 3;
    my @bodies = map { (OstrelTLS::read_response($s) // {})->{body} // 'none' } 1 .. 3;
    is_deeply(\@bodies, [ ('0123456789') x 3 ], 'pipelined requests');

    # the body of a client that waits for 100 Continue
    print {$s} "POST /echo HTTP/1.1\r\nHost: shared.test\r\nContent-Length: 5\r\n"
        . "Expect: 100-continue\r\n\r\n";
    $res = OstrelTLS::read_response($s);
    is($res->{status}, 100, '100 Continue');
    print {$s} "hello";
    $res = OstrelTLS::read_response($s);
    is($res->{body}, "length: 5\nhello", 'the body after it');
    close $s;
};

subtest 'a large file to a slow reader' => sub {
    # the socket fills: the rest is queued and sent by the event loop,
    # and a pipelined request behind it comes after it intact
    my $s = OstrelTLS::client($tls, sni => 'shared.test');
    print {$s} "GET /big.bin HTTP/1.1\r\nHost: shared.test\r\n\r\n"
        . "GET /echo HTTP/1.1\r\nHost: shared.test\r\nConnection: close\r\n\r\n";
    sleep 1.5;
    my $res = OstrelTLS::read_response($s, timeout => 20);
    is(length($res->{body} // ''), length $big, 'all of it');
    is(md5_hex($res->{body} // ''), md5_hex($big), 'the same bytes');
    $res = OstrelTLS::read_response($s);
    is($res->{body}, "length: 0\n", 'the next response after it');
    is(sysread($s, my $buf, 10), 0, 'then the connection ends');
    ok(Net::SSLeay::get_shutdown($s->_get_ssl_object) & Net::SSLeay::RECEIVED_SHUTDOWN(),
       'with a close_notify');
};

subtest "a module's output to a slow reader" => sub {
    # a body the loop gathers, echoed back: memory output past
    # ResponseMemoryLimit (4K) goes to a spill file, sent from there
    my $body = join '', map { sprintf "%07d\n", $_ } 1 .. 300_000;    # 2.4 MB
    my $s = OstrelTLS::client($tls, sni => 'shared.test');
    print {$s} "POST /echo HTTP/1.1\r\nHost: shared.test\r\nContent-Length: "
        . length($body) . "\r\n\r\n";
    for (my $at = 0; $at < length $body; $at += 100_000) {
        print {$s} substr($body, $at, 100_000);
        sleep 0.01;
    }
    sleep 1.5;
    my $res = OstrelTLS::read_response($s, timeout => 20);
    my $want = "length: " . length($body) . "\n$body";
    is(length($res->{body} // ''), length $want, 'all of it');
    ok(($res->{body} // '') eq $want, 'the same bytes');
    close $s;
};

subtest 'what handlers see' => sub {
    my $res = OstrelTLS::get($tls, '/env', sni => 'shared.test');
    my %env = ($res->{body} // '') =~ /^(\w+)=(.*)$/mg;
    is($env{HTTPS}, 'on', 'HTTPS');
    like($env{SSL_PROTOCOL}, qr/^TLSv1\.[23]$/, 'SSL_PROTOCOL');
    ok($env{SSL_CIPHER}, "SSL_CIPHER ($env{SSL_CIPHER})");
    is($env{SSL_TLS_SNI}, 'shared.test', 'SSL_TLS_SNI');
    is($env{SERVER_PORT}, $tls, 'SERVER_PORT is the TLS port');
    ok(!exists $env{SSL_CLIENT_VERIFY}, 'no client facts where none were asked for');

    $res = OstrelTLS::get($tls, '/info', sni => 'shared.test');
    like($res->{body}, qr{^url: https://shared\.test:$tls/info$}m, 'a self-referencing URL');
    $res = OstrelTLS::get($tls, '/dir', sni => 'shared.test');
    is($res->{status}, 301, 'a directory without its slash');
    is($res->{headers}{location}, "https://shared.test:$tls/dir/", 'redirected over https');

    my $plain = $srv->get('/env');
    unlike($plain->{content}, qr/^HTTPS=/m, 'no HTTPS on the plain port');
    like($srv->get('/info')->{content}, qr{^url: http://localhost:${\ $srv->port}/info$}m,
         'plain URLs stay http');
};

subtest 'virtual hosts by SNI' => sub {
    for my $case ([ 'a.test', "site a\n" ], [ 'b.test', "site b\n" ]) {
        my ($name, $body) = @$case;
        my $res = OstrelTLS::get($tls, '/', %ca, sni => $name);
        is($res->{peer_cn}, $name, "$name: its certificate (verified)") or diag $OstrelTLS::error;
        is($res->{body}, $body, "$name: its site");
    }
    my $res = OstrelTLS::get($tls, '/', sni => '', host => 'a.test');
    is($res->{peer_cn}, 'a.test', "no SNI: the default host's certificate");
    is($res->{body}, "site a\n", 'and its site');
    $res = OstrelTLS::get($tls, '/', sni => 'unknown.test', host => 'unknown.test');
    is($res->{peer_cn}, 'a.test', 'an unknown name: the default host');

    $res = OstrelTLS::get($tls, '/', sni => 'a.test', host => 'b.test');
    is($res->{status}, 421, 'Host served with another certificate: 421');
    $res = OstrelTLS::get($tls, '/', sni => 'a.test', host => 'secure.test');
    is($res->{status}, 421, 'nor a host that asks for client certificates');
    $res = OstrelTLS::get($tls, '/', sni => 'shared.test', host => 'localhost');
    is($res->{status}, 200, 'another name of the same certificate is served');
    like($srv->error_log, qr/Host b\.test is served with another certificate/, 'the 421 is logged');
};

subtest 'a required client certificate' => sub {
    my $res = OstrelTLS::get($tls, '/env', sni => 'secure.test', cert => $pki->{client});
    is($res->{status}, 200, 'accepted with a certificate from the client CA')
        or diag $OstrelTLS::error;
    my %env = ($res->{body} // '') =~ /^(\w+)=(.*)$/mg;
    is($env{SSL_CLIENT_VERIFY}, 'SUCCESS', 'SSL_CLIENT_VERIFY');
    is($env{SSL_CLIENT_S_DN}, 'CN=alice,O=Ostrel Test', 'SSL_CLIENT_S_DN');
    is($env{SSL_CLIENT_I_DN}, 'CN=Test Client CA,O=Ostrel Test', 'SSL_CLIENT_I_DN');
    is($env{SSL_CLIENT_M_SERIAL}, '1234', 'SSL_CLIENT_M_SERIAL');
    my %verify;
    for my $cert (undef, $pki->{client}) {
        my $r = OstrelTLS::get($tls, '/env', sni => 'optional.test', ($cert ? (cert => $cert) : ()));
        my %e = (($r // {})->{body} // '') =~ /^(\w+)=(.*)$/mg;
        $verify{ $cert ? 'with' : 'without' } = $e{SSL_CLIENT_VERIFY} // 'none';
    }
    is_deeply(\%verify, { without => 'NONE', with => 'SUCCESS' },
              'an optional client certificate: served either way, saying which');
    for my $case ([ 'no certificate', undef ], [ 'one nobody signed', $pki->{stranger} ]) {
        my $r = OstrelTLS::get($tls, '/env', sni => 'secure.test',
                               ($case->[1] ? (cert => $case->[1]) : ()));
        ok(!$r || !$r->{status}, "refused: $case->[0]");
    }
};

subtest 'protocols and ciphers' => sub {
    for my $case (
        [ 'TLS 1.0',            0, '-tls1 -cipher DEFAULT@SECLEVEL=0' ],
        [ 'TLS 1.1',            0, '-tls1_1 -cipher DEFAULT@SECLEVEL=0' ],
        [ 'TLS 1.2',            1, '-tls1_2' ],
        [ 'TLS 1.3',            1, '-tls1_3' ],
        [ 'RSA key exchange',   0, '-tls1_2 -cipher AES128-GCM-SHA256' ],
        [ 'CBC with SHA-1',     0, '-tls1_2 -cipher ECDHE-RSA-AES128-SHA' ],
        [ '3DES',               0, '-tls1_2 -cipher DES-CBC3-SHA@SECLEVEL=0' ],
        [ 'anonymous',          0, '-tls1_2 -cipher aNULL@SECLEVEL=0' ],
        [ 'ECDHE with AES-GCM', 1, '-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384' ],
    ) {
        my ($name, $want, $args) = @$case;
        my ($ok, $out) = OstrelTLS::s_client($tls, '-servername shared.test', $args);
        is($ok, $want, "$name " . ($want ? 'accepted' : 'refused')) or diag $out;
    }
    my ($ok, $out) = OstrelTLS::s_client($tls, '-servername shared.test -alpn h2,http/1.1');
    like($out, qr{ALPN protocol: h2}, 'ALPN answers h2 first');
    ($ok, $out) = OstrelTLS::s_client($tls, '-servername shared.test -alpn spdy/3,http/1.1');
    like($out, qr{ALPN protocol: http/1\.1}, 'or http/1.1');
    ($ok, $out) = OstrelTLS::s_client($tls, '-servername shared.test -alpn spdy/3');
    is($ok, 0, 'no protocol in common: refused');
};

subtest 'plain HTTP on the TLS port' => sub {
    my $s = $srv->connect($tls);
    OstrelTest::send_all($s, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    my ($raw) = OstrelTest::read_until_close($s, 5);
    like($raw, qr{^HTTP/1\.1 400 }, 'answered 400 in plain HTTP');
    like($raw, qr/This port speaks HTTPS/, 'saying why');
};

subtest 'slow and stalled handshakes' => sub {
    # More stalled handshakes than threads: none holds one.
    my @stalled = map { IO::Socket::INET->new("127.0.0.1:$tls") or die "connect: $!" } 1 .. 6;
    syswrite($_, "\x16\x03\x01\x02\x00\x01") for @stalled;
    my $slow = IO::Socket::INET->new("127.0.0.1:$tls") or die "connect: $!";
    my $t0 = time;
    my $started = time;
    my $res = OstrelTLS::get($tls, '/index.html', sni => 'shared.test');
    is($res->{status}, 200, 'another client is served meanwhile');
    cmp_ok(time - $started, '<', 1.5, 'at once');
    # one byte a second of a ClientHello: cut off at Timeout (3 s), not
    # kept alive by its trickle
    my $cut;
    for my $byte (split //, "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03") {
        last unless defined syswrite($slow, $byte);
        my $rin = '';
        vec($rin, fileno($slow), 1) = 1;
        if (select(my $rout = $rin, undef, undef, 1) > 0) {
            my $n = sysread($slow, my $buf, 100);
            if (!$n) { $cut = time - $t0; last }
        }
    }
    ok(defined $cut, 'the trickling handshake is cut off');
    cmp_ok($cut // 99, '<', 6, 'within about Timeout') if defined $cut;
    cmp_ok($cut // 0, '>=', 2, 'but not before');
    my $rin = '';
    vec($rin, fileno($stalled[0]), 1) = 1;
    ok(select(my $rout = $rin, undef, undef, 4) > 0 && !sysread($stalled[0], my $b, 10),
       'a stalled handshake is closed too');
    diag join "\n", grep { /handshake/ } split /\n/, $srv->error_log if $ENV{SHOW_LOG};
    like($srv->error_log, qr/TLS handshake with 127\.0\.0\.1 failed: unsupported protocol/,
         'a refused protocol is logged');
};

subtest 'server-status' => sub {
    my $s = OstrelTLS::client($tls, sni => 'shared.test');
    my $auto = OstrelTLS::request($s, "GET /server-status?auto HTTP/1.1\r\nHost: shared.test\r\n\r\n")
        ->{body} // '';
    my ($open) = $auto =~ /^TLSConnections: (\d+)$/m;
    my ($done) = $auto =~ /^TLSHandshakes: (\d+)$/m;
    cmp_ok($open // 0, '>=', 1, "TLS connections open ($open)");
    cmp_ok($done // 0, '>=', 20, "TLS handshakes done ($done)");
    like($auto, qr/^Worker0TLSHandshakes: \d+$/m, 'per worker');
    close $s;
};

subtest 'a graceful stop' => sub {
    # a request in flight over TLS is answered, with Connection: close
    my $s = OstrelTLS::client($tls, sni => 'shared.test');
    print {$s} "GET /slow?800 HTTP/1.1\r\nHost: shared.test\r\n\r\n";
    sleep 0.3;
    $srv->signal('TERM');
    my $res = OstrelTLS::read_response($s);
    is($res->{status}, 200, 'the request in flight is answered');
    is($res->{headers}{connection}, 'close', 'with Connection: close');
    is($srv->wait_exit(15), 0, 'then the server stops cleanly');
};

done_testing;
