# Each request phase runs its Perl handlers, and their statuses steer the
# server: post-read, init, translation, header parsing, access,
# authentication, authorization, MIME type, fix-up, content, logging and
# cleanup.
use strict;
use warnings;
use Test::More;
use OstrelTest;
use MIME::Base64 qw(encode_base64);

my $load = "LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so\n";

my $phases = <<'PERL';
package My::Phase;
use strict;
use warnings;
use Ostrel::Constants qw(:common :http);

sub postread {
    my $r = shift;
    return FORBIDDEN if $r->uri eq '/postread-deny';
    $r->notes(postread => 'ran');
    return DECLINED;
}
sub trans {
    my $r = shift;
    my $uri = $r->uri;
    return HTTP_PAYMENT_REQUIRED if $uri =~ m{^http://};
    if ($uri =~ m{^/virtual/}) {
        $r->filename($r->dir_config('RealFile'));
        return OK;
    }
    return DECLINED;
}
sub header_parser {
    my $r = shift;
    return BAD_REQUEST if defined $r->header_in('X-Bad');
    return DECLINED;
}
sub access {
    my $r = shift;
    return defined $r->header_in('X-Allow') ? OK : FORBIDDEN;
}
sub type {
    my $r = shift;
    $r->content_type('text/x-perl-typed');
    return OK;
}
sub fixup {
    my $r = shift;
    $r->header_out('X-Fixup' => $r->current_callback);
    $r->header_out('X-Postread' => $r->notes('postread') // 'none');
    return OK;
}
sub content {
    my $r = shift;
    $r->send_http_header('text/plain');
    $r->print("content for ", ($r->user // 'nobody'), " in ", $r->current_callback, "\n");
    return OK;
}
sub mark {
    my ($r, $what) = @_;
    my $dir = $r->dir_config('MarkDir');
    open my $fh, '>>', "$dir/$what.txt" or die "$dir/$what.txt: $!";
    print {$fh} $r->uri, "\n";
    close $fh;
}
sub log { my $r = shift; mark($r, 'log'); return OK }
sub cleanup { my $r = shift; mark($r, 'cleanup'); return OK }
sub pushed_authen { warn "pushed authen handler ran\n"; return OK }
sub push_authen {
    my $r = shift;
    $r->push_handlers(PerlAuthenHandler => \&pushed_authen);
    return DECLINED;
}
1;
PERL

my $auth = <<'PERL';
package My::Auth;
use strict;
use warnings;
use Ostrel::Constants qw(:common);
sub handler {
    my $r = shift;
    my ($rc, $pw) = $r->get_basic_auth_pw;
    return $rc if $rc != OK;
    unless ($r->user eq 'alice' && $pw eq 'secret') {
        $r->note_basic_auth_failure;
        return AUTH_REQUIRED;
    }
    return OK;
}
sub authz {
    my $r = shift;
    return $r->uri =~ /only-bob/ && $r->user ne 'bob' ? FORBIDDEN : OK;
}
1;
PERL

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . $load . <<'CONF',
PerlModule My::Phase My::Auth
PerlSetVar MarkDir {{ROOT}}/logs
PerlSetVar RealFile {{ROOT}}/htdocs/real.txt
PerlPostReadRequestHandler My::Phase::postread
PerlTransHandler My::Phase::trans
<Location /hp>
  PerlHeaderParserHandler My::Phase::header_parser
</Location>
<Location /acc>
  PerlAccessHandler My::Phase::access
</Location>
<Location /secure>
  AuthType Basic
  AuthName "perl realm"
  Require valid-user
  PerlAuthenHandler My::Auth
  PerlAuthzHandler My::Auth::authz
  SetHandler perl-script
  PerlHandler My::Phase::content
</Location>
<Location /secure/pushed>
  PerlHeaderParserHandler My::Phase::push_authen
</Location>
<Location /typed>
  PerlTypeHandler My::Phase::type
</Location>
<Location /fix>
  PerlFixupHandler My::Phase::fixup
</Location>
<Location /logged>
  PerlLogHandler My::Phase::log
  PerlCleanupHandler My::Phase::cleanup
</Location>
CONF
    files => {
        'lib/perl/My/Phase.pm' => $phases,
        'lib/perl/My/Auth.pm'  => $auth,
        'htdocs/real.txt'      => "the real file\n",
        'htdocs/hp/a.txt'      => "header parsed\n",
        'htdocs/acc/a.txt'     => "accessed\n",
        'htdocs/typed/a.txt'   => "typed\n",
        'htdocs/fix/a.txt'     => "fixed\n",
        'htdocs/logged/a.txt'  => "logged\n",
        'htdocs/plain.txt'     => "plain\n",
    },
);

my $basic = sub { { Authorization => 'Basic ' . encode_base64(join(':', @_), '') } };

subtest 'post-read and translation' => sub {
    is($srv->get('/postread-deny')->{status}, 403, 'post-read handler status ends the request');
    my $res = $srv->get('/virtual/anything');
    is($res->{status}, 200, 'translation handler returning OK');
    is($res->{content}, "the real file\n", 'serves the file it chose');
    is($srv->get('/plain.txt')->{content}, "plain\n", 'a declining translation: the server maps');
    my $port = $srv->port;
    my $raw = $srv->raw("GET http://elsewhere.invalid/x HTTP/1.0\r\n\r\n");
    like($raw, qr{^HTTP/1\.\d 402}, 'absolute URI for a foreign host: a proxy request, full URI');
    $raw = $srv->raw("GET http://localhost:$port/plain.txt HTTP/1.0\r\nHost: localhost\r\n\r\n");
    like($raw, qr{^HTTP/1\.\d 200}, 'absolute URI for this server: not a proxy request');
};

subtest 'header parser and access' => sub {
    is($srv->get('/hp/a.txt')->{status}, 200, 'header parser declines');
    is($srv->get('/hp/a.txt', { 'X-Bad' => 1 })->{status}, 400, 'header parser 400');
    is($srv->get('/acc/a.txt')->{status}, 403, 'access handler FORBIDDEN');
    is($srv->get('/acc/a.txt', { 'X-Allow' => 1 })->{content}, "accessed\n", 'access OK');
};

subtest 'authentication and authorization' => sub {
    my $res = $srv->get('/secure/page');
    is($res->{status}, 401, 'no credentials: AUTH_REQUIRED');
    like($res->{headers}{'www-authenticate'} // '', qr/Basic realm="perl realm"/, 'challenge');
    is($srv->get('/secure/page', $basic->('alice', 'wrong'))->{status}, 401, 'wrong password');
    $res = $srv->get('/secure/page', $basic->('alice', 'secret'));
    is($res->{status}, 200, 'OK: the location\'s content handler runs');
    like($res->{content}, qr/^content for alice in PerlHandler$/m, 'with the user set');
    is($srv->get('/secure/only-bob', $basic->('alice', 'secret'))->{status}, 403,
       'authorization handler FORBIDDEN');
    is($srv->get('/secure/pushed/x')->{status}, 401, 'configured authen 401 ...');
    $srv->get('/plain.txt');
    unlike($srv->error_log, qr/pushed authen handler ran/, '... the pushed authen handler never ran');
};

subtest 'type, fix-up, logging and cleanup' => sub {
    my $res = $srv->get('/typed/a.txt');
    is($res->{headers}{'content-type'}, 'text/x-perl-typed', 'type handler sets the type');
    $res = $srv->get('/fix/a.txt');
    is($res->{headers}{'x-fixup'}, 'PerlFixupHandler', 'fix-up handler ran, phase marker');
    is($res->{headers}{'x-postread'}, 'ran', 'post-read handler ran before');
    is($srv->get('/logged/a.txt')->{content}, "logged\n", 'served');
    my $logs = $srv->root . '/logs';
    for my $what (qw(log cleanup)) {
        my $ok = 0;
        for (1 .. 100) { last if ($ok = -s "$logs/$what.txt"); select undef, undef, undef, 0.05 }
        ok($ok, "$what handler ran");
    }
};

is($srv->stop, 0, 'stops');

subtest 'init handler at server level' => sub {
    my $conf = OstrelTest::base_conf() . $load . <<'CONF';
PerlRequire conf/init.pl
PerlInitHandler "sub { return 403 }"
CONF
    my %files = ('conf/init.pl' => "1;\n", 'htdocs/a.txt' => "a\n");
    my $only = OstrelTest->new(conf => $conf, files => \%files);
    is($only->get('/a.txt')->{status}, 403, 'init 403 without a post-read handler: 403');
    my $both = OstrelTest->new(
        conf => $conf . "PerlPostReadRequestHandler \"sub { return 0 }\"\n", files => \%files);
    is($both->get('/a.txt')->{status}, 200, 'with a post-read handler returning OK: OK');
};

done_testing;
