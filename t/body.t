# Request bodies through test-echo: Content-Length and chunked bodies,
# 100-continue, LimitRequestBody, and bodies the server discards so the
# next request on the connection is read correctly.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
<Location /echo>
  SetHandler test-echo
</Location>
<Location /small>
  SetHandler test-echo
  LimitRequestBody 100
</Location>
CONF
    files => { 'htdocs/page.txt' => "plain\n" },
);

sub post {
    my ($path, $headers, $body) = @_;
    return "POST $path HTTP/1.1\r\nHost: localhost\r\n"
        . join('', map {"$_\r\n"} @$headers) . "\r\n" . ($body // '');
}

subtest 'bodies with Content-Length' => sub {
    my $binary = join '', map { chr } 0 .. 255;
    for my $case ([ 'short', 'hello' ], [ 'empty', '' ], [ 'binary', $binary x 4 ],
                  [ 'one megabyte', 'x' x (1 << 20) ]) {
        my ($name, $body) = @$case;
        my $res = $srv->request('POST', '/echo', { content => $body,
            headers => { 'Content-Type' => 'application/octet-stream' } });
        is($res->{status}, 200, "$name: 200");
        ok($res->{content} eq "length: " . length($body) . "\n$body", "$name: echoed intact");
    }
};

subtest 'chunked bodies' => sub {
    for my $case (
        [ 'two chunks',       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",            'hello world' ],
        [ 'extension',        "5;name=val\r\nhello\r\n0\r\n\r\n",                  'hello' ],
        [ 'trailer',          "3\r\nabc\r\n0\r\nX-Trailer: yes\r\n\r\n",           'abc' ],
        [ 'upper-case hex',   "A\r\n0123456789\r\n0\r\n\r\n",                      '0123456789' ],
        [ 'large chunk',      sprintf("%x\r\n%s\r\n0\r\n\r\n", 70000, 'y' x 70000), 'y' x 70000 ],
    ) {
        my ($name, $chunks, $want) = @$case;
        my $s = $srv->connect;
        OstrelTest::send_all($s, post('/echo', ['Transfer-Encoding: chunked'], $chunks)
            . "GET /page.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        my $res = OstrelTest::read_response($s);
        is($res && $res->{status}, 200, "$name: 200");
        ok($res && $res->{body} eq "length: " . length($want) . "\n$want", "$name: dechunked");
        my $next = OstrelTest::read_response($s);
        is($next && $next->{body}, "plain\n", "$name: next request read after the body");
    }
    my ($raw, $closed) = $srv->raw(post('/echo', ['Transfer-Encoding: chunked'],
                                        "zz\r\nhello\r\n0\r\n\r\n"));
    like($raw, qr{^HTTP/1\.1 400 }, 'bad chunk size: 400');
    ok($closed, 'and the connection closed');
};

subtest '100-continue' => sub {
    my $s = $srv->connect;
    OstrelTest::send_all($s, post('/echo', ['Content-Length: 5', 'Expect: 100-continue']));
    my $interim = OstrelTest::read_response($s, head => 1, timeout => 5);
    is($interim && $interim->{status}, 100, '100 Continue before the body is sent');
    OstrelTest::send_all($s, 'hello');
    my $res = OstrelTest::read_response($s);
    is($res && $res->{status}, 200, 'then the final response');
    is($res && $res->{body}, "length: 5\nhello", 'with the body');

    $s = $srv->connect;
    OstrelTest::send_all($s, "GET /page.txt HTTP/1.0\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n");
    my $only = OstrelTest::read_response($s);
    is($only && $only->{status}, 200, 'HTTP/1.0: no interim response');
};

subtest 'LimitRequestBody' => sub {
    my $res = $srv->request('POST', '/small', { content => 'z' x 100 });
    is($res->{status}, 200, 'at the limit: accepted');
    $res = $srv->request('POST', '/small', { content => 'z' x 101 });
    is($res->{status}, 413, 'over the limit by Content-Length: 413');
    my ($raw) = $srv->raw(post('/small', ['Transfer-Encoding: chunked'],
                               sprintf("%x\r\n%s\r\n0\r\n\r\n", 200, 'q' x 200)));
    like($raw, qr{^HTTP/1\.1 413 }, 'over the limit by chunks: 413');
    ok($srv->wait_for_log(qr/LimitRequestBody|too large|exceeds/i), 'the error log says why');
    is($srv->request('POST', '/echo', { content => 'z' x 200 })->{status}, 200,
       'the limit is per location');
};

subtest 'bodies sent to handlers that do not read them' => sub {
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /page.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"
        . "GET /page.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    my $r1 = OstrelTest::read_response($s);
    my $r2 = OstrelTest::read_response($s);
    is($r1 && $r1->{status}, 200, 'first served');
    is($r2 && $r2->{status}, 200, 'the body was discarded, the second request read');
    is($r2 && $r2->{body}, "plain\n", 'second body');
};

ok($srv->alive, 'server alive');
is($srv->stop, 0, 'clean stop');
done_testing;
