# A request body the server refuses never looks like a complete one: the
# read gives an error, and the client gets 400 (bad framing) or 413 (over
# LimitRequestBody) even when the handler ignores the error and answers
# 200 (a C handler and a Perl handler that both do), also under
# Expect: 100-continue.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/careless.pl
<Location /c>
  SetHandler test-careless
  LimitRequestBody 1000
</Location>
<Location /cgi>
  SetHandler perl-script
  PerlHandler My::Cgi
</Location>
<Location /perl>
  SetHandler perl-script
  PerlHandler My::Careless
  LimitRequestBody 1000
</Location>
CONF
    files => {
        'conf/careless.pl' => <<'PERL',
package My::Careless;
use strict;
use warnings;
sub handler {
    my $r = shift;
    my ($total, $buf) = (0, '');
    while (1) {
        my $n = $r->read_client_block($buf, 8192);
        last if !$n;
        $total += $n;
    }
    $r->send_http_header('text/plain');
    print "read $total\n";
    return 0;
}
package My::Cgi;
sub handler {
    my $r = shift;
    my $len = $ENV{CONTENT_LENGTH} // 'unset';
    my $got = read(STDIN, my $body, $len eq 'unset' ? 0 : $len);
    $r->send_http_header('text/plain');
    print "CONTENT_LENGTH=$len got=$got body=$body\n";
    return 0;
}
1;
PERL
    },
);

sub chunked { my ($body) = @_; return ('Transfer-Encoding: chunked', $body) }

my $ext = 'a' x 100_000;
# name, extra header lines, body, status the client must get
my @cases = (
    [ 'chunk size ffffffffffffffffff', [ 'Transfer-Encoding: chunked' ],
      "ffffffffffffffffff\r\nabc\r\n0\r\n\r\n", 400 ],
    [ 'chunk size 10000000000000005', [ 'Transfer-Encoding: chunked' ],
      "10000000000000005\r\nabc\r\n0\r\n\r\n", 400 ],
    [ 'chunk size -5', [ 'Transfer-Encoding: chunked' ], "-5\r\nabc\r\n0\r\n\r\n", 400 ],
    [ '100 KB chunk extension', [ 'Transfer-Encoding: chunked' ],
      "3;x=$ext\r\nabc\r\n0\r\n\r\n", 400 ],
    [ 'chunk data without its CRLF', [ 'Transfer-Encoding: chunked' ],
      "3\r\nabcdef\r\n0\r\n\r\n", 400 ],
    [ 'Content-Length over the limit', [ 'Content-Length: 2000' ], 'x' x 2000, 413 ],
    [ 'chunked over the limit', [ 'Transfer-Encoding: chunked' ],
      join('', ("200\r\n" . ('y' x 512) . "\r\n") x 4) . "0\r\n\r\n", 413 ],
    [ 'Content-Length over the limit, 100-continue',
      [ 'Content-Length: 2000', 'Expect: 100-continue' ], 'x' x 2000, 413 ],
    [ 'chunked over the limit, 100-continue',
      [ 'Transfer-Encoding: chunked', 'Expect: 100-continue' ],
      join('', ("200\r\n" . ('y' x 512) . "\r\n") x 4) . "0\r\n\r\n", 413 ],
    [ 'bad chunk size, 100-continue', [ 'Transfer-Encoding: chunked', 'Expect: 100-continue' ],
      "zz\r\nabc\r\n0\r\n\r\n", 400 ],
);

for my $where ('/c', '/perl') {
    subtest "refused bodies at $where" => sub {
        for my $case (@cases) {
            my ($name, $headers, $body, $want) = @$case;
            my $req = "POST $where HTTP/1.1\r\nHost: x\r\n" . join('', map {"$_\r\n"} @$headers)
                . "\r\n" . $body;
            # a client that expects 100 Continue sends its body when it
            # comes (or after a second without an answer), as curl does
            my $s = $srv->connect;
            my $res = '';
            if (grep { /100-continue/ } @$headers) {
                my ($head, $rest) = split /\r\n\r\n/, $req, 2;
                OstrelTest::send_all($s, "$head\r\n\r\n");
                ($res) = OstrelTest::read_until_close($s, 1);
                OstrelTest::send_all($s, $rest) if $res eq '' || $res =~ /\A\S+ 100 /;
            } else {
                OstrelTest::send_all($s, $req);
            }
            $res .= (OstrelTest::read_until_close($s, 10))[0];
            close $s;
            # skip a 100 Continue, if any
            $res =~ s{\AHTTP/1\.1 100 Continue\r\n\r\n}{};
            my ($status) = $res =~ m{\AHTTP/1\.1 (\d{3})};
            # Perl's read_client_block takes no chunked body it cannot give
            # a length first: the body is all here before the handler runs
            # (also one invited by 100 Continue, which the server gathers
            # first) and is turned into a Content-Length body, or refused
            # then (400, 413)
            is($status, $want, "$name: $want");
            unlike($res, qr/\bread \d+/, "$name: not the handler's answer");
        }
        # a good body is still read whole
        my $res = $srv->raw("POST $where HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
            . "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
        like($res, qr{\AHTTP/1\.1 200 .*read 5}s, 'a good chunked body: 200 and every byte')
            if $where eq '/c';
    };
}

subtest 'a chunked body reaches CGI code with CONTENT_LENGTH' => sub {
    my $s = $srv->connect;
    OstrelTest::send_all($s, "POST /cgi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        . "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
        . "POST /cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    my $r = OstrelTest::read_response($s);
    is($r && $r->{body}, "CONTENT_LENGTH=11 got=11 body=hello world\n", 'dechunked, with its length');
    $r = OstrelTest::read_response($s);
    is($r && $r->{body}, "CONTENT_LENGTH=3 got=3 body=abc\n", 'the pipelined request after it');
};

like($srv->error_log, qr/request body larger than LimitRequestBody/, 'the refusals are logged');
ok($srv->alive, 'server alive');
done_testing;
