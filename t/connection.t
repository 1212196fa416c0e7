# Connections: keep-alive reuse, pipelining, HTTP/1.0 and 1.1 defaults,
# chunked responses, MaxKeepAliveRequests and KeepAliveTimeout.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(time sleep);
use OstrelTest;

my $conf = OstrelTest::base_conf() . <<'CONF';
KeepAlive On
KeepAliveTimeout 5
MaxKeepAliveRequests 100
<Location /info>
  SetHandler test-info
</Location>
<Location /echo>
  SetHandler test-echo
</Location>
CONF
my %files = map { ("htdocs/f$_.txt" => "file number $_\n") } 1 .. 5;
my $srv = OstrelTest->new(conf => $conf, files => \%files);

sub req {
    my ($path, @extra) = @_;
    return "GET $path HTTP/1.1\r\nHost: localhost\r\n" . join('', map {"$_\r\n"} @extra) . "\r\n";
}

subtest 'keep-alive: several requests on one connection' => sub {
    my $s = $srv->connect;
    for my $i (1 .. 5) {
        OstrelTest::send_all($s, req("/f$i.txt"));
        my $res = OstrelTest::read_response($s);
        ok($res, "response $i") or return;
        is($res->{status}, 200, "status $i");
        is($res->{body}, "file number $i\n", "body $i");
        unlike($res->{headers}{connection} // '', qr/close/i, "not closing after $i");
    }
    OstrelTest::send_all($s, req('/f1.txt', 'Connection: close'));
    my $res = OstrelTest::read_response($s);
    is($res->{status}, 200, 'last request');
    like($res->{headers}{connection} // '', qr/close/i, 'Connection: close answered');
    my (undef, $closed) = OstrelTest::read_until_close($s, 5);
    ok($closed, 'server closed after Connection: close');
};

subtest 'pipelining: requests sent together are answered in order' => sub {
    my $s = $srv->connect;
    OstrelTest::send_all($s, req('/f1.txt') . "HEAD /f2.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
        . req('/missing.txt') . req('/info?n=4') . req('/f3.txt', 'Connection: close'));
    my @want = ([200, "file number 1\n"], [200, ''], [404, undef], [200, qr/^args: n=4$/m],
                [200, "file number 3\n"]);
    for my $i (0 .. $#want) {
        my $res = OstrelTest::read_response($s, head => $i == 1);
        ok($res, "response $i") or return;
        is($res->{status}, $want[$i][0], "status $i");
        my $b = $want[$i][1];
        if (ref $b) { like($res->{body}, $b, "body $i") }
        elsif (defined $b) { is($res->{body}, $b, "body $i") }
    }
    my ($rest, $closed) = OstrelTest::read_until_close($s, 5);
    is($rest, '', 'nothing more');
    ok($closed, 'closed at the end');
};

subtest 'protocol defaults' => sub {
    my ($raw, $closed) = $srv->raw("GET /f1.txt HTTP/1.0\r\n\r\n");
    like($raw, qr{^HTTP/1\.[01] 200 }, 'HTTP/1.0 served');
    ok($closed, 'HTTP/1.0 closes by default');

    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /f1.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    my $res = OstrelTest::read_response($s);
    is($res->{status}, 200, 'HTTP/1.0 keep-alive request');
    like($res->{headers}{connection} // '', qr/keep-alive/i, 'answered with Keep-Alive');
    OstrelTest::send_all($s, "GET /f2.txt HTTP/1.0\r\n\r\n");
    $res = OstrelTest::read_response($s);
    is($res->{body}, "file number 2\n", 'second HTTP/1.0 request on it');

    $s = $srv->connect;
    OstrelTest::send_all($s, "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc");
    $res = OstrelTest::read_response($s);
    is($res->{status}, 200, 'handler output of unknown length');
    like($res->{headers}{'transfer-encoding'} // '', qr/chunked/i, 'chunked for HTTP/1.1')
        unless defined $res->{headers}{'content-length'};
    is($res->{body}, "length: 3\nabc", 'body');
    OstrelTest::send_all($s, req('/f4.txt', 'Connection: close'));
    $res = OstrelTest::read_response($s);
    is($res->{body}, "file number 4\n", 'connection usable after the chunked response');

    ($raw, $closed) = $srv->raw("POST /echo HTTP/1.0\r\nContent-Length: 3\r\n\r\nxyz");
    unlike($raw, qr/transfer-encoding: chunked/i, 'no chunking for HTTP/1.0');
    like($raw, qr/\r\n\r\nlength: 3\nxyz\z/, 'body to the close');
    ok($closed, 'closed');
};

subtest 'MaxKeepAliveRequests and KeepAliveTimeout' => sub {
    my $small = OstrelTest->new(conf => $conf . "MaxKeepAliveRequests 3\nKeepAliveTimeout 1\n",
                                files => \%files);
    my $s = $small->connect;
    for my $i (1 .. 3) {
        OstrelTest::send_all($s, req("/f$i.txt"));
        my $res = OstrelTest::read_response($s);
        is($res && $res->{status}, 200, "request $i");
    }
    my (undef, $closed) = OstrelTest::read_until_close($s, 3);
    ok($closed, 'closed after the third request');

    $s = $small->connect;
    OstrelTest::send_all($s, req('/f1.txt'));
    ok(OstrelTest::read_response($s), 'one request');
    my $t0 = time;
    (undef, $closed) = OstrelTest::read_until_close($s, 6);
    ok($closed, 'idle connection closed');
    cmp_ok(time - $t0, '<', 4, 'soon after KeepAliveTimeout');

    my $off = OstrelTest->new(conf => $conf . "KeepAlive Off\n", files => \%files);
    $s = $off->connect;
    OstrelTest::send_all($s, req('/f1.txt'));
    my $res = OstrelTest::read_response($s);
    like($res->{headers}{connection} // '', qr/close/i, 'KeepAlive Off: Connection: close');
    (undef, $closed) = OstrelTest::read_until_close($s, 3);
    ok($closed, 'KeepAlive Off: closed');
    $small->stop;
    $off->stop;
};

subtest 'a hundred pipelined requests in one write' => sub {
    my $s = $srv->connect;
    OstrelTest::send_all($s, join('', map { req('/f' . (1 + $_ % 5) . '.txt') } 0 .. 98)
        . req('/f5.txt', 'Connection: close'));
    my $good = 0;
    for my $i (0 .. 99) {
        my $res = OstrelTest::read_response($s) or last;
        $good++ if $res->{status} == 200 && $res->{body} eq 'file number ' . (1 + $i % 5) . "\n";
    }
    is($good, 100, 'all answered, in order');
};

subtest 'a request dribbled a byte at a time' => sub {
    my $s = $srv->connect;
    my $bytes = "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        . "4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n";
    for my $c (split //, $bytes) {
        OstrelTest::send_all($s, $c);
        sleep 0.003;
    }
    my $res = OstrelTest::read_response($s);
    is($res && $res->{status}, 200, 'status 200');
    is($res && $res->{body}, "length: 9\nwikipedia", 'body reassembled');
};

subtest 'many clients at once' => sub {
    my @socks = map { $srv->connect } 1 .. 40;
    OstrelTest::send_all($_, req('/f2.txt', 'Connection: close')) for @socks;
    my $ok = 0;
    for my $s (@socks) {
        my $res = OstrelTest::read_response($s);
        $ok++ if $res && $res->{status} == 200 && $res->{body} eq "file number 2\n";
    }
    is($ok, 40, 'all 40 answered');
};

is($srv->stop, 0, 'clean stop');
done_testing;
