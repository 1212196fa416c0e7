# The request class's timeouts, authentication and access settings, and
# server and client facts: the Require lines by method mask, auth_type and
# auth_name changed for one request only (the next sees the configuration
# again), Basic credentials without an AuthType, the document root changed
# for later requests, paths below the server root (also asked at
# configuration time), translate_name, and every usage message.
use strict;
use warnings;
use Test::More;
use OstrelTest;
use MIME::Base64 ();

my $code = <<'PERL';
package My::Info;
use strict;
use warnings;
use Ostrel ();
our (@CASES, @USAGE, $ROOT, $AT_START);
($ROOT) = Ostrel->server_root_relative('') =~ m{\A(.*?)/*\z};
$AT_START = Ostrel->server_root_relative('logs');
sub show { my $v = shift; defined $v ? $v : 'undef' }
sub reqs {
    my $list = shift;
    return 'undef' unless defined $list;
    return join(';', map { "$_->{method_mask}:$_->{requirement}" } @$list) || 'empty';
}

sub cases {
    my $r = shift;
    my @out;
    my $which = $r->args // '';
    for my $c (@CASES) {
        next unless $c->[0] =~ /^\Q$which\E:/;
        my $v = eval { $c->[1]->($r) };
        $v = "died: $@" unless defined $v;
        $v =~ s/\n/\\n/g;
        push @out, "$c->[0]=$v";
    }
    for my $u ($which eq 'usage' ? @USAGE : ()) {
        my $ok = eval { $u->[1]->($r); 1 };
        my $err = $ok ? 'no error' : $@;
        $err =~ s/ at .*? line \d+\.\n\z//;
        push @out, "$u->[0]=$err";
    }
    $r->send_http_header('text/plain');
    $r->print(map { "$_\n" } @out);
    return 0;
}
PERL

# [ "group:name" (the group is the query string that runs it), code, expected ]
my @cases = (
    [ 'get:requires on GET', 'reqs($r->requires)', '-1:user alice bob' ],
    [ 'post:requires on POST', 'reqs($r->requires)', '-1:user alice bob;4:valid-user' ],
    [ 'get:some_auth_required', '$r->some_auth_required', '1' ],
    [ 'get:satisfies', '$r->satisfies', '1' ],
    [ 'get:allow_options', '$r->allow_options & 1', '1' ],
    [ 'none:requires without lines', 'reqs($r->requires)', 'undef' ],
    [ 'none:satisfies unset', '$r->satisfies', '2' ],
    [ 'none:allow_options None', '$r->allow_options', '0' ],
    [ 'postonly:requires for another method', 'reqs($r->requires)', 'empty' ],
    [ 'get:timeouts', '$r->hard_timeout("perl hard"); $r->reset_timeout; $r->kill_timeout; '
      . '$r->soft_timeout("perl soft"); $r->kill_timeout; "ok"', 'ok' ],
    [ 'get:get_server_name', '$r->get_server_name', 'localhost' ],
    [ 'get:get_server_port', '$r->get_server_port', 'PORT' ],
    [ 'get:get_remote_host', 'show($r->get_remote_host)', '127.0.0.1' ],
    [ 'get:get_remote_host REMOTE_HOST', 'show($r->get_remote_host(0))', 'undef' ],
    [ 'get:get_remote_host REMOTE_NOLOOKUP', 'show($r->get_remote_host(2))', '127.0.0.1' ],
    [ 'get:get_remote_logname', 'show($r->get_remote_logname)', 'undef' ],
    [ 'get:translate_name', '$r->filename(undef); my $rc = $r->translate_name; '
      . '$rc . ":" . ($r->filename eq "$ROOT/htdocs/info/page" ? "mapped" : $r->filename)', '0:mapped' ],
    [ 'get:server_root_relative', '$r->server_root_relative("x/y") eq "$ROOT/x/y" ? 1 : 0', '1' ],
    [ 'get:server_root_relative absolute', '$r->server_root_relative("/etc")', '/etc' ],
    [ 'get:server_root_relative default', '$r->server_root_relative =~ m{^\Q$ROOT\E/?$} ? 1 : 0', '1' ],
    [ 'get:server_root_relative at start-up', '$AT_START eq "$ROOT/logs" ? 1 : $AT_START', '1' ],
    [ 'realm:auth_type reads', '$r->auth_type . "," . $r->auth_type', 'Basic,Basic' ],
    [ 'realm:auth_type sets', 'my $o = $r->auth_type("Digest"); "$o," . $r->auth_type', 'Basic,Digest' ],
    [ 'realm:auth_type undef', '$r->auth_type(undef); "[" . $r->auth_type . "]"', '[]' ],
    [ 'realm:auth_name sets', 'my $o = $r->auth_name("Two"); "$o," . $r->auth_name', 'Realm One,Two' ],
    [ 'realm:user', 'my $o = $r->user("carol"); my $n = $r->user(undef); show($o) . "," . $n . "," . show($r->user)',
      'undef,carol,undef' ],
    [ 'again:auth_type not kept', '$r->auth_type . "," . $r->auth_name', 'Basic,Realm One' ],
    [ 'noauth:note_basic_auth_failure', 'my $t = show($r->auth_type); $r->note_basic_auth_failure; '
      . '"$t," . $r->auth_type . "," . $r->err_header_out("WWW-Authenticate")',
      'undef,Basic,Basic realm="Zone"' ],
    [ 'creds:get_basic_auth_pw', 'my @a = $r->get_basic_auth_pw; join(",", map { show($_) } @a) . "," . $r->user',
      '0,secret,alice' ],
    [ 'creds:get_basic_auth_pw scalar', 'scalar $r->get_basic_auth_pw', 'secret' ],
    [ 'nocreds:get_basic_auth_pw', 'my @a = $r->get_basic_auth_pw; join ",", map { show($_) } @a', '401,undef' ],
    [ 'docroot:document_root', 'my $o = $r->document_root("$ROOT/other"); '
      . '($o eq "$ROOT/htdocs" ? "old," : "$o,") . $r->document_root . "," . $Ostrel::Server::DocumentRoot',
      'old,ROOT/other,ROOT/other' ],
    [ 'restore:document_root', 'my $e = eval { $r->document_root(""); 1 } ? "no error" : $@ =~ /must not be empty/ ? "refused" : $@; '
      . '$r->document_root("htdocs"); "$e," . $r->document_root', 'refused,ROOT/htdocs' ],
);

my @usage = (
    [ 'Ostrel::hard_timeout($r)',          'Usage: Ostrel::hard_timeout(r, string)' ],
    [ 'Ostrel::soft_timeout($r, 1, 2)',    'Usage: Ostrel::soft_timeout(r, string)' ],
    [ 'Ostrel::kill_timeout($r, 1)',       'Usage: Ostrel::kill_timeout(r)' ],
    [ 'Ostrel::reset_timeout()',           'Usage: Ostrel::reset_timeout(r)' ],
    [ 'Ostrel::translate_name($r, 1)',     'Usage: Ostrel::translate_name(r)' ],
    [ 'Ostrel::satisfies($r, 1)',          'Usage: Ostrel::satisfies(r)' ],
    [ 'Ostrel::some_auth_required()',      'Usage: Ostrel::some_auth_required(r)' ],
    [ 'Ostrel::requires($r, 1)',           'Usage: Ostrel::requires(r)' ],
    [ 'Ostrel::allow_options()',           'Usage: Ostrel::allow_options(r)' ],
    [ 'Ostrel::get_server_port($r, 1)',    'Usage: Ostrel::get_server_port(r)' ],
    [ 'Ostrel::get_server_name()',         'Usage: Ostrel::get_server_name(r)' ],
    [ 'Ostrel::get_remote_host($r, 1, 2)', 'Usage: Ostrel::get_remote_host(r, type=REMOTE_NAME)' ],
    [ 'Ostrel::get_remote_logname()',      'Usage: Ostrel::get_remote_logname(r)' ],
    [ 'Ostrel::auth_name($r, 1, 2)',       'Usage: Ostrel::auth_name(r, val=NULL)' ],
    [ 'Ostrel::auth_type()',               'Usage: Ostrel::auth_type(r, val=NULL)' ],
    [ 'Ostrel::document_root()',           'Usage: Ostrel::document_root(r, ...)' ],
    [ 'Ostrel::server_root_relative()',    'Usage: Ostrel::server_root_relative(rsv, name="")' ],
    [ 'Ostrel::note_basic_auth_failure($r, 1)', 'Usage: Ostrel::note_basic_auth_failure(r)' ],
    [ 'Ostrel::get_basic_auth_pw($r, 1)',  'Usage: Ostrel::get_basic_auth_pw(r)' ],
    [ 'Ostrel::user()',                    'Usage: Ostrel::user(r, ...)' ],
);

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
PerlRequire conf/info.pl
<Location /info>
  SetHandler perl-script
  PerlHandler My::Info::cases
  Options Indexes
  Order deny,allow
  Allow from 127.0.0.1
  Satisfy any
  Require user alice bob
  <Limit POST>
    Require valid-user
  </Limit>
</Location>
<Location /plain>
  SetHandler perl-script
  PerlHandler My::Info::cases
  Options None
</Location>
<Location /postonly>
  SetHandler perl-script
  PerlHandler My::Info::cases
  Order deny,allow
  Allow from 127.0.0.1
  Satisfy any
  <Limit POST>
    Require valid-user
  </Limit>
</Location>
<Location /realm>
  SetHandler perl-script
  PerlHandler My::Info::cases
  AuthType Basic
  AuthName "Realm One"
</Location>
<Location /zone>
  SetHandler perl-script
  PerlHandler My::Info::cases
  AuthName Zone
</Location>
CONF
    files => {
        'conf/info.pl' => $code,
        'htdocs/doc.txt' => "from htdocs\n",
        'other/doc.txt' => "from the other root\n",
    },
);
my $root = $srv->root;

my %got;
sub run_group {
    my ($path, $group, $extra, $method) = @_;
    $method //= 'GET';
    my $len = $method eq 'POST' ? "Content-Length: 0\r\n" : '';
    my $raw = $srv->raw("$method $path?$group HTTP/1.0\r\nHost: localhost\r\n$len" . ($extra // '') . "\r\n");
    my (undef, $body) = split /\r\n\r\n/, $raw // '', 2;
    for (split /\n/, $body // '') {
        $got{$1} = $2 if /^(.*?)=(.*)$/;
    }
}
my $creds = 'Authorization: Basic ' . MIME::Base64::encode_base64('alice:secret', '') . "\r\n";
run_group('/info/page', 'get');
run_group('/info/page', 'post', undef, 'POST');
run_group('/plain/page', 'none');
run_group('/postonly/page', 'postonly');
run_group('/realm/page', 'realm');
run_group('/realm/page', 'again');
run_group('/zone/page', 'noauth');
run_group('/zone/page', 'creds', $creds);
run_group('/zone/page', 'nocreds');
run_group('/plain/page', 'usage');

subtest 'the methods' => sub {
    for my $c (grep { $_->[0] !~ /^(docroot|restore):/ } @cases) {
        (my $want = $c->[2]) =~ s/^PORT$/$srv->port/e;
        is($got{ $c->[0] }, $want, $c->[0]);
    }
};

subtest 'document_root holds for later requests' => sub {
    like($srv->get('/doc.txt')->{content}, qr/from htdocs/, 'served from htdocs');
    run_group('/plain/page', 'docroot');
    (my $want = $cases[-2][2]) =~ s/ROOT/$root/g;
    is($got{'docroot:document_root'}, $want, 'the old root returned, the new one in effect');
    like($srv->get('/doc.txt')->{content}, qr/from the other root/, 'a later request maps below it');
    run_group('/plain/page', 'restore');
    ($want = $cases[-1][2]) =~ s/ROOT/$root/g;
    is($got{'restore:document_root'}, $want, 'an empty root refused, a relative one below the server root');
    like($srv->get('/doc.txt')->{content}, qr/from htdocs/, 'and back');
};

subtest 'usage messages' => sub {
    for my $u (@usage) {
        is($got{ $u->[0] }, $u->[1], $u->[0]);
    }
};

is($srv->stop, 0, 'stops');
done_testing;
