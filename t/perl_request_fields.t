# The request object's field accessors seen from a handler: each setter
# returns the value before the call, undef clears a string field, integer
# fields store 0 for undef, read-only fields take no value, the linked
# request objects, no_cache's headers, content_languages, finfo's stat
# cache, and the usage message of every method called with a wrong number
# of arguments.
use strict;
use warnings;
use Test::More;
use OstrelTest;

# [ name, Perl code run with $r (its value is printed), expected ]
my @cases = (
    # string fields: old value, new value, then the old one put back
    map({ my ($f, $old) = @$_;
          [ "string $f", "my \$o = \$r->$f('new-$f'); my \$n = \$r->$f; \$r->$f(\$o); "
                         . "show(\$o) . ',' . show(\$n) . ',' . show(\$r->$f)",
            "$old,new-$f,$old" ] }
        [ the_request      => 'GET /fields/page?a=1&b=2 HTTP/1.0' ],
        [ hostname         => 'fields.example' ],
        [ method           => 'GET' ],
        [ content_type     => 'undef' ],
        [ handler          => 'perl-script' ],
        [ content_encoding => 'undef' ],
        [ content_language => 'undef' ],
        [ uri              => '/fields/page' ],
        [ query_string     => 'a=1&b=2' ],
        [ status_line      => 'undef' ]),
    [ 'filename is the mapped path', 'show($r->filename) =~ m{/htdocs/fields/page$} ? 1 : 0', 1 ],
    [ 'path_info set and read', 'my $o = $r->path_info("/x"); show($r->path_info)', '/x' ],
    [ 'undef clears a string field',
      '$r->content_type("text/x-a"); my $o = $r->content_type(undef); '
      . 'show($o) . "," . show($r->content_type)', 'text/x-a,undef' ],
    [ 'an undefined variable clears too', 'my $u; $r->hostname($u); show($r->hostname)', 'undef' ],
    [ 'setting method leaves method_number',
      '$r->method("POST"); my $n = $r->method_number; $r->method("GET"); $n', '0' ],
    # integer fields
    [ 'status returns the old value', 'my $o = $r->status(404); my $n = $r->status; '
      . '$r->status(200); "$o,$n"', '200,404' ],
    [ 'status without a value changes nothing', '$r->status; $r->status', '200' ],
    [ 'allowed get/set', 'my $o = $r->allowed(5); my $n = $r->allowed; $r->allowed($o); "$o,$n"',
      '0,5' ],
    [ 'undef stores 0', '$r->allowed(7); $r->allowed(undef); $r->allowed', '0' ],
    [ 'proxyreq get/set', 'my $o = $r->proxyreq(1); my $n = $r->proxyreq(0); "$o,$n"', '0,1' ],
    [ 'method_number get/set', 'my $o = $r->method_number(2); my $n = $r->method_number(0); '
      . '"$o,$n"', '0,2' ],
    # read-only fields
    [ 'protocol', '$r->protocol', 'HTTP/1.0' ],
    [ 'header_only on GET', '$r->header_only', '0' ],
    [ 'request_time is now', 'abs($r->request_time - time) < 30 ? 1 : 0', '1' ],
    [ 'location of the section', 'show($r->location)', '/fields' ],
    # linked requests and other objects
    [ 'last without next is the request', '${ $r->last } == $$r ? 1 : 0', '1' ],
    [ 'main of a main request', 'show($r->main)', 'undef' ],
    [ 'prev and next', 'show($r->prev) . "," . show($r->next)', 'undef,undef' ],
    [ 'is_main', '$r->is_main', '1' ],
    [ 'is_initial_req', '$r->is_initial_req', '1' ],
    [ 'connection object', 'ref $r->connection', 'Ostrel::Connection' ],
    [ 'server of a request', 'ref $r->server', 'Ostrel::Server' ],
    [ 'server of the class', 'ref(Ostrel->server)', 'Ostrel::Server' ],
    [ 'bytes_sent before the body', '$r->bytes_sent', '0' ],
    [ 'sub-requests inherit the methods', 'join ",", @Ostrel::SubRequest::ISA', 'Ostrel' ],
    [ 'a second bootstrap', 'Ostrel->bootstrap ? join(",", @Ostrel::SubRequest::ISA) : "false"', 'Ostrel' ],
    # no_cache and its headers
    [ 'no_cache 1 sets both headers', 'my $o = $r->no_cache(1); '
      . 'join ",", $o, show($r->header_out("Pragma")), show($r->header_out("Cache-control"))',
      '0,no-cache,no-cache' ],
    [ 'no_cache 0 removes them', '$r->no_cache(1); my $o = $r->no_cache(0); '
      . 'join ",", $o, show($r->header_out("Pragma")), show($r->header_out("Cache-control"))',
      '1,undef,undef' ],
    [ 'a plain read at 0 touches no header', '$r->header_out(Pragma => "mine"); $r->no_cache; '
      . 'my $p = $r->header_out("Pragma"); $r->header_out(Pragma => undef); $p', 'mine' ],
    # content_languages
    [ 'content_languages empty', 'scalar @{ $r->content_languages }', '0' ],
    [ 'content_languages set', '$r->content_languages(["en", "de"]); '
      . 'join ",", @{ $r->content_languages }', 'en,de' ],
    [ 'content_languages ignores a non-array', '$r->content_languages("fr"); '
      . 'join ",", @{ $r->content_languages }', 'en,de' ],
    # finfo: the request's file does not exist
    [ 'finfo loads the stat cache', '$r->finfo; (-e _) ? 1 : 0', '0' ],
    [ 'finfo returns the glob of _', 'my $g = $r->finfo; ref($g) . "," . ((-e $g) ? 1 : 0)',
      'GLOB,0' ],
    [ 'finfo with a non-object', 'eval { $r->finfo(\ "x") }; $@ =~ /^statbuf is not an object/ ? 1 : $@',
      '1' ],
    [ 'finfo with a short buffer',
      'eval { $r->finfo(bless \ (my $s = "abc"), "Buf") }; '
      . '$@ =~ /^statbuf size mismatch, got 3, wanted (\d+)/ ? "got 3" : $@', 'got 3' ],
);

# [ Perl code that must croak, the usage message ]
my @usage = (
    [ 'Ostrel::status()',                      'Usage: Ostrel::status(r, ...)' ],
    [ 'Ostrel::uri()',                         'Usage: Ostrel::uri(r, ...)' ],
    [ 'Ostrel::main($r, 1)',                   'Usage: Ostrel::main(r)' ],
    [ 'Ostrel::last()',                        'Usage: Ostrel::last(r)' ],
    [ 'Ostrel::protocol($r, "x")',             'Usage: Ostrel::protocol(r)' ],
    [ 'Ostrel::header_only($r, 1)',            'Usage: Ostrel::header_only(r)' ],
    [ 'Ostrel::request_time($r, 1)',           'Usage: Ostrel::request_time(r)' ],
    [ 'Ostrel::location($r, 1)',               'Usage: Ostrel::location(r)' ],
    [ 'Ostrel::server()',                      'Usage: Ostrel::server(rsv)' ],
    [ 'Ostrel::connection($r, 1)',             'Usage: Ostrel::connection(r)' ],
    [ 'Ostrel::request(1, 2, 3)',              'Usage: Ostrel::request(self, r=NULL)' ],
    [ 'Ostrel::finfo($r, 1, 2)',               'Usage: Ostrel::finfo(r, sv_statbuf=Nullsv)' ],
    [ 'Ostrel::content_languages($r, 1, 2)',   'Usage: Ostrel::content_languages(r, avrv=Nullsv)' ],
    [ 'Ostrel::header_in($r)',                 'Usage: Ostrel::header_in(r, key, ...)' ],
    [ 'Ostrel::cgi_header_out($r)',            'Usage: Ostrel::cgi_header_out(r, key, ...)' ],
    [ 'Ostrel::headers_in($r, 1)',             'Usage: Ostrel::headers_in(r)' ],
    [ 'Ostrel::err_headers_out()',             'Usage: Ostrel::err_headers_out(r, ...)' ],
    [ 'Ostrel::notes()',                       'Usage: Ostrel::notes(r, key=NULL, ...)' ],
    [ 'Ostrel::pnotes($r, 1, 2, 3)',           'Usage: Ostrel::pnotes(r, k=Nullsv, val=Nullsv)' ],
    [ 'Ostrel::cgi_env()',                     'Usage: cgi_env(r, key=NULL, ...)' ],
    [ 'Ostrel::cgi_var()',                     'Usage: cgi_var(r, key=NULL, ...)' ],
    [ 'Ostrel::subprocess_env()',              'Usage: subprocess_env(r, key=NULL, ...)' ],
    [ 'Ostrel::dir_config()',                  'Usage: dir_config(r, key=NULL, ...)' ],
    [ 'Ostrel::Server::dir_config()',          'Usage: dir_config(r, key=NULL, ...)' ],
    [ 'Ostrel::send_http_header($r, 1, 2)',    'Usage: Ostrel::send_http_header(r, type=NULL)' ],
    [ 'Ostrel::basic_http_header()',           'Usage: Ostrel::basic_http_header(r)' ],
    [ 'Ostrel::print()',                       'Usage: print(r, ...)' ],
    [ 'Ostrel::PRINT()',                       'Usage: PRINT(r, ...)' ],
    [ 'Ostrel::write($r)',                     'Usage: write(r, sv_buffer, sv_length=-1, offset=0)' ],
    [ 'Ostrel::WRITE($r, 1, 2, 3, 4)',         'Usage: WRITE(r, sv_buffer, sv_length=-1, offset=0)' ],
    [ 'Ostrel::write_client()',                'Usage: Ostrel::write_client(r, ...)' ],
    [ 'Ostrel::rflush($r, 1)',                 'Usage: Ostrel::rflush(r)' ],
    [ 'Ostrel::send_fd($r)',                   'Usage: Ostrel::send_fd(r, f, length=-1)' ],
);

my $code = <<'PERL';
package My::Fields;
use strict;
use warnings;
our (@CASES, @USAGE);
sub show { my $v = shift; defined $v ? $v : 'undef' }
sub handler {
    my $r = shift;
    my @out;
    for my $c (@CASES) {
        my $v = eval { $c->[1]->($r) };
        $v = "died: $@" unless defined $v;
        $v =~ s/\n/\\n/g;
        push @out, "$c->[0]=$v";
    }
    for my $u (@USAGE) {
        my $ok = eval { $u->[1]->($r); 1 };
        my $err = $ok ? 'no error' : $@;
        $err =~ s/ at \S+ line \d+\.\n\z//;
        push @out, "$u->[0]=$err";
    }
    $r->status(200);
    $r->header_out('X-Header-Only' => $r->header_only);
    $r->send_http_header('text/plain');
    print map { "$_\n" } @out;
    return 0;
}
PERL
for my $c (@cases) {
    $code .= "push \@CASES, [ q\x00$c->[0]\x00, sub { my \$r = shift; $c->[1] } ];\n";
}
for my $u (@usage) {
    $code .= "push \@USAGE, [ q\x00$u->[0]\x00, sub { my \$r = shift; $u->[0] } ];\n";
}
$code .= "1;\n";

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/fields.pl
<Location /fields>
  SetHandler perl-script
  PerlHandler My::Fields
</Location>
CONF
    files => { 'conf/fields.pl' => $code, 'htdocs/fields/.keep' => '' },
);

my $raw = $srv->raw("GET /fields/page?a=1&b=2 HTTP/1.0\r\nHost: fields.example\r\n\r\n");
my ($head, $body) = split /\r\n\r\n/, $raw, 2;
like($head, qr{^HTTP/1\.\d 200 }, 'the handler answers 200');
my %got = map { /^(.*?)=(.*)$/ ? ($1 => $2) : () } split /\n/, $body // '';

subtest 'get/set contracts' => sub {
    for my $c (@cases) {
        is($got{ $c->[0] }, $c->[2], $c->[0]);
    }
};

subtest 'usage messages' => sub {
    for my $u (@usage) {
        is($got{ $u->[0] }, $u->[1], $u->[0]);
    }
};

like($head, qr/^Content-Language: en, de\r?$/m, 'content_languages reach the response');
unlike($head, qr/^Pragma:/mi, 'the cleared no-cache header is not sent');

like($head, qr/^X-Header-Only: 0\r?$/m, 'header_only is 0 for GET');
like($srv->raw("HEAD /fields/page HTTP/1.0\r\n\r\n"), qr/^X-Header-Only: 1\r?$/m,
     'and 1 for HEAD');

is($srv->stop, 0, 'stops');
done_testing;
