# Every HTTP/1.1 response is framed (Content-Length or chunked), also on
# a connection that closes after it; HTTP/1.0 clients get bodies delimited
# by the close. An HTTP/0.9 request is answered 400 and closed at once;
# directories are listed only where Options Indexes says so; a Location
# dropped for holding CR or LF gives a 500 and a log line, not a redirect
# without a target.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(time);
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
MaxKeepAliveRequests 1
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/frame.pl
<Location /perl>
  SetHandler perl-script
  PerlHandler My::Frame
</Location>
<Directory {{ROOT}}/htdocs/listed>
  Options Indexes
</Directory>
CONF
    files => {
        'htdocs/noindex/secret.txt' => "secret\n",
        'htdocs/listed/shown.txt'   => "shown\n",
        'conf/frame.pl'             => <<'PERL',
package My::Frame;
use strict;
use warnings;
sub handler {
    my $r = shift;
    if ($r->uri eq '/perl/redirect') {
        $r->header_out(Location => "http://example.com/\r\nX-Evil: yes");
        return 302;
    }
    $r->send_http_header('text/plain');
    print "unframed body\n";
    return 0;
}
1;
PERL
    },
);

subtest 'HTTP/1.1 responses are framed whether the connection stays or not' => sub {
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /perl/a HTTP/1.1\r\nHost: x\r\n\r\n"
        . "GET /perl/b HTTP/1.1\r\nHost: x\r\n\r\n");
    for my $n (1, 2) {
        my $r = OstrelTest::read_response($s);
        is($r && $r->{headers}{'transfer-encoding'}, 'chunked', "response $n chunked");
        is($r && $r->{body}, "unframed body\n", "response $n whole");
        like($r && $r->{headers}{connection}, $n == 2 ? qr/close/i : qr/keep-alive/i,
            $n == 2 ? 'the last one allowed closes the connection' : 'kept alive');
    }
    my $raw = $srv->raw("GET /perl/c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    like($raw, qr{\r\nTransfer-Encoding: chunked\r\n.*\r\n\r\ne\r\nunframed body\n\r\n0\r\n\r\n\z}s,
        'Connection: close: chunked to its last chunk');
    $raw = $srv->raw("GET /perl/d HTTP/1.0\r\n\r\n");
    unlike($raw, qr/Transfer-Encoding/i, 'HTTP/1.0: not chunked');
    like($raw, qr{\r\n\r\nunframed body\n\z}, 'HTTP/1.0: delimited by the close');
};

subtest 'an HTTP/0.9 request is answered 400 and closed at once' => sub {
    my $t = time;
    my ($raw, $closed) = $srv->raw("GET /\r\n", timeout => 5);
    like($raw, qr{\AHTTP/1\.1 400 }, "answered 400");
    ok($closed, 'closed');
    cmp_ok(time - $t, '<', 2, 'at once');
};

subtest 'directories are listed only with Options Indexes' => sub {
    my $res = $srv->get('/noindex/');
    is($res->{status}, 403, 'no listing by default');
    unlike($res->{content}, qr/secret\.txt/, 'the file names are not shown');
    $res = $srv->get('/listed/');
    is($res->{status}, 200, 'a listing where Options Indexes is set');
    like($res->{content}, qr/shown\.txt/, 'with its files');
};

subtest 'a Location holding CR LF gives 500' => sub {
    my $raw = $srv->raw("GET /perl/redirect HTTP/1.0\r\n\r\n");
    like($raw, qr{\AHTTP/1\.1 500 }, '500, not a redirect without its target');
    unlike($raw, qr/X-Evil|^Location:/mi, 'nothing of it reaches the client');
    ok($srv->wait_for_log(qr/dropped header Location with CR or LF/), 'logged');
};

done_testing;
