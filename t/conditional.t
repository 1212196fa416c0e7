# Conditional requests: If-None-Match and If-Modified-Since answer 304,
# If-Match and If-Unmodified-Since answer 412, for the default handler and
# for a module using the server's conditional services (test-range).
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $body = "conditional body\n";
my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
Alias /mod/ {{ROOT}}/htdocs/
<Location /mod>
  SetHandler test-range
</Location>
CONF
    files => { 'htdocs/page.txt' => $body },
);
my $mtime = time - 3 * 86400;
utime $mtime, $mtime, $srv->root . '/htdocs/page.txt';

for my $base ('/page.txt', '/mod/page.txt') {
    subtest "conditions on $base" => sub {
        my $first = $srv->get($base);
        is($first->{status}, 200, 'plain GET');
        is($first->{content}, $body, 'body');
        my $etag = $first->{headers}{etag};
        my $lm   = $first->{headers}{'last-modified'};
        ok(defined $etag && defined $lm, 'ETag and Last-Modified given')
            or return;
        is(OstrelTest::parse_http_date($lm), $mtime, 'Last-Modified is the file time');
        my $older = OstrelTest::http_date($mtime - 3600);
        my $newer = OstrelTest::http_date($mtime + 3600);

        for my $case (
            [ 'If-None-Match same tag',       { 'If-None-Match' => $etag },            304 ],
            [ 'If-None-Match in a list',      { 'If-None-Match' => "\"x\", $etag" },   304 ],
            [ 'If-None-Match *',              { 'If-None-Match' => '*' },              304 ],
            [ 'If-None-Match other tag',      { 'If-None-Match' => '"other"' },        200 ],
            [ 'If-Modified-Since same time',  { 'If-Modified-Since' => $lm },          304 ],
            [ 'If-Modified-Since later',      { 'If-Modified-Since' => $newer },       304 ],
            [ 'If-Modified-Since earlier',    { 'If-Modified-Since' => $older },       200 ],
            [ 'If-Modified-Since garbage',    { 'If-Modified-Since' => 'yesterday' },  200 ],
            [ 'If-Match same tag',            { 'If-Match' => $etag },                 200 ],
            [ 'If-Match *',                   { 'If-Match' => '*' },                   200 ],
            [ 'If-Match other tag',           { 'If-Match' => '"other"' },             412 ],
            [ 'If-Unmodified-Since same',     { 'If-Unmodified-Since' => $lm },        200 ],
            [ 'If-Unmodified-Since earlier',  { 'If-Unmodified-Since' => $older },     412 ],
            [ 'If-None-Match wins over IMS',
              { 'If-None-Match' => '"other"', 'If-Modified-Since' => $lm }, 200 ],
        ) {
            my ($name, $headers, $want) = @$case;
            my $res = $srv->get($base, $headers);
            is($res->{status}, $want, $name);
            if ($want == 304) {
                is($res->{content} // '', '', "$name: no body");
                is($res->{headers}{etag}, $etag, "$name: ETag repeated");
            } elsif ($want == 200) {
                is($res->{content}, $body, "$name: full body");
            }
        }
    };
}

subtest 'a 304 on a kept-alive connection leaves it usable' => sub {
    my $etag = $srv->get('/page.txt')->{headers}{etag};
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /page.txt HTTP/1.1\r\nHost: localhost\r\n"
        . "If-None-Match: $etag\r\n\r\n"
        . "GET /page.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    my $r1 = OstrelTest::read_response($s);
    is($r1->{status}, 304, '304 first');
    my $r2 = OstrelTest::read_response($s);
    is($r2->{status}, 200, 'then 200');
    is($r2->{body}, $body, 'with the body');
};

is($srv->stop, 0, 'clean stop');
done_testing;
