# Static files from the default handler: content types, the standard
# response headers, HEAD, directory redirects and DirectoryIndex.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $html = "<html><body><p>hello from the test</p></body></html>\n";
my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
DirectoryIndex index.html
AddType application/x-ostrel-test .ostt
DefaultType text/x-default-test
<Directory {{ROOT}}/htdocs/noindex>
  Options None
</Directory>
CONF
    files => {
        'htdocs/index.html'     => $html,
        'htdocs/page.txt'       => "plain text\n",
        'htdocs/style.css'      => "body { color: red }\n",
        'htdocs/data.json'      => "{\"a\": 1}\n",
        'htdocs/image.png'      => "\x89PNG\r\n\x1a\n" . ("\0" x 32),
        'htdocs/thing.ostt'     => "added type\n",
        'htdocs/noext'          => "no extension\n",
        'htdocs/sub/index.html' => "<p>sub index</p>\n",
        'htdocs/noindex/a.txt'  => "a\n",
        'htdocs/empty.txt'      => '',
    },
);

subtest 'content types and bodies' => sub {
    for my $case (
        [ '/page.txt',   'text/plain',               "plain text\n" ],
        [ '/index.html', 'text/html',                $html ],
        [ '/style.css',  'text/css',                 "body { color: red }\n" ],
        [ '/data.json',  'application/json',         "{\"a\": 1}\n" ],
        [ '/image.png',  'image/png',                "\x89PNG\r\n\x1a\n" . ("\0" x 32) ],
        [ '/thing.ostt', 'application/x-ostrel-test', "added type\n" ],
        [ '/noext',      'text/x-default-test',      "no extension\n" ],
        [ '/empty.txt',  'text/plain',               '' ],
    ) {
        my ($path, $type, $body) = @$case;
        my $res = $srv->get($path);
        is($res->{status}, 200, "$path status");
        like($res->{headers}{'content-type'} // '', qr{^\Q$type\E(?:;|$)}, "$path type");
        is($res->{content}, $body, "$path body");
        is($res->{headers}{'content-length'}, length $body, "$path Content-Length");
    }
};

subtest 'standard headers' => sub {
    my $mtime = time - 86400;
    utime $mtime, $mtime, $srv->root . '/htdocs/page.txt';
    my $res = $srv->get('/page.txt');
    my $h = $res->{headers};
    is($res->{status}, 200, 'status');
    is(OstrelTest::parse_http_date($h->{'last-modified'}), $mtime, 'Last-Modified is the mtime');
    like($h->{etag} // '', qr/^(?:W\/)?"[^"]+"$/, 'ETag is a quoted tag');
    my $date = OstrelTest::parse_http_date($h->{date});
    ok(defined $date && abs($date - time) < 60, 'Date is now, in RFC 1123 form')
        or diag("Date: " . ($h->{date} // '(none)'));
    like($h->{server} // '', qr{^ostrel/\d}, 'Server names the version');
    my $again = $srv->get('/page.txt');
    is($again->{headers}{etag}, $h->{etag}, 'ETag is stable');
    my $other = $srv->get('/index.html');
    isnt($other->{headers}{etag}, $h->{etag}, 'another file has another ETag');
};

subtest 'HEAD sends the headers without the body' => sub {
    my ($raw, $closed) = $srv->raw("HEAD /page.txt HTTP/1.0\r\n\r\n");
    like($raw, qr{^HTTP/1\.[01] 200 }, 'status line');
    like($raw, qr/\r\nContent-Length: 11\r\n/i, 'Content-Length of the file');
    like($raw, qr/\r\n\r\n\z/, 'nothing after the head');
    ok($closed, 'HTTP/1.0 connection closed');

    my $s = $srv->connect;
    OstrelTest::send_all($s, "HEAD /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n"
        . "GET /page.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    my $head = OstrelTest::read_response($s, head => 1);
    is($head->{status}, 200, 'HEAD on a kept-alive connection');
    is($head->{headers}{'content-length'}, length $html, 'HEAD gives the GET length');
    my $get = OstrelTest::read_response($s);
    is($get->{status}, 200, 'the next request follows the HEAD head directly');
    is($get->{body}, "plain text\n", 'and its body is intact');
};

subtest 'directories' => sub {
    my $port = $srv->port;
    for my $case (
        [ '/sub',     qr{^http://localhost:$port/sub/$} ],
        [ '/sub?a=1', qr{^http://localhost:$port/sub/\?a=1$} ],
    ) {
        my ($path, $loc) = @$case;
        my $res = $srv->get($path);
        is($res->{status}, 301, "$path redirects");
        like($res->{headers}{location} // '', $loc, "$path Location adds the slash");
    }
    my $res = $srv->get('/sub/');
    is($res->{status}, 200, '/sub/ served');
    is($res->{content}, "<p>sub index</p>\n", 'DirectoryIndex file of /sub/');
    like($res->{headers}{'content-type'}, qr{^text/html}, 'index type');
    $res = $srv->get('/');
    is($res->{content}, $html, 'DirectoryIndex of /');
    $res = $srv->get('/noindex/');
    is($res->{status}, 403, 'directory without index and without Options Indexes');
    is($srv->get('/noindex/a.txt')->{status}, 200, 'its files are still served');
};

subtest 'a large file arrives intact' => sub {
    my $big = join '', map { pack('N', $_ * 2654435761 % 4294967296) } 0 .. (3 << 18);  # 3 MB
    $srv->write_file('htdocs/big.bin', $big);
    my $res = $srv->get('/big.bin');
    is($res->{status}, 200, 'status 200');
    is($res->{headers}{'content-length'}, length $big, 'Content-Length');
    ok($res->{content} eq $big, 'every byte');
    my $from = 1_000_003;
    $res = $srv->get('/big.bin', { Range => "bytes=$from-" . ($from + 999_999) });
    is($res->{status}, 206, 'a range in the middle');
    ok($res->{content} eq substr($big, $from, 1_000_000), 'its bytes');
};

subtest 'missing files' => sub {
    my $res = $srv->get('/no/such/file.txt');
    is($res->{status}, 404, 'status 404');
    like($res->{headers}{'content-type'} // '', qr{^text/html}, 'HTML error body');
    ok(length $res->{content}, 'error body not empty');
    $res = $srv->get('/page.txt/extra');
    is($res->{status}, 404, 'path info after a static file is 404');
};

ok($srv->alive, 'server still running');
is($srv->stop, 0, 'clean stop');
done_testing;
