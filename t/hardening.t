# Requests that try to reach what no client should: per-directory
# configuration files, environment variables that steer scripts, a Host
# field that contradicts the request line, chunk sizes that overflow; and a
# request naming the server by its own address, which is not a proxy
# request; and keep-alive after a 100-continue request the server does not
# read the body of.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
AccessFileName .access
<Location /env>
  SetHandler test-env
</Location>
<Location /echo>
  SetHandler test-echo
</Location>
LimitRequestBody 1000
CONF
    files => {
        'htdocs/page.txt'       => "page\n",
        'htdocs/d/.access'      => "# nothing\n",
        'htdocs/d/.htpasswd'    => "alice:xyz\n",
        'htdocs/d/.htaccess'    => "# not read here\n",
        'htdocs/d/visible.txt'  => "visible\n",
    },
);

subtest 'per-directory configuration files are never served' => sub {
    for my $case (['/d/.access', 403], ['/d/.htpasswd', 403], ['/d/.htaccess', 403],
                  ['/d/visible.txt', 200]) {
        my ($path, $want) = @$case;
        my $res = $srv->get($path);
        is($res->{status}, $want, "$path answers $want");
        unlike($res->{content}, qr/alice|nothing/, "$path shows nothing of the file");
    }
    ok($srv->wait_for_log(qr/per-directory configuration file: \S+\.htpasswd/),
       'the refusal is logged');
};

subtest 'client headers that would steer scripts stay out of the environment' => sub {
    my $res = $srv->get('/env', { 'Proxy' => 'http://evil.example:3128/',
                                             'X_Forwarded_For' => '10.9.9.9',
                                             'X-Trace' => 'kept' });
    is($res->{status}, 200, 'the handler answers');
    unlike($res->{content}, qr/^HTTP_PROXY=/m, 'no HTTP_PROXY from a Proxy header');
    unlike($res->{content}, qr/10\.9\.9\.9/, 'a header name with an underscore is dropped');
    like($res->{content}, qr/^HTTP_X_TRACE=kept$/m, 'ordinary headers are passed');
};

subtest 'the Host field is checked even after an absolute URI' => sub {
    my $port = $srv->port;
    my $res = $srv->raw("GET http://localhost:$port/page.txt HTTP/1.1\r\nHost: a b\r\n\r\n");
    like($res, qr{^HTTP/1\.1 400 }, 'an invalid Host is refused');
    $res = $srv->raw("GET http://127.0.0.1:$port/page.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     . "Connection: close\r\n\r\n");
    like($res, qr{^HTTP/1\.1 200 .*page\n\z}s, 'our own address in the request line is served');
};

subtest 'a chunk size that overflows is refused' => sub {
    my $res = $srv->raw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        . "1\r\na\r\n7fffffffffffffff\r\n");
    like($res, qr{^HTTP/1\.1 (?:400|413) }, 'the body is refused');
    is($srv->get('/page.txt')->{status}, 200, 'the server goes on');
};

subtest 'keep-alive after an Expect: 100-continue request for a file' => sub {
    my $head = "GET /page.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
             . "Content-Length: 3\r\n\r\n";
    my $res = $srv->raw($head . "abc" . "GET /d/visible.txt HTTP/1.1\r\nHost: x\r\n"
                        . "Connection: close\r\n\r\n");
    like($res, qr{page\n.*HTTP/1\.1 200 .*visible\n}s,
         'a body sent without waiting is skipped and the next request answered');
    my $s = $srv->connect;
    OstrelTest::send_all($s, $head);
    my $r = OstrelTest::read_response($s, timeout => 5);
    is($r && $r->{status}, 200, 'a body held back for 100 Continue: the file is served');
    like($r && $r->{headers}{connection}, qr/close/i, 'and the connection is announced closed');
};

done_testing();
