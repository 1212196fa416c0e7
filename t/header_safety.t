# Response headers from modules: a value carrying CR or LF never reaches the
# client (the header is dropped and the drop logged), and redirects built
# from a client's path cannot split the response either.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
<Location /hdr>
  SetHandler test-header
</Location>
CONF
    files => {
        'htdocs/page.txt' => "page\n",
        "htdocs/d\r\nX-Evil: yes/index.html" => "odd directory\n",
    },
);

subtest 'a header with CR LF set by a module is dropped' => sub {
    # HTTP/1.0, so that the body is delimited by the close (not chunked)
    my ($raw) = $srv->raw("GET /hdr HTTP/1.0\r\nHost: localhost\r\n\r\n");
    my ($head, $body) = split /\r\n\r\n/, $raw, 2;
    like($head, qr{^HTTP/1\.1 200 }, 'status 200');
    like($head, qr/^X-Test-Good: fine\r?$/m, 'the harmless header is sent');
    unlike($head, qr/X-Test-Bad/i, 'the bad headers are not');
    unlike($raw, qr/X-Injected/i, 'nothing injected into the head or body');
    is($body // '', "headers set\n", 'body intact');
    ok($srv->wait_for_log(qr/X-Test-Bad/), 'the drop is logged with the header name');
};

subtest 'a redirect to a path holding CR LF is escaped' => sub {
    my ($raw) = $srv->raw("GET /d%0D%0AX-Evil:%20yes HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    my ($head) = split /\r\n\r\n/, $raw, 2;
    my ($status) = $head =~ m{^HTTP/1\.1 (\d{3}) };
    ok(defined $status && $status =~ /^(?:301|400|403|404)$/, "redirected or refused ($status)");
    unlike($head, qr/^X-Evil/mi, 'no header split');
    like($head, qr{^Location: \S*/d%0D%0AX-Evil(?::|%3A)%20yes/\r?$}mi, 'Location percent-encoded')
        if ($status // 0) == 301;
};

subtest 'request header values are not echoed raw into error pages' => sub {
    my ($raw) = $srv->raw("GET /missing%0D%0ASet-Cookie:%20x=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    my ($head) = split /\r\n\r\n/, $raw, 2;
    like($head, qr{^HTTP/1\.1 (?:400|404) }, '404 (or 400)');
    unlike($head, qr/^Set-Cookie/mi, 'no header from the URI');
};

is($srv->stop, 0, 'clean stop');
done_testing;
