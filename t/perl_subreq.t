# Sub-requests, internal redirects and custom responses from Perl: the
# fields of a looked-up sub-request before it runs, run with and without
# its own header, URIs and files it must not serve, a sub-request object
# kept past its request, both redirects (and one to a failing handler),
# and custom_response's storage forms, which hold for one request (and
# its redirects) and never for the next.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $code = <<'PERL';
package My::Sub;
use strict;
use warnings;
use Ostrel ();
our ($KEPT, $ROOT);
($ROOT) = Ostrel->server_root_relative('') =~ m{\A(.*?)/*\z};
sub show { my $v = shift; defined $v ? $v : 'undef' }

sub fields {
    my $r = shift;
    my @out;
    my $s = $r->lookup_uri('/sub/page.html');
    push @out, 'class=' . ref($s), 'status=' . $s->status, 'uri=' . $s->uri,
        'file=' . ($s->filename =~ m{/htdocs/sub/page\.html\z} ? 'mapped' : $s->filename),
        'type=' . show($s->content_type), 'main=' . (${ $s->main } == $$r ? 'r' : 'other'),
        'is_main=' . $s->is_main, 'sent=' . $r->bytes_sent;
    push @out, 'relative=' . $r->lookup_uri('page.html')->uri;
    push @out, 'missing=' . $r->lookup_uri('/sub/none.html')->status;
    my $up = $r->lookup_uri('/../../../etc/passwd');
    push @out, 'up=' . $up->status . ':' . show($up->filename);
    push @out, 'lfile=' . $r->lookup_file("$ROOT/htdocs/sub/page.html")->status;
    my $out = $r->lookup_file('/etc/passwd');
    push @out, 'outside=' . $out->status . ':' . $out->run;
    push @out, 'dotdot=' . $r->lookup_file("$ROOT/htdocs/sub/../../conf/sub.pl")->status;
    $KEPT = $r->lookup_uri('/sub/page.html');
    $r->send_http_header('text/plain');
    $r->print(map { "$_\n" } @out);
    return 0;
}

# Uses the sub-request object the previous request kept.
sub kept {
    my $r = shift;
    my @out;
    for my $call (sub { $KEPT->uri }, sub { $KEPT->run }) {
        push @out, eval { $call->(); 1 } ? 'no error' : $@ =~ /used after its request ended/ ? 'croaked' : $@;
    }
    undef $KEPT;
    $r->send_http_header('text/plain');
    $r->print(map { "$_\n" } @out);
    return 0;
}

sub run0 {
    my $r = shift;
    $r->send_http_header('text/plain');
    $r->print("before\n");
    my $rc = $r->lookup_uri('/sub/page.html')->run;
    $r->print("after rc=$rc\n");
    return 0;
}

sub inner {
    my $r = shift;
    $r->send_http_header('text/plain');
    $r->print('inner ', $r->uri, ' of ', ($r->main ? $r->main->uri : 'none'), "\n");
    print "through STDOUT\n";
    return 0;
}

sub run_perl {
    my $r = shift;
    $r->send_http_header('text/plain');
    print "outer before\n";
    my $rc = $r->lookup_uri('/p/inner')->run;
    print "outer after rc=$rc\n";
    return 0;
}

sub run1 {
    my $r = shift;
    my $s = $r->lookup_uri('/sub/page.html');
    return $s->run(1);
}

sub redirect {
    my $r = shift;
    my $to = $r->args // '/sub/page.html';
    $r->internal_redirect($to);
    return 0;
}

sub keep_handler {
    my $r = shift;
    if ($r->prev) {
        $r->send_http_header('text/plain');
        $r->print('kept handler for ' . $r->uri . ' from ' . $r->prev->uri . "\n");
        return 0;
    }
    $r->internal_redirect_handler('/sub/page.html');
    return 0;
}

sub dies { die "the redirect target failed\n" }
sub loop { my $r = shift; $r->internal_redirect('/p/loop'); return 0 }

sub custom {
    my $r = shift;
    my $q = $r->args // '';
    if ($q eq 'forms') {
        my @out;
        push @out, show($r->custom_response(404, 'Gone away'));
        push @out, show($r->custom_response(404));
        push @out, show($r->custom_response(404, '/errors/404.html'));
        push @out, show($r->custom_response(404, '"quoted already'));
        push @out, show($r->custom_response(404, 'http://elsewhere.example/x'));
        push @out, show($r->custom_response(404, undef));
        push @out, show($r->custom_response(404));
        push @out, show($r->custom_response(500, 'Our fault'));
        $r->send_http_header('text/plain');
        $r->print(map { "$_\n" } @out);
        return 0;
    }
    if ($q eq 'set') {
        $r->custom_response(404, 'Nothing for you here');
        return 404;
    }
    if ($q eq 'redirect') {
        $r->custom_response(404, 'Not in the redirect either');
        $r->internal_redirect('/sub/none.html');
        return 0;
    }
    return 404;
}

sub usage {
    my $r = shift;
    my @out;
    for my $u ('Ostrel::lookup_uri($r)', 'Ostrel::lookup_file($r, 1, 2)',
               'Ostrel::SubRequest::run()', 'Ostrel::SubRequest::DESTROY()',
               'Ostrel::internal_redirect($r)', 'Ostrel::internal_redirect_handler($r, 1, 2)',
               'Ostrel::custom_response($r)', 'Ostrel::SubRequest::run($r)',
               'Ostrel::SubRequest::DESTROY("x")') {
        my $err = eval "$u; 1" ? 'no error' : $@;
        $err =~ s/ at .*? line \d+\.\n\z//;
        push @out, $err;
    }
    $r->send_http_header('text/plain');
    $r->print(map { "$_\n" } @out);
    return 0;
}
1;
PERL

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/sub.pl
ErrorDocument 500 "configured server error
<Location /p>
  SetHandler perl-script
</Location>
<Location /p/fields>
  PerlHandler My::Sub::fields
</Location>
<Location /p/kept>
  PerlHandler My::Sub::kept
</Location>
<Location /p/run0>
  PerlHandler My::Sub::run0
</Location>
<Location /p/inner>
  PerlHandler My::Sub::inner
</Location>
<Location /p/runperl>
  PerlHandler My::Sub::run_perl
</Location>
<Location /p/run1>
  PerlHandler My::Sub::run1
</Location>
<Location /p/redirect>
  PerlHandler My::Sub::redirect
</Location>
<Location /p/keep>
  PerlHandler My::Sub::keep_handler
</Location>
<Location /sub>
  PerlHandler My::Sub::keep_handler
</Location>
<Location /p/loop>
  PerlHandler My::Sub::loop
</Location>
<Location /p/dies>
  PerlHandler My::Sub::dies
</Location>
<Location /p/custom>
  PerlHandler My::Sub::custom
</Location>
<Location /p/usage>
  PerlHandler My::Sub::usage
</Location>
CONF
    files => { 'conf/sub.pl' => $code, 'htdocs/sub/page.html' => "<p>the page</p>\n" },
);

sub get {
    my ($path) = @_;
    my $raw = $srv->raw("GET $path HTTP/1.0\r\nHost: localhost\r\n\r\n");
    my ($head, $body) = split /\r\n\r\n/, $raw // '', 2;
    return ($head // '', $body // '');
}

subtest 'lookups before run' => sub {
    my ($head, $body) = get('/p/fields');
    like($head, qr{^HTTP/1\.\d 200 }, 'answers 200');
    my %got = map { /^(.*?)=(.*)$/ ? ($1 => $2) : () } split /\n/, $body;
    is($got{class}, 'Ostrel::SubRequest', 'an Ostrel::SubRequest');
    is($got{status}, 200, 'its status');
    is($got{uri}, '/sub/page.html', 'its uri');
    is($got{file}, 'mapped', 'its file name');
    is($got{type}, 'text/html', 'its content type');
    is($got{main}, 'r', 'main is the request');
    is($got{is_main}, 0, 'not a main request');
    is($got{sent}, 0, 'nothing sent for it');
    is($got{relative}, '/p/page.html', 'a relative URI is below the parent\'s directory');
    is($got{missing}, 404, 'a missing file: 404');
    unlike($got{up}, qr/^200/, 'a URI above the root is not served');
    unlike($got{up}, qr{:/etc/passwd}, 'nor mapped outside the tree');
    is($got{lfile}, 200, 'lookup_file');
    is($got{outside}, '403:403', 'a file outside the tree: 403, and run serves nothing');
    is($got{dotdot}, 403, 'a file that climbs out of the tree: 403');
    unlike($body, qr/root:/, 'no system file in the response');
    my (undef, $kept) = get('/p/kept');
    is($kept, "croaked\ncroaked\n", 'a sub-request object kept past its request croaks when used');
    like((get('/p/fields'))[0], qr{^HTTP/1\.\d 200 }, 'the server goes on');
};

subtest 'run' => sub {
    my ($head, $body) = get('/p/run0');
    is($body, "before\n<p>the page</p>\nafter rc=0\n", 'run without a header');
    (undef, $body) = get('/p/runperl');
    is($body, "outer before\ninner /p/inner of /p/runperl\nthrough STDOUT\nouter after rc=0\n",
       'a Perl sub-request runs inside a Perl handler, STDOUT given back after');
    ($head, $body) = get('/p/run1');
    like($head, qr{^HTTP/1\.\d 200 }, 'run(1) sends the sub-request\'s header');
    like($head, qr{^Content-Type: text/html}mi, 'with its content type');
    is($body, "<p>the page</p>\n", 'and its body');
};

subtest 'internal redirects' => sub {
    my ($head, $body) = get('/p/redirect');
    like($head, qr{^HTTP/1\.\d 200 }, 'internal_redirect: 200');
    is($body, "<p>the page</p>\n", 'the target\'s body');
    ($head, $body) = get('/p/keep');
    is($body, "kept handler for /sub/page.html from /p/keep\n",
       'internal_redirect_handler keeps the handler');
    ($head, $body) = get('/p/redirect?/p/dies');
    like($head, qr{^HTTP/1\.\d 500 }, 'a failing target: 500');
    is(() = $head =~ /^HTTP\//mg, 1, 'one response');
    ok($srv->wait_for_log(qr/the redirect target failed/), 'the error is logged');
    ($head, $body) = get('/p/loop');
    like($head, qr{^HTTP/1\.\d 500 }, 'a redirect loop ends with 500');
    ok($srv->wait_for_log(qr/limit of \d+ internal redirects/), 'at the redirect limit');
};

subtest 'custom_response' => sub {
    my (undef, $body) = get('/p/custom?forms');
    is($body, join('', map { "$_\n" } 'undef', '"Gone away', '"Gone away', '/errors/404.html',
                   '"quoted already', 'http://elsewhere.example/x', 'undef',
                   '"configured server error'),
       'storage forms, the old text returned, undef empties');
    my $head;
    ($head, $body) = get('/p/custom?set');
    like($head, qr{^HTTP/1\.\d 404 }, 'the request answers 404');
    like($body, qr/Nothing for you here/, 'with the text set by the request');
    ($head, $body) = get('/p/custom');
    like($head, qr{^HTTP/1\.\d 404 }, 'the next request: 404');
    unlike($body, qr/Nothing for you here/, 'without the first one\'s text');
    ($head, $body) = get('/p/custom?redirect');
    like($head, qr{^HTTP/1\.\d 404 }, 'a redirect to a missing page: 404');
    like($body, qr/Not in the redirect either/, 'the redirect answers with the text');
};

my (undef, $usage) = get('/p/usage');
is($usage, join('', map { "$_\n" }
    'Usage: Ostrel::lookup_uri(r, uri)', 'Usage: Ostrel::lookup_file(r, file)',
    'Usage: Ostrel::SubRequest::run(r, allow_send_header=0)',
    'Usage: Ostrel::SubRequest::DESTROY(r)', 'Usage: internal_redirect(r, location)',
    'Usage: internal_redirect_handler(r, location)',
    'Usage: Ostrel::custom_response(r, status, string=NULL)',
    'r is not of type Ostrel::SubRequest', 'r is not a reference'), 'usage messages');

is($srv->stop, 0, 'stops');
done_testing;
