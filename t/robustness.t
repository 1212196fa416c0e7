# Hostile and odd clients: malformed heads and bodies, framing after
# errors on kept-alive connections, byte range and condition edge cases,
# access control and symbolic links under odd path spellings, log lines a
# client tries to forge, markup in error bodies, crowds of waiting
# connections, memory over many requests, and signals with requests in
# flight. Each case checks that the server answers as it should and goes
# on serving.
use strict;
use warnings;
use Test::More;
use MIME::Base64 qw(encode_base64);
use POSIX qw(WNOHANG);
use Time::HiRes qw(time sleep);
use OstrelTest;

my $data = join '', map { sprintf "%03d:abcdefghij\n", $_ } 0 .. 19;    # 300 bytes
my $len  = length $data;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf(threads => 4, timeout => 5) . <<'CONF',
KeepAlive On
KeepAliveTimeout 5
MaxKeepAliveRequests 0
DirectoryIndex index.html
<Directory {{ROOT}}/htdocs>
  Options None
  AllowOverride None
</Directory>
<Directory {{ROOT}}/htdocs/priv>
  Order deny,allow
  Deny from all
</Directory>
<Location /locked>
  Order deny,allow
  Deny from all
</Location>
<Directory {{ROOT}}/htdocs/follow>
  Options FollowSymLinks
</Directory>
<Directory {{ROOT}}/htdocs/owner>
  Options SymLinksIfOwnerMatch
</Directory>
<Directory {{ROOT}}/htdocs/byfile>
  AllowOverride Options
</Directory>
<Location /echo>
  SetHandler test-echo
</Location>
<Location /info>
  SetHandler test-info
</Location>
CONF
    files => {
        'secret.txt'             => "SECRET-outside\n",
        'htdocs/page.txt'        => "page\n",
        'htdocs/data.txt'        => $data,
        'htdocs/sub/index.html'  => "<p>sub</p>\n",
        'htdocs/priv/p.txt'      => "PRIVATE-dir\n",
        'htdocs/locked/l.txt'    => "PRIVATE-loc\n",
        'htdocs/follow/.keep'    => '',
        'htdocs/nolinks/.keep'   => '',
        'htdocs/owner/mine.txt'  => "mine\n",
        'htdocs/owner/theirs.txt' => "theirs\n",
        'htdocs/byfile/.htaccess' => "Options FollowSymLinks\n",
    },
    start => 0,
);
my $root = $srv->root;
for my $link (
    [ '../page.txt',              'follow/rel-in.txt' ],
    [ "$root/htdocs/page.txt",    'follow/abs-in.txt' ],
    [ "$root/secret.txt",         'follow/abs-out.txt' ],
    [ '../../secret.txt',         'follow/rel-out.txt' ],
    [ '../page.txt',              'nolinks/in.txt' ],
    [ '../page.txt',              'byfile/in.txt' ],
    [ 'mine.txt',                 'owner/same.txt' ],
    [ 'theirs.txt',               'owner/other.txt' ],
) {
    symlink $link->[0], "$root/htdocs/$link->[1]" or die "symlink $link->[1]: $!";
}
my $am_root = $> == 0;
if ($am_root) {
    my $uid = getpwnam('nobody') // 65534;
    chown $uid, -1, "$root/htdocs/owner/theirs.txt" or die "chown: $!";
}
$srv->start;

sub status_of { my ($raw) = @_; return ($raw // '') =~ m{^HTTP/1\.[01] (\d{3}) } ? $1 : 0 }

sub body_of { my ($raw) = @_; my (undef, $b) = split /\r\n\r\n/, $raw // '', 2; return $b // '' }

# GET with Connection: close; returns (status, raw).
sub fetch {
    my ($path, @headers) = @_;
    my ($raw) = $srv->raw("GET $path HTTP/1.1\r\nHost: localhost\r\n"
        . join('', map {"$_\r\n"} @headers) . "Connection: close\r\n\r\n");
    return (status_of($raw), $raw);
}

subtest 'malformed heads are refused and the connection closed' => sub {
    my $H = "Host: x\r\n";
    # name, request bytes, accepted statuses
    my @cases = (
        [ 'two spaces after the method', "GET  /page.txt HTTP/1.1\r\n$H\r\n",        [400] ],
        [ 'space after the protocol',    "GET /page.txt HTTP/1.1 \r\n$H\r\n",        [400] ],
        [ 'tabs as separators',          "GET\t/page.txt\tHTTP/1.1\r\n$H\r\n",       [400] ],
        [ 'space before the method',     " GET /page.txt HTTP/1.1\r\n$H\r\n",        [400] ],
        [ 'no protocol',                 "GET /page.txt\r\n\r\n",                     [400] ],
        [ 'HTTP/0.9 named',              "GET /page.txt HTTP/0.9\r\n\r\n",            [400, 505] ],
        [ 'two-digit minor version',     "GET /page.txt HTTP/1.10\r\n$H\r\n",        [400, 505] ],
        [ 'folded first header line',    "GET /page.txt HTTP/1.1\r\n Host: x\r\n\r\n", [400] ],
        [ 'space in a field name',       "GET /page.txt HTTP/1.1\r\n${H}Bad Name: y\r\n\r\n", [400] ],
        [ 'space before the colon',      "GET /page.txt HTTP/1.1\r\n${H}Name : y\r\n\r\n", [400] ],
        [ 'NUL in a field name',         "GET /page.txt HTTP/1.1\r\n${H}Ba\0d: y\r\n\r\n", [400] ],
        [ 'NUL in a field value',        "GET /page.txt HTTP/1.1\r\n${H}X: a\0b\r\n\r\n", [400] ],
        [ 'bare CR in a field value',    "GET /page.txt HTTP/1.1\r\n${H}X: a\rb\r\n\r\n", [400] ],
        [ 'bare CR in the request line', "GET /page.txt HTTP/1.1\r\r\n$H\r\n",       [400] ],
        [ 'non-ASCII field name',        "GET /page.txt HTTP/1.1\r\n${H}X\xc3\xa9: y\r\n\r\n", [400] ],
        [ 'empty field name',            "GET /page.txt HTTP/1.1\r\n$H: y\r\n\r\n",   [400] ],
        [ 'two Host fields',             "GET /page.txt HTTP/1.1\r\n${H}Host: y\r\n\r\n", [400] ],
        [ 'Host with a space',           "GET /page.txt HTTP/1.1\r\nHost: a b\r\n\r\n", [400] ],
        [ 'Host with markup',            "GET /page.txt HTTP/1.1\r\nHost: a\"><b>\r\n\r\n", [400] ],
        [ 'unclosed IPv6 literal',       "GET http://[::1/page.txt HTTP/1.1\r\n$H\r\n", [400] ],
        [ 'empty host',                  "GET http://:80/page.txt HTTP/1.1\r\n$H\r\n", [400] ],
        [ 'port above 65535',            "GET http://localhost:99999/page.txt HTTP/1.1\r\n$H\r\n", [400] ],
        [ 'negative port',               "GET http://localhost:-1/page.txt HTTP/1.1\r\n$H\r\n", [400] ],
        [ 'other scheme',                "GET ftp://localhost/page.txt HTTP/1.1\r\n$H\r\n", [400] ],
        [ 'scheme without authority',    "GET http:/page.txt HTTP/1.1\r\n$H\r\n",    [400] ],
        [ 'asterisk for GET',            "GET * HTTP/1.1\r\n$H\r\n",                  [400] ],
        [ 'bad escape',                  "GET /page.txt%zz HTTP/1.1\r\n$H\r\n",       [400] ],
        [ 'truncated escape',            "GET /page.txt% HTTP/1.1\r\n$H\r\n",         [400] ],
        [ 'Content-Length overflowing',  "POST /echo HTTP/1.1\r\n${H}Content-Length: 99999999999999999999999\r\n\r\n", [400, 413] ],
        [ 'Content-Length with a sign',  "POST /echo HTTP/1.1\r\n${H}Content-Length: +5\r\n\r\nhello", [400] ],
        [ 'Content-Length of two words', "POST /echo HTTP/1.1\r\n${H}Content-Length: 5 5\r\n\r\nhello", [400] ],
        [ 'empty Content-Length',        "POST /echo HTTP/1.1\r\n${H}Content-Length:\r\n\r\n", [400] ],
        [ 'Content-Length with chunked', "POST /echo HTTP/1.1\r\n${H}Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", [400] ],
        [ 'chunked twice',               "POST /echo HTTP/1.1\r\n${H}Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", [400, 501] ],
        [ 'identity coding',             "POST /echo HTTP/1.1\r\n${H}Transfer-Encoding: identity\r\n\r\n", [400, 501] ],
        [ 'unknown expectation',         "GET /page.txt HTTP/1.1\r\n${H}Expect: teapot\r\n\r\n", [417] ],
    );
    for my $case (@cases) {
        my ($name, $bytes, $want) = @$case;
        my ($raw, $closed) = $srv->raw($bytes . "GET /page.txt HTTP/1.1\r\n$H\r\n", timeout => 5);
        my $status = status_of($raw);
        ok(grep({ $_ == $status } @$want), "$name: @$want") or diag(substr($raw, 0, 200));
        ok($closed, "$name: connection closed");
        is(scalar(() = $raw =~ m{^HTTP/1\.1 }mg), 1, "$name: the request after it is not served");
    }
    is($srv->get('/page.txt')->{content}, "page\n", 'server goes on');
};

subtest 'odd but valid heads are served' => sub {
    for my $case (
        [ 'blank lines before the request', "\r\n\r\n\nGET /page.txt HTTP/1.0\r\n\r\n", 200, "page\n" ],
        [ 'bare LF line ends',              "GET /page.txt HTTP/1.0\nX: y\n\n",         200, "page\n" ],
        [ 'absolute URI, empty port',       "GET http://localhost:/page.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "page\n" ],
        [ 'absolute URI in capitals',       "GET HTTP://LOCALHOST/page.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "page\n" ],
        [ 'fragment in the target',         "GET /page.txt#top HTTP/1.0\r\n\r\n",      200, "page\n" ],
        [ 'IPv6 literal as Host',           "GET /page.txt HTTP/1.1\r\nHost: [::1]:80\r\nConnection: close\r\n\r\n", 200, "page\n" ],
        [ 'bytes above 0x7f in a value',    "GET /page.txt HTTP/1.0\r\nX-Odd: \xff\xfe\x80\r\n\r\n", 200, "page\n" ],
        [ 'repeated equal lengths',         "POST /echo HTTP/1.0\r\nContent-Length: 3, 3\r\n\r\nabc", 200, "length: 3\nabc" ],
        [ 'folded field value',             "GET /page.txt HTTP/1.0\r\nX-Long: one\r\n\ttwo\r\n\r\n", 200, "page\n" ],
        [ 'bytes above 0x7f in the path',   "GET /\xff\xfe.txt HTTP/1.0\r\n\r\n",       404, undef ],
    ) {
        my ($name, $bytes, $want, $body) = @$case;
        my ($raw) = $srv->raw($bytes);
        is(status_of($raw), $want, "$name: $want");
        is(body_of($raw), $body, "$name: body") if defined $body;
    }
};

subtest 'chunked bodies: bad framing refused, odd but valid framing read' => sub {
    my $head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    my $next = "GET /page.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for my $case (
        [ 'size overflowing',           "ffffffffffffffffffff\r\nabc" ],
        [ 'negative size',              "-1\r\nabc" ],
        [ 'space before the size',      " 5\r\nhello\r\n0\r\n\r\n" ],
        [ 'hex prefix',                 "0x5\r\nhello\r\n0\r\n\r\n" ],
        [ 'data longer than its size',  "5\r\nhelloXX\r\n0\r\n\r\n" ],
        [ 'extension over the line limit', '5;' . ('e' x 9000) . "\r\nhello\r\n0\r\n\r\n" ],
        [ 'too many trailer lines',     "5\r\nhello\r\n0\r\n" . ("T: x\r\n" x 101) . "\r\n" ],
    ) {
        my ($name, $chunks) = @$case;
        my ($raw, $closed) = $srv->raw($head . $chunks . $next);
        is(status_of($raw), 400, "$name: 400");
        ok($closed, "$name: closed");
        unlike($raw, qr/\r\n\r\npage\n/, "$name: the pipelined request is not served");
    }
    for my $case (
        [ 'space before an extension', "5 ;x=y\r\nhello\r\n0\r\n\r\n" ],
        [ 'long extension',            '5;' . ('e' x 8000) . "\r\nhello\r\n0\r\n\r\n" ],
        [ 'bare LF framing',           "5\nhello\n0\n\n" ],
        [ 'a hundred trailer lines',   "5\r\nhello\r\n0\r\n" . ("T: x\r\n" x 100) . "\r\n" ],
    ) {
        my ($name, $chunks) = @$case;
        my $s = $srv->connect;
        OstrelTest::send_all($s, $head . $chunks . $next);
        my $r1 = OstrelTest::read_response($s);
        is($r1 && $r1->{body}, "length: 5\nhello", "$name: body read");
        my $r2 = OstrelTest::read_response($s);
        is($r2 && $r2->{body}, "page\n", "$name: next request read after it");
    }
};

subtest 'errors keep a kept-alive connection in step' => sub {
    my $H = "Host: x\r\n";
    # name, request, status, no body (HEAD)
    my @cases = (
        [ '404 with a body',        "GET /missing HTTP/1.1\r\n${H}Content-Length: 5\r\n\r\nhello", 404 ],
        [ '404 with chunks',        "GET /missing HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\nT: v\r\n\r\n", 404 ],
        [ '405 with a body',        "POST /page.txt HTTP/1.1\r\n${H}Content-Length: 5\r\n\r\nhello", 405 ],
        [ '405 with chunks',        "POST /page.txt HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 405 ],
        [ 'unknown method',         "FROB /page.txt HTTP/1.1\r\n$H\r\n", 405 ],
        [ '403 with a body',        "GET /priv/p.txt HTTP/1.1\r\n${H}Content-Length: 3\r\n\r\nabc", 403 ],
        [ '301 to the slash',       "GET /sub HTTP/1.1\r\n$H\r\n", 301 ],
        [ '412',                    "GET /data.txt HTTP/1.1\r\n${H}If-Match: \"nope\"\r\n\r\n", 412 ],
        [ '416',                    "GET /data.txt HTTP/1.1\r\n${H}Range: bytes=9999-\r\n\r\n", 416 ],
        [ 'OPTIONS',                "OPTIONS /page.txt HTTP/1.1\r\n$H\r\n", 200 ],
        [ 'OPTIONS *',              "OPTIONS * HTTP/1.1\r\n$H\r\n", 200 ],
        [ 'HEAD of handler output', "HEAD /info HTTP/1.1\r\n$H\r\n", 200, 1 ],
        [ 'HEAD of a 404',          "HEAD /missing HTTP/1.1\r\n$H\r\n", 404, 1 ],
        [ 'HEAD of a 301',          "HEAD /sub HTTP/1.1\r\n$H\r\n", 301, 1 ],
        [ 'HEAD of a 416',          "HEAD /data.txt HTTP/1.1\r\n${H}Range: bytes=9999-\r\n\r\n", 416, 1 ],
        [ 'HEAD of multiple ranges', "HEAD /data.txt HTTP/1.1\r\n${H}Range: bytes=0-1,5-6\r\n\r\n", 206, 1 ],
        [ 'Expect without a body',  "POST /echo HTTP/1.1\r\n${H}Expect: 100-continue\r\nContent-Length: 0\r\n\r\n", 200 ],
    );
    for my $case (@cases) {
        my ($name, $bytes, $want, $head_only) = @$case;
        my $s = $srv->connect;
        OstrelTest::send_all($s, $bytes . "GET /page.txt HTTP/1.1\r\n$H\r\n"
            . "GET /data.txt HTTP/1.1\r\n${H}Connection: close\r\n\r\n");
        my $r1 = OstrelTest::read_response($s, head => $head_only);
        is($r1 && $r1->{status}, $want, "$name: $want");
        my $r2 = OstrelTest::read_response($s);
        is($r2 && $r2->{body}, "page\n", "$name: the next response starts where it should");
        my $r3 = OstrelTest::read_response($s);
        is($r3 && $r3->{body}, $data, "$name: and the one after it");
        my ($rest, $closed) = OstrelTest::read_until_close($s, 5);
        is($rest, '', "$name: nothing left over");
    }
};

subtest '100-continue' => sub {
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /missing HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        . "Content-Length: 5\r\n\r\n");
    my $res = OstrelTest::read_response($s);
    is($res && $res->{status}, 404, 'an error is answered without inviting the body');
    my ($rest, $closed) = OstrelTest::read_until_close($s, 5);
    ok($closed, 'and the connection closed, the body never sent');
    is($rest, '', 'no 100 Continue after the final response');

    $s = $srv->connect;
    OstrelTest::send_all($s, "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n"
        . "Transfer-Encoding: chunked\r\n\r\n");
    my $interim = OstrelTest::read_response($s, head => 1);
    is($interim && $interim->{status}, 100, 'chunked body: 100 Continue first');
    OstrelTest::send_all($s, "3\r\nabc\r\n0\r\n\r\n");
    $res = OstrelTest::read_response($s);
    is($res && $res->{body}, "length: 3\nabc", 'then the body is read');
};

subtest 'byte range edge cases' => sub {
    my $many = 'bytes=' . join(',', map {"$_-$_"} 0 .. 999);
    # Range, status, Content-Range (undef: none), bytes
    for my $case (
        [ 'bytes=-0',        416, "bytes */$len",        undef ],
        [ 'bytes=0-',        206, "bytes 0-299/$len",    $data ],
        [ 'bytes=299-',      206, "bytes 299-299/$len",  "\n" ],
        [ 'bytes=300-',      416, "bytes */$len",        undef ],
        [ 'bytes=-301',      206, "bytes 0-299/$len",    $data ],
        [ 'bytes=0-0,300-',  206, "bytes 0-0/$len",      '0' ],
        [ 'bytes=5-1',       200, undef,                 $data ],
        [ 'bytes=1-2-3',     200, undef,                 $data ],
        [ 'bytes=',          200, undef,                 $data ],
        [ 'bytes=-',         200, undef,                 $data ],
        [ 'bytes=,,4-5,,',   206, "bytes 4-5/$len",      substr($data, 4, 2) ],
        [ 'BYTES=4-5',       206, "bytes 4-5/$len",      substr($data, 4, 2) ],
        [ 'bytes=-9223372036854775807', 206, "bytes 0-299/$len", $data ],
        [ 'bytes=9223372036854775806-9223372036854775807', 416, "bytes */$len", undef ],
        [ 'bytes=0-299,0-299', 200, undef,               $data ],
        [ $many,             200, undef,                 $data ],
    ) {
        my ($range, $want, $crange, $bytes) = @$case;
        my $name = length $range > 40 ? '1000 ranges' : $range;
        my $res = $srv->get('/data.txt', { Range => $range });
        is($res->{status}, $want, "$name: $want");
        is($res->{headers}{'content-range'}, $crange, "$name: Content-Range");
        is($res->{content}, $bytes, "$name: bytes") if defined $bytes;
        is($res->{headers}{'content-length'}, length $res->{content},
           "$name: Content-Length matches the body");
    }
    my $res = $srv->get('/data.txt', { Range => 'bytes=0-0,-1' });
    is($res->{status}, 206, 'first and last byte: 206');
    like($res->{headers}{'content-type'} // '', qr{^multipart/byteranges}, 'as two parts');
    is($res->{headers}{'content-length'}, length $res->{content}, 'Content-Length exact');
    like($res->{content}, qr{Content-Range: bytes 0-0/$len\r\n\r\n0\r\n.*Content-Range: bytes 299-299/$len\r\n\r\n\n\r\n}s,
         'each part holds its byte');
};

subtest 'conditional headers with garbage in them' => sub {
    my $old = OstrelTest::http_date(time - 10 * 365 * 86400);
    my @garbage_dates = ('yesterday', 'Mon, 99 Foo 99999 99:99:99 GMT',
        'Mon, 01 Jan 99999999999999999999 00:00:00 GMT', 'Mon, 01 Jan -2147483648 00:00:00 GMT',
        'Mon, 32 Feb 2020 25:61:61 GMT', 'Fri, 29 Feb 2019 00:00:00 GMT',
        'Sun Nov 6 08:49:37 99999999999', 'Sun, 06 Nov 1994 08:49:37 GMTjunk',
        'Sun, 06 Nov 1994 08:49:37', "\xff\xfe\xfd", 'x' x 4000, '');
    for my $d (@garbage_dates) {
        my $name = length $d > 40 ? 'a very long date' : "date '$d'";
        is((fetch('/data.txt', 'Range: bytes=0-1', "If-Modified-Since: $d"))[0], 206,
           "If-Modified-Since $name: ignored");
        is((fetch('/data.txt', 'Range: bytes=0-1', "If-Unmodified-Since: $d"))[0], 206,
           "If-Unmodified-Since $name: ignored");
        is((fetch('/data.txt', 'Range: bytes=0-1', "If-Range: $d"))[0], 200,
           "If-Range $name: the whole entity");
    }
    for my $form ($old, 'Sunday, 06-Nov-94 08:49:37 GMT', 'Sun Nov  6 08:49:37 1994') {
        is((fetch('/data.txt', "If-Unmodified-Since: $form"))[0], 412,
           "If-Unmodified-Since '$form' understood: 412");
    }
    for my $tag ('"', 'W/', 'W/"', '"a""b"', 'W/W/"x"', '"' . ('a' x 4000), "\xff") {
        my $name = length $tag > 20 ? 'a very long tag' : "tag '$tag'";
        is((fetch('/data.txt', "If-Match: $tag"))[0], 412, "If-Match $name: 412");
        is((fetch('/data.txt', "If-None-Match: $tag"))[0], 200, "If-None-Match $name: 200");
    }
    is((fetch('/data.txt', 'If-None-Match:  *  '))[0], 304, 'If-None-Match with spaces around *: 304');
};

subtest 'access control holds for every spelling of a path' => sub {
    for my $path ('/priv/p.txt', '//priv/p.txt', '/priv//p.txt', '/./priv/p.txt',
                  '/priv/./p.txt', '/sub/../priv/p.txt', '/pri%76/p.txt', '/priv/%70.txt',
                  '/priv/p.txt/', "http://localhost/priv/p.txt",
                  '/locked/l.txt', '//locked/l.txt', '/locked//l.txt', '/./locked/l.txt',
                  '/sub/../locked/l.txt', '/loc%6Bed/l.txt', '/%6cocked/l.txt',
                  "http://localhost:${\ $srv->port}/locked/l.txt") {
        my ($status, $raw) = fetch($path);
        ok($status == 403 || $status == 404, "$path: refused ($status)");
        unlike($raw, qr/PRIVATE/, "$path: nothing of the file");
    }
    for my $path ('/priv/p.txt%00', '/priv%2fp.txt', '/locked%2Fl.txt', '/priv/p.txt%2e') {
        my ($status, $raw) = fetch($path);
        isnt($status, 200, "$path: not served");
        unlike($raw, qr/PRIVATE/, "$path: nothing of the file");
    }
    is((fetch('/page.txt.'))[0], 404, 'a trailing dot names another file');
};

subtest 'symbolic links' => sub {
    # path, status, body
    my @cases = (
        [ '/follow/rel-in.txt',  200, "page\n" ],
        [ '/follow/abs-in.txt',  200, "page\n" ],
        # followed wherever they lead
        [ '/follow/abs-out.txt', 200, "SECRET-outside\n" ],
        [ '/follow/rel-out.txt', 200, "SECRET-outside\n" ],
        [ '/nolinks/in.txt',     403 ],
        [ '/byfile/in.txt',      200, "page\n" ],
    );
    for my $case (@cases) {
        my ($path, $want, $body) = @$case;
        my ($status, $raw) = fetch($path);
        is($status, $want, "$path: $want");
        is(body_of($raw), $body, "$path: the target") if defined $body;
        unlike($raw, qr/SECRET/, "$path: nothing from outside") if !defined $body;
    }
  SKIP: {
        skip 'SymLinksIfOwnerMatch needs files of two owners (run as root)', 2 unless $am_root;
        is((fetch('/owner/same.txt'))[0], 200, 'SymLinksIfOwnerMatch: a link to a file of its owner');
        is((fetch('/owner/other.txt'))[0], 403, 'SymLinksIfOwnerMatch: a link to another owner\'s file');
    }
};

subtest 'log lines cannot be forged' => sub {
    my $logs = OstrelTest->new(
        conf => OstrelTest::base_conf() . <<'CONF',
LogFormat "%U|%u|%{User-Agent}i|%s" forge
CustomLog logs/forge_log forge
<Location /private>
  AuthType Basic
  AuthName "Private"
  TestAuthUser alice secret
  Require valid-user
</Location>
CONF
        files => { 'htdocs/private/doc.txt' => "doc\n" },
    );
    my $fake = qq{127.0.0.1 - admin [01/Jan/2026:00:00:00 +0000] "GET /forged HTTP/1.1" 200 1};
    my $user = encode_base64("x\r\n$fake:pw", '');
    my $encoded = $fake =~ s{([^A-Za-z0-9./-])}{sprintf '%%%02X', ord $1}ger;
    $logs->raw("GET /a%0d%0a$encoded HTTP/1.0\r\n\r\n");
    $logs->raw("GET /b%0D%0Aforged%22line%1b HTTP/1.0\r\nUser-Agent: a\"b\x1b[31m\r\n\r\n");
    $logs->raw("GET /private/doc.txt HTTP/1.0\r\nAuthorization: Basic $user\r\n\r\n");
    $logs->raw("GET /last HTTP/1.0\r\n\r\n");
    ok($logs->wait_for_log(qr{"GET /last }, 5, 'access'), 'all requests logged');
    my $custom = OstrelTest::slurp($logs->root . '/logs/forge_log');
    for my $log ([ 'access log', $logs->access_log ], [ 'custom log', $custom ],
                 [ 'error log', $logs->error_log ]) {
        my ($name, $text) = @$log;
        unlike($text, qr/^(?:127\.0\.0\.1 - admin|forged)/m, "$name: no forged line");
        unlike($text, qr/\x1b/, "$name: no terminal escape");
    }
    is(scalar(() = $logs->access_log =~ /\n/g), 4, 'access log: one line per request');
    is(scalar(() = $custom =~ /\n/g), 4, 'custom log: one line per request');
    like($custom, qr{^/b\\r\\nforged\\?"line\\x1b\|}m, 'the decoded path is escaped');
    like($custom, qr{^/private/doc\.txt\|x\\r\\n127}m, 'the user name is escaped');
    like($custom, qr{\|a\\?"b\\x1b\[31m\|}m, 'a header value is escaped');
    $logs->stop;
};

subtest 'error bodies escape what the client sent' => sub {
    my ($status, $raw) = fetch('/locked/%3Cb%3Ehi%3C/b%3E');
    is($status, 403, '403 for a URI with markup');
    like($raw, qr/&lt;b&gt;hi&lt;\/b&gt;/, 'the URI escaped in the body');
    unlike(body_of($raw), qr/<b>/, 'no markup from the URI');

    ($status, $raw) = fetch('/sub?%22%3E"><script>x</script>');
    is($status, 301, 'directory redirect with markup in the query');
    my ($head, $body) = split /\r\n\r\n/, $raw, 2;
    unlike($body, qr/<script>/i, 'no markup in the redirect body');
    like($body, qr/&quot;&gt;&lt;script&gt;/, 'the query escaped there');
    unlike($head, qr/^Location:.*\r?\n[^\r\n]*script/mi, 'no header after Location');

    ($status, $raw) = fetch('/missing', 'X-Thing: <script>alert(1)</script>');
    is($status, 404, '404 with markup in a header');
    unlike($raw, qr/<script>/, 'headers are not reflected');
};

subtest 'crowds of waiting connections do not hold a client up' => sub {
    my $crowd = OstrelTest->new(
        conf  => OstrelTest::base_conf(threads => 2, timeout => 10) . "KeepAliveTimeout 10\n",
        files => { 'htdocs/page.txt' => "page\n" },
    );
    my @idle;
    for my $i (1 .. 150) {
        my $s = $crowd->connect;
        OstrelTest::send_all($s, "GET /page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        OstrelTest::read_response($s) or last;
        push @idle, $s;    # now idle between keep-alive requests
    }
    my @partial = map { $crowd->connect } 1 .. 150;
    OstrelTest::send_all($_, "GET /page.txt HTTP/1.1\r\nHost: x\r\nX-Slow: on") for @partial;
    sleep 0.3;
    is(scalar @idle, 150, '150 idle keep-alive connections');
    my $t0 = time;
    my $res = $crowd->get('/page.txt');
    is($res->{content}, "page\n", 'a new client is served (2 threads, 300 waiting connections)');
    cmp_ok(time - $t0, '<', 3, 'without waiting for any of them');
    OstrelTest::send_all($idle[0], "GET /page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    my $again = OstrelTest::read_response($idle[0]);
    is($again && $again->{body}, "page\n", 'an idle connection is still usable');
    OstrelTest::send_all($partial[0], "\r\n\r\n");
    $again = OstrelTest::read_response($partial[0]);
    is($again && $again->{body}, "page\n", 'a slow head completes');
    close $_ for @idle, @partial;
    ok($crowd->alive, 'server alive');
    $crowd->stop;
};

# Whether the server binary was built with a sanitizer (its allocator keeps
# freed memory, so its size says nothing about leaks).
sub sanitized {
    open my $fh, '<:raw', OstrelTest::binary() or return 0;
    local $/;
    my $bin = <$fh> // '';
    return index($bin, '__asan_init') >= 0 || index($bin, '__ubsan_handle') >= 0;
}

sub rss_kb {
    my ($pid) = @_;
    open my $fh, '<', "/proc/$pid/status" or return undef;
    while (<$fh>) { return $1 if /^VmRSS:\s+(\d+)/ }
    return undef;
}

subtest 'memory stays flat over 100,000 keep-alive requests' => sub {
    plan skip_all => 'sanitizer build' if sanitized();
    my $mem = OstrelTest->new(
        conf  => OstrelTest::base_conf(threads => 2) . "MaxKeepAliveRequests 0\n"
            . "<Location /info>\n  SetHandler test-info\n</Location>\n",
        files => { 'htdocs/page.txt' => "page\n" },
    );
    my ($worker) = $mem->worker_pids;
    ok($worker, 'worker process found') or return;
    my @kinds = ("GET /page.txt HTTP/1.1\r\nHost: x\r\n\r\n",
                 "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n",
                 "GET /info?a=b HTTP/1.1\r\nHost: x\r\n\r\n",
                 "HEAD /page.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1,3-4\r\n\r\n");
    my $run = sub {
        my ($n) = @_;
        my $s = $mem->connect;
        my $batch = join '', map { $kinds[$_ % @kinds] } 0 .. 99;
        my $got = 0;
        for (1 .. $n / 100) {
            OstrelTest::send_all($s, $batch);
            for my $i (0 .. 99) {
                my $r = OstrelTest::read_response($s, head => $i % @kinds == 3) or return $got;
                $got++;
            }
        }
        close $s;
        return $got;
    };
    is($run->(5_000), 5_000, 'warm-up requests answered');
    my $before = rss_kb($worker);
    is($run->(100_000), 100_000, '100,000 requests answered on one connection');
    my $after = rss_kb($worker);
    ok(defined $before && defined $after, 'sizes read');
    cmp_ok($after - $before, '<', 4096, "worker size grew by less than 4 MB ($before kB -> $after kB)");
    $mem->stop;
};

subtest 'signals with requests in flight' => sub {
    my $sig = OstrelTest->new(
        conf  => OstrelTest::base_conf(threads => 8) . "<Location /slow>\n  SetHandler test-slow\n</Location>\n",
        files => { 'htdocs/page.txt' => "page\n" },
    );
    my $master = $sig->pid;
    my $s = $sig->connect;
    OstrelTest::send_all($s, "GET /slow?2000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    sleep 0.3;
    my $ok = 0;
    for (1 .. 3) {
        $sig->signal('HUP');
        for (1 .. 20) { $ok++ if ($sig->get('/page.txt')->{content} // '') eq "page\n" }
        sleep 0.2;
    }
    is($ok, 60, 'requests during three restarts all answered');
    my $res = OstrelTest::read_response($s);
    like($res && $res->{body}, qr/^slept: 2000$/m, 'the request in flight finished across the restarts');
    is($sig->pid, $master, 'same master');

    my @slow = map { $sig->connect } 1 .. 3;
    OstrelTest::send_all($_, "GET /slow?1500 HTTP/1.1\r\nHost: x\r\n\r\n") for @slow;
    my $idle = $sig->connect;
    OstrelTest::send_all($idle, "GET /page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    ok(OstrelTest::read_response($idle), 'a connection left idle');
    sleep 0.3;
    $sig->signal('TERM');
    my $done = 0;
    for my $c (@slow) {
        my $r = OstrelTest::read_response($c, timeout => 10);
        $done++ if $r && $r->{status} == 200 && $r->{body} =~ /^slept: 1500$/m;
        my (undef, $gone) = OstrelTest::read_until_close($c, 5);
        ok($gone, 'and its connection closed after the response');
    }
    is($done, 3, 'three requests in flight completed after SIGTERM');
    my (undef, $closed) = OstrelTest::read_until_close($idle, 5);
    ok($closed, 'the idle connection was closed');
    is($sig->wait_exit(10), 0, 'exit 0');
};

ok($srv->alive, 'server alive');
is($srv->stop, 0, 'clean stop');
done_testing;
