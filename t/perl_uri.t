# Ostrel::URI from Perl: parsed_uri of a request with path info, rpath,
# parse with and without a URI, unparse and its password flag, component
# setters that change nothing else, malformed URIs, values refused in a
# component, errors, objects refused after their request; and the URL
# unescaping methods of the request class.
use strict;
use warnings;
use Test::More;
use JSON::PP;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/uri.pl
<Location /uri>
  SetHandler perl-script
  PerlHandler My::Uri
</Location>
CONF
    files => { 'htdocs/uri/script' => "x\n", 'conf/uri.pl' => <<'PERL' },
package My::Uri;
use strict;
use warnings;
use Ostrel ();
use JSON::PP;
our $kept;
sub show { my $v = shift; defined $v ? $v : 'undef' }
sub parts {
    my $u = shift;
    return { map { $_ => show($u->$_) }
             qw(scheme hostinfo user password hostname port path query fragment path_info) };
}
sub err { my $code = shift; eval { $code->(); 1 } ? 'no error' : "$@" }
sub handler {
    my $r = shift;
    my %out;
    my $q = $r->query_string // '';
    if ($q eq 'kept') {
        $out{kept} = err(sub { $kept->path });
    } elsif ($q eq 'inject') {
        my $u = Ostrel::URI->parse($r, "http://h/a\r\nX-Evil: 1");
        $r->header_out('X-Loc' => $u->unparse);
        $out{path} = $u->path;
    } else {
        my $p = $r->parsed_uri;
        $kept = $p;
        $out{parsed} = parts($p);
        $out{rpath} = show($p->rpath);
        $p->path_info($p->path);
        $out{rpath_whole} = show($p->rpath);
        $p->path_info(undef);
        $out{rpath_none} = show($p->rpath);
        $out{self} = Ostrel::URI->parse($r)->unparse;
        my $u = Ostrel::URI->parse($r, 'http://user:pw@example.com:8080/p/a?q=1#frag');
        $out{full} = parts($u);
        $out{unparse} = [ $u->unparse, $u->unparse(0), $u->unparse(8), $u->unparse(1) ];
        $out{set_port} = [ $u->port(9090), $u->port, $u->hostinfo, $u->unparse ];
        $u->port(70000);
        $out{port_70000} = $u->unparse;
        $out{set_host} = [ $u->hostname('other.test'), $u->hostinfo, $u->unparse ];
        $out{set_scheme} = [ $u->scheme(undef), show($u->scheme) ];
        my @bad;
        for my $text ('http://[::1', '::::', 'http://h:99999999/x', "%zz\x01", '', '//h/p', '?only') {
            my $m = Ostrel::URI->parse($r, $text);
            push @bad, [ $text, show($m->unparse), show($m->path) ];
        }
        $out{malformed} = \@bad;
        $out{errors} = [
            err(sub { $u->path("/a\r\nX-Evil: 1") }),
            err(sub { $u->query("a\0b") }),
            err(sub { $u->hostname("h\n") }),
            err(sub { Ostrel::URI::path($r) }),
            err(sub { Ostrel::URI::DESTROY("x") }),
            err(sub { Ostrel::URI::parse('Ostrel::URI') }),
            err(sub { Ostrel::URI::rpath() }),
            err(sub { $u->unparse(1, 2) }),
            err(sub { Ostrel::URI::scheme() }),
            err(sub { Ostrel::parsed_uri() }),
        ];
        $out{path_after} = $u->path;
        my $d = Ostrel::URI->parse($r, 'http://h/');
        $d->DESTROY;
        $out{destroyed} = err(sub { $d->path });
        my $orig = Ostrel::URI->parse($r, 'http://h/copy');
        { my $copy = bless \(my $addr = $$orig), 'Ostrel::URI'; }
        $out{copy_freed} = err(sub { $orig->path });
        $out{forged} = err(sub { (bless \(my $n = 12345), 'Ostrel::URI')->path });

        my $info = "a+b%20c%zz";
        $out{info} = [ Ostrel::unescape_url_info($info), $info ];
        $out{info_empty} = [ map { show(Ostrel::unescape_url_info($_)) } '', undef ];
        $out{info_const} = Ostrel::unescape_url_info("x%41+");
        my $url = "a%20b%2Fc+d%zz";
        $out{url} = [ Ostrel::unescape_url($url), $url ];
        $out{url_const} = err(sub { Ostrel::unescape_url("x%20") });
        $out{unescape_errors} = [
            err(sub { Ostrel::unescape_url() }),
            err(sub { Ostrel::unescape_url_info(1, 2) }),
            err(sub { $r->slurp_filename(1) }),
        ];
    }
    $r->send_http_header('application/json');
    print JSON::PP->new->canonical->encode(\%out);
    return 0;
}
1;
PERL
);

my $res = $srv->get('/uri/script/extra?x=1');
is($res->{status}, 200, 'handler answered') or diag($res->{content}, $srv->error_log);
my $o = decode_json($res->{content});
my $port = $srv->port;

subtest 'parsed_uri and rpath' => sub {
    is($o->{parsed}{path}, '/uri/script/extra', 'path');
    is($o->{parsed}{query}, 'x=1', 'query');
    is($o->{parsed}{path_info}, '/extra', 'path info of the request');
    is($o->{rpath}, '/uri/script', 'rpath drops the path info');
    is($o->{rpath_whole}, 'undef', 'path info as long as the path: undef');
    is($o->{rpath_none}, '/uri/script/extra', 'no path info: the path');
};

subtest 'parse and unparse' => sub {
    is($o->{self}, "http://localhost:$port/uri/script/extra?x=1", 'parse without a URI: the request URL');
    is_deeply($o->{full}, { scheme => 'http', hostinfo => 'user:pw@example.com:8080', user => 'user',
                            password => 'pw', hostname => 'example.com', port => '8080', path => '/p/a',
                            query => 'q=1', fragment => 'frag', path_info => 'undef' }, 'components');
    is_deeply($o->{unparse}, [ 'http://user@example.com:8080/p/a?q=1#frag',
                               'http://user:XXXXXXXX@example.com:8080/p/a?q=1#frag',
                               'http://user:pw@example.com:8080/p/a?q=1#frag', '/p/a?q=1#frag' ],
              'the password is omitted by default');
    is_deeply($o->{set_port}, [ '8080', '9090', 'user:pw@example.com:8080',
                                'http://user@example.com:9090/p/a?q=1#frag' ],
              'port sets the text and number, hostinfo stays');
    like($o->{port_70000}, qr{example\.com:4464/}, 'port 70000 keeps 16 bits');
    is_deeply($o->{set_host}, [ 'example.com', 'user:pw@example.com:8080',
                                'http://user@other.test:4464/p/a?q=1#frag' ], 'hostname alone changes');
    is_deeply($o->{set_scheme}, [ 'http', 'undef' ], 'an undefined scheme is removed');
    is(scalar @{ $o->{malformed} }, 7, 'malformed URIs parse without a crash');
    is($o->{path_after}, '/p/a', 'refused values change nothing');
};

subtest 'errors' => sub {
    my @want = (
        qr/^Ostrel::URI::path: a URI component may not hold NUL, CR or LF/,
        qr/^Ostrel::URI::query: a URI component may not hold NUL, CR or LF/,
        qr/^Ostrel::URI::hostname: a URI component may not hold NUL, CR or LF/,
        qr/^uri is not of type Ostrel::URI/,
        qr/^uri is not a reference/,
        qr/^\QUsage: Ostrel::URI::parse(self, r, uri=NULL)\E/,
        qr/^\QUsage: Ostrel::URI::rpath(uri)\E/,
        qr/^\QUsage: Ostrel::URI::unparse(uri, flags=UNP_OMITPASSWORD)\E/,
        qr/^\QUsage: Ostrel::URI::scheme(uri, ...)\E/,
        qr/^\QUsage: Ostrel::parsed_uri(r)\E/,
    );
    like($o->{errors}[$_], $want[$_], "case $_") for 0 .. $#want;
    like($o->{destroyed}, qr/^Ostrel::URI object used after it was destroyed/, 'after DESTROY');
    like($o->{copy_freed}, qr/^Ostrel::URI object used after it was destroyed/,
         'a copy of the address blessed anew frees the record once');
    like($o->{forged}, qr/^Ostrel::URI object used after it was destroyed/, 'a made-up address');
    like(decode_json($srv->get('/uri/script?kept')->{content})->{kept},
         qr/^Ostrel::URI object used after its request ended/, 'kept past its request');
};

subtest 'a parsed CR LF never reaches the response head' => sub {
    my ($raw) = $srv->raw("GET /uri/script?inject HTTP/1.0\r\nHost: localhost\r\n\r\n");
    my ($head) = split /\r\n\r\n/, $raw, 2;
    like($head, qr{^HTTP/1\.\d 200 }, 'answered');
    unlike($head, qr/X-Evil/i, 'no header injected');
};

subtest 'unescape_url and unescape_url_info' => sub {
    is_deeply($o->{info}, [ 'a b c%zz', 'a b c%zz' ], 'unescape_url_info decodes the caller variable too');
    is_deeply($o->{info_empty}, [ 'undef', 'undef' ], 'empty or undef: undef');
    is($o->{info_const}, 'xA ', 'a constant is decoded, not changed');
    is_deeply($o->{url}, [ 'a b/c+d%zz', 'a b/c+d%zz' ], 'unescape_url keeps + and bad escapes');
    like($o->{url_const}, qr/^Modification of a read-only value/, 'unescape_url of a constant');
    like($o->{unescape_errors}[0], qr/^\QUsage: Ostrel::unescape_url(sv)\E/, 'usage');
    like($o->{unescape_errors}[1], qr/^\QUsage: Ostrel::unescape_url_info(url)\E/, 'usage');
    like($o->{unescape_errors}[2], qr/^\QUsage: Ostrel::slurp_filename(r)\E/, 'usage');
};

done_testing;
