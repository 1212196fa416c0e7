# Sub-requests, internal redirects and request facts through the test
# module: test-subreq (lookup and run), test-redirect, test-info, test-env.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
<Location /subreq>
  SetHandler test-subreq
</Location>
<Location /redirect>
  SetHandler test-redirect
</Location>
<Location /info>
  SetHandler test-info
</Location>
<Location /env>
  SetHandler test-env
</Location>
<Location /echo>
  SetHandler test-echo
</Location>
<Location /info-nc>
  SetHandler test-info
  UseCanonicalName Off
</Location>
<Location /denied>
  Order allow,deny
  Deny from all
</Location>
CONF
    files => {
        'htdocs/page.txt'       => "the page body\n",
        'htdocs/denied/d.txt'   => "denied\n",
        'htdocs/dir/index.html' => "index\n",
    },
);
my $root = $srv->root;
my $port = $srv->port;

sub lines {
    my ($text) = @_;
    return { map { /^(\w+): (.*)$/ ? ($1 => $2) : () } split /\n/, $text };
}

subtest 'sub-request lookups' => sub {
    for my $case (
        [ '/page.txt',    200, "$root/htdocs/page.txt", 'text/plain', '(null)' ],
        [ '/missing.txt', 404, undef,                   undef,         undef ],
        [ '/echo',        200, undef,                   undef,         'test-echo' ],
        [ '/denied/d.txt', 403, undef,                  undef,         undef ],
    ) {
        my ($uri, $status, $file, $type, $handler) = @$case;
        my $res = $srv->get("/subreq?$uri");
        is($res->{status}, 200, "$uri: the main request succeeds");
        my $l = lines($res->{content});
        is($l->{status}, $status, "$uri: sub-request status");
        is($l->{filename}, $file, "$uri: filename") if defined $file;
        like($l->{content_type} // '', qr{^\Q$type\E}, "$uri: content type") if defined $type;
        is($l->{handler}, $handler, "$uri: handler") if defined $handler;
        is($l->{initial}, 0, "$uri: a sub-request is not initial");
    }
};

subtest 'running a sub-request' => sub {
    my $res = $srv->get('/subreq?run=/page.txt');
    is($res->{status}, 200, 'main request');
    like($res->{content}, qr/--- body ---\nthe page body\n\n--- end ---\nrun: 0\n/,
         "the sub-request's body inside the main response");
    unlike($res->{content}, qr{HTTP/1\.}, 'no second status line');

    $res = $srv->get('/subreq?run=/info%3Fa=b');
    like($res->{content}, qr/^initial: 0$/m, 'the handler runs as a sub-request');
    like($res->{content}, qr/^uri: \/info$/m, 'for its URI');
    like($res->{content}, qr/^args: a=b$/m, 'with its query');
};

subtest 'internal redirects' => sub {
    my $res = $srv->get('/redirect?/page.txt');
    is($res->{status}, 200, 'to a file: 200');
    is($res->{content}, "the page body\n", 'its body');
    like($res->{headers}{'content-type'} // '', qr{^text/plain}, "the target's type");

    $res = $srv->get('/redirect?/info%3Fx=1');
    my $l = lines($res->{content});
    is($l->{uri}, '/info', 'to a handler: the new URI');
    is($l->{args}, 'x=1', 'its query');
    is($l->{prev_uri}, '/redirect', 'prev is the redirecting request');
    is($l->{redirect_url}, '/redirect', 'REDIRECT_URL');
    is($l->{initial}, 0, 'not initial');

    $res = $srv->get('/redirect?/missing.txt');
    is($res->{status}, 404, 'to a missing file: 404');
    $res = $srv->get('/redirect?/denied/d.txt');
    is($res->{status}, 403, 'to a denied file: 403');
    $res = $srv->get('/redirect?/redirect%3F/redirect%3F/page.txt');
    is($res->{content}, "the page body\n", 'redirects chain');
};

subtest 'request facts' => sub {
    my $res = $srv->get('/info?q=1');
    my $l = lines($res->{content});
    is($l->{server_name}, 'localhost', 'server name');
    is($l->{server_port}, $port, 'server port');
    is($l->{url}, "http://localhost:$port/info", 'constructed URL');
    is($l->{initial}, 1, 'initial request');
    is($l->{remote_host}, '127.0.0.1', 'remote host without lookup');
    is($l->{method}, 'GET', 'method');
    is($l->{protocol}, 'HTTP/1.1', 'protocol');
    is($l->{prev_uri}, '(none)', 'no prev');

    my ($raw) = $srv->raw("GET /info-nc HTTP/1.1\r\nHost: other.example:8123\r\nConnection: close\r\n\r\n");
    like($raw, qr/^server_name: other\.example$/m, 'UseCanonicalName Off: the name from Host');
    like($raw, qr/^server_port: 8123$/m, 'and the port from Host');
    like($raw, qr{^url: http://other\.example:8123/info-nc$}m, 'in the constructed URL');
    ($raw) = $srv->raw("GET /info HTTP/1.1\r\nHost: other.example:8123\r\nConnection: close\r\n\r\n");
    like($raw, qr/^server_name: localhost$/m, 'UseCanonicalName On (default): ServerName');
};

subtest 'CGI variables' => sub {
    my $res = $srv->get('/env?a=1&b=two', { 'X-Custom-Thing' => 'custom value' });
    my %env = map { /^([^=]+)=(.*)$/ ? ($1 => $2) : () } split /\n/, $res->{content};
    my %want = (
        SERVER_NAME       => 'localhost',
        SERVER_PORT       => $port,
        SERVER_PROTOCOL   => 'HTTP/1.1',
        REQUEST_METHOD    => 'GET',
        QUERY_STRING      => 'a=1&b=two',
        REQUEST_URI       => '/env?a=1&b=two',
        REMOTE_ADDR       => '127.0.0.1',
        GATEWAY_INTERFACE => 'CGI/1.1',
        DOCUMENT_ROOT     => "$root/htdocs",
        HTTP_USER_AGENT   => 'ostrel-test/1',
        HTTP_X_CUSTOM_THING => 'custom value',
        SERVER_ADMIN      => 'admin@localhost',
    );
    is($env{$_}, $want{$_}, $_) for sort keys %want;
    like($env{SERVER_SOFTWARE} // '', qr{^ostrel/}, 'SERVER_SOFTWARE');
    like($env{REMOTE_PORT} // '', qr/^\d+$/, 'REMOTE_PORT');
    ok(exists $env{SCRIPT_NAME}, 'SCRIPT_NAME');
    like($env{PATH} // '', qr{/}, 'PATH');
};

is($srv->stop, 0, 'clean stop');
done_testing;
