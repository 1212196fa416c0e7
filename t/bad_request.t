# Bad input: each malformed or oversized request gets its 4xx/5xx answer,
# the connection is closed after a framing error, the error log says why,
# and the server goes on serving.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LimitRequestLine 512
LimitRequestFields 20
LimitRequestFieldSize 256
CONF
    files => { 'htdocs/page.txt' => "still here\n" },
);

my $long_uri = '/' . ('a' x 600);
my $many = join '', map { "X-Header-$_: v\r\n" } 1 .. 30;
my $long_field = 'X-Long: ' . ('b' x 400) . "\r\n";

# name, request bytes, accepted statuses, closes connection, error log pattern
my @cases = (
    [ 'garbage line',           "GARBAGE\r\n\r\n",                                 [400], 1 ],
    [ 'junk after protocol',    "GET / HTTP/1.1 junk\r\nHost: x\r\n\r\n",           [400], 1 ],
    [ 'bad protocol',           "GET / HTTX/1.1\r\nHost: x\r\n\r\n",                [400], 1 ],
    [ 'relative URI',           "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n",           [400], 1 ],
    [ 'control byte in URI',    "GET /a\x01b HTTP/1.1\r\nHost: x\r\n\r\n",          [400], 1 ],
    [ 'header without colon',   "GET / HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n", [400], 1 ],
    [ 'HTTP/1.1 without Host',  "GET /page.txt HTTP/1.1\r\n\r\n",                  [400], 0 ],
    [ 'major version 2 text',   "GET / HTTP/2.0\r\nHost: x\r\n\r\n",                [400, 505], 1 ],
    [ 'request line too long',  "GET $long_uri HTTP/1.1\r\nHost: x\r\n\r\n",        [414], 1,
      qr/LimitRequestLine|limit\D{0,3}512\b/ ],
    [ 'too many header fields', "GET / HTTP/1.1\r\nHost: x\r\n$many\r\n",           [400, 431], 1,
      qr/LimitRequestFields\b|limit\D{0,3}20\b/ ],
    [ 'header field too long',  "GET / HTTP/1.1\r\nHost: x\r\n$long_field\r\n",     [400, 431], 1,
      qr/LimitRequestFieldSize|limit\D{0,3}256\b/ ],
    [ 'bad Content-Length',     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", [400], 1 ],
    [ 'negative Content-Length', "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", [400], 1 ],
    [ 'two Content-Lengths',    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabc", [400], 1 ],
    [ 'unknown transfer coding', "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", [400, 501], 1 ],
    [ 'unknown method on a file', "FROBNICATE /page.txt HTTP/1.1\r\nHost: x\r\n\r\n", [405, 501], 0 ],
    [ 'POST to a static file',  "POST /page.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", [405], 0 ],
);

for my $case (@cases) {
    my ($name, $bytes, $statuses, $must_close, $log) = @$case;
    subtest $name => sub {
        my ($raw, $closed) = $srv->raw($bytes, timeout => $must_close ? 5 : 1.5);
        my ($status) = $raw =~ m{^HTTP/1\.[01] (\d{3}) };
        ok(defined $status && grep({ $_ == $status } @$statuses),
           "answered with one of @$statuses") or diag("got: " . substr($raw, 0, 200));
        if ($must_close) {
            ok($closed, 'connection closed after the framing error');
            like($raw, qr/[Cc]onnection: close/, 'Connection: close said');
        }
        if (defined $status && $status != 405) {
            like($raw, qr{\r\n\r\n.*\S}s, 'with a short body');
        }
        ok($srv->wait_for_log($log), 'error log names the limit') if $log;
        my $res = $srv->get('/page.txt');
        is($res->{content}, "still here\n", 'server goes on');
    };
}

subtest 'the limits allow requests within them' => sub {
    my $uri = '/page.txt?' . ('q' x 400);
    my $headers = join '', map { "X-H$_: v\r\n" } 1 .. 15;
    my ($raw) = $srv->raw("GET $uri HTTP/1.1\r\nHost: x\r\n$headers"
        . 'X-Long: ' . ('c' x 200) . "\r\nConnection: close\r\n\r\n");
    like($raw, qr{^HTTP/1\.1 200 }, 'just under each limit: 200');
};

subtest 'a framing error after a good request on the same connection' => sub {
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /page.txt HTTP/1.1\r\nHost: x\r\n\r\nBROKEN\r\n\r\n"
        . "GET /page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    my $r1 = OstrelTest::read_response($s);
    is($r1 && $r1->{status}, 200, 'first request served');
    my $r2 = OstrelTest::read_response($s);
    is($r2 && $r2->{status}, 400, 'broken one: 400');
    my ($rest, $closed) = OstrelTest::read_until_close($s, 5);
    ok($closed, 'closed');
    is($rest, '', 'the request after it is not read');
};

subtest 'clients that vanish' => sub {
    for my $bytes ("GET /page.txt HTTP/1.1\r\nHost:", "POST /page.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", '') {
        my $s = $srv->connect;
        OstrelTest::send_all($s, $bytes);
        close $s;
    }
    is($srv->get('/page.txt')->{status}, 200, 'server serves on');
};

ok($srv->alive, 'server alive');
is($srv->stop, 0, 'clean stop');
done_testing;
