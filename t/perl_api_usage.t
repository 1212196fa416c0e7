# The usage message of every method of the request class's stack, body,
# sub-request, authentication, logging and unescaping families and of the
# Log, Server, Connection, File, URI and Util classes: each is called with
# a wrong argument count from a real handler and its croak is compared
# with the documented text, together with the type checks of the classes'
# object arguments.
use strict;
use warnings;
use Test::More;
use JSON::PP;
use OstrelTest;

# [ sub, usage text, number of arguments to pass, first argument ]
# The first argument is a live object of the kind named: r (the request),
# c (its connection), s (its server), u (its parsed URI), l (its log), f (a
# file handle), sr (a sub-request) or n (a plain string). Further arguments
# are the string "0".
my @USAGE = (
    # handler stacks and interpreter control
    [ 'Ostrel::add_version_component', 'Ostrel::add_version_component(name)', 2, 'n' ],
    [ 'Ostrel::current_callback',      'Ostrel::current_callback(r)',         2, 'r' ],
    [ 'Ostrel::sent_header',           'Ostrel::sent_header(r, val=0)',       3, 'r' ],
    [ 'Ostrel::seqno',                 'Ostrel::seqno(self, inc=0)',          3, 'n' ],
    [ 'Ostrel::perl_hook',             'Ostrel::perl_hook(name)',             2, 'n' ],
    [ 'Ostrel::get_handlers',          'Ostrel::get_handlers(r, hook)',       1, 'r' ],
    [ 'Ostrel::set_handlers',          'Ostrel::set_handlers(r, hook, sv)',   2, 'r' ],
    [ 'Ostrel::push_handlers',         'Ostrel::push_handlers(self, hook, cv)', 2, 'r' ],
    [ 'Ostrel::can_stack_handlers',    'Ostrel::can_stack_handlers(self)',    2, 'r' ],
    [ 'Ostrel::register_cleanup',      'register_cleanup(r, sv)',             1, 'r' ],
    [ 'Ostrel::post_connection',       'post_connection(r, sv)',              3, 'r' ],
    [ 'Ostrel::clear_rgy_endav', 'Ostrel::clear_rgy_endav(r, sv=OSTREL_REGISTRY_CURSTASH)', 3, 'r' ],
    [ 'Ostrel::stash_rgy_endav', 'Ostrel::stash_rgy_endav(r, sv=OSTREL_REGISTRY_CURSTASH)', 3, 'r' ],
    [ 'Ostrel::define',                'Ostrel::define(sv, name)',            1, 'n' ],
    [ 'Ostrel::module',                'Ostrel::module(sv, name)',            3, 'n' ],
    [ 'Ostrel::set_opmask',            'Ostrel::set_opmask(r, sv)',           1, 'r' ],
    [ 'Ostrel::TIEHANDLE',             'Ostrel::TIEHANDLE(classname, r=NULL)', 0, 'n' ],
    [ 'Ostrel::OPEN',                  'Ostrel::OPEN(self, arg1, arg2=Nullsv)', 1, 'r' ],
    [ 'Ostrel::FILENO',                'Ostrel::FILENO(r)',                   2, 'r' ],
    [ 'Ostrel::as_string',             'Ostrel::as_string(r)',                2, 'r' ],
    [ 'Ostrel::chdir_file',            'Ostrel::chdir_file(r, file=r->filename)', 3, 'r' ],
    [ 'Ostrel::gensym',                'Ostrel::gensym(pack="Ostrel::Symbol")', 2, 'n' ],
    # the request body
    [ 'Ostrel::read_client_block',  'Ostrel::read_client_block(r, buffer, bufsiz)',          2, 'r' ],
    [ 'Ostrel::setup_client_block', 'Ostrel::setup_client_block(r, policy=REQUEST_CHUNKED_ERROR)', 3, 'r' ],
    [ 'Ostrel::should_client_block', 'Ostrel::should_client_block(r)',                       2, 'r' ],
    [ 'Ostrel::get_client_block',   'Ostrel::get_client_block(r, buffer, bufsiz)',           4, 'r' ],
    # sub-requests, redirects, custom responses
    [ 'Ostrel::lookup_uri',                'Ostrel::lookup_uri(r, uri)',                   1, 'r' ],
    [ 'Ostrel::lookup_file',               'Ostrel::lookup_file(r, file)',                 3, 'r' ],
    [ 'Ostrel::SubRequest::run',           'Ostrel::SubRequest::run(r, allow_send_header=0)', 3, 'sr' ],
    [ 'Ostrel::SubRequest::DESTROY',       'Ostrel::SubRequest::DESTROY(r)',               0, 'sr' ],
    [ 'Ostrel::internal_redirect',         'internal_redirect(r, location)',               1, 'r' ],
    [ 'Ostrel::internal_redirect_handler', 'internal_redirect_handler(r, location)',       3, 'r' ],
    [ 'Ostrel::custom_response',           'Ostrel::custom_response(r, status, string=NULL)', 1, 'r' ],
    # timeouts, authentication, server and client facts
    [ 'Ostrel::hard_timeout',       'Ostrel::hard_timeout(r, string)',           1, 'r' ],
    [ 'Ostrel::soft_timeout',       'Ostrel::soft_timeout(r, string)',           3, 'r' ],
    [ 'Ostrel::kill_timeout',       'Ostrel::kill_timeout(r)',                   2, 'r' ],
    [ 'Ostrel::reset_timeout',      'Ostrel::reset_timeout(r)',                  0, 'r' ],
    [ 'Ostrel::translate_name',     'Ostrel::translate_name(r)',                 2, 'r' ],
    [ 'Ostrel::satisfies',          'Ostrel::satisfies(r)',                      2, 'r' ],
    [ 'Ostrel::some_auth_required', 'Ostrel::some_auth_required(r)',             2, 'r' ],
    [ 'Ostrel::requires',           'Ostrel::requires(r)',                       2, 'r' ],
    [ 'Ostrel::allow_options',      'Ostrel::allow_options(r)',                  2, 'r' ],
    [ 'Ostrel::get_server_port',    'Ostrel::get_server_port(r)',                2, 'r' ],
    [ 'Ostrel::get_server_name',    'Ostrel::get_server_name(r)',                0, 'r' ],
    [ 'Ostrel::get_remote_host',    'Ostrel::get_remote_host(r, type=REMOTE_NAME)', 3, 'r' ],
    [ 'Ostrel::get_remote_logname', 'Ostrel::get_remote_logname(r)',             2, 'r' ],
    [ 'Ostrel::auth_name',          'Ostrel::auth_name(r, val=NULL)',            3, 'r' ],
    [ 'Ostrel::auth_type',          'Ostrel::auth_type(r, val=NULL)',            0, 'r' ],
    [ 'Ostrel::document_root',      'Ostrel::document_root(r, ...)',             0, 'r' ],
    [ 'Ostrel::server_root_relative', 'Ostrel::server_root_relative(rsv, name="")', 3, 'n' ],
    [ 'Ostrel::note_basic_auth_failure', 'Ostrel::note_basic_auth_failure(r)',   2, 'r' ],
    [ 'Ostrel::get_basic_auth_pw',  'Ostrel::get_basic_auth_pw(r)',              2, 'r' ],
    [ 'Ostrel::user',               'Ostrel::user(r, ...)',                      0, 'r' ],
    # logging, file reading, unescaping
    [ 'Ostrel::log_reason',        'Ostrel::log_reason(r, reason, filename=NULL)', 4, 'r' ],
    [ 'Ostrel::slurp_filename',    'Ostrel::slurp_filename(r)',                  2, 'r' ],
    [ 'Ostrel::unescape_url',      'Ostrel::unescape_url(sv)',                   2, 'n' ],
    [ 'Ostrel::unescape_url_info', 'Ostrel::unescape_url_info(url)',             0, 'n' ],
    # Ostrel::Log
    [ 'Ostrel::Log::log',       'Ostrel::Log::log(sv)',           2, 'r' ],
    [ 'Ostrel::log',            'Ostrel::Log::log(sv)',           0, 'r' ],
    (map { [ "Ostrel::Log::$_", "Ostrel::Log::$_(s, ...)", 0, 'l' ] }
        qw(emerg alert crit error warn notice info debug)),
    [ 'Ostrel::Log::emergency', 'Ostrel::Log::emerg(s, ...)',     0, 'l' ],
    [ 'Ostrel::Log::critical',  'Ostrel::Log::crit(s, ...)',      0, 'l' ],
    [ 'Ostrel::Server::loglevel', 'Ostrel::Server::loglevel(server, ...)', 0, 's' ],
    # Ostrel::Server
    [ 'Ostrel::Server::register_cleanup', 'Ostrel::Server::register_cleanup(self, cv)', 1, 's' ],
    [ 'Ostrel::Server::next',            'Ostrel::Server::next(server)',            2, 's' ],
    [ 'Ostrel::Server::server_admin',    'Ostrel::Server::server_admin(server, ...)', 0, 's' ],
    [ 'Ostrel::Server::server_hostname', 'Ostrel::Server::server_hostname(server)', 2, 's' ],
    [ 'Ostrel::Server::port',            'Ostrel::Server::port(server, ...)',       0, 's' ],
    [ 'Ostrel::Server::error_fname',     'Ostrel::Server::error_fname(server)',     2, 's' ],
    [ 'Ostrel::Server::timeout',         'Ostrel::Server::timeout(server, set=0)',  3, 's' ],
    (map { [ "Ostrel::Server::$_", "Ostrel::Server::$_(server)", 2, 's' ] }
        qw(uid gid is_virtual names)),
    # Ostrel::Connection
    [ 'Ostrel::Connection::fileno',     'Ostrel::Connection::fileno(conn, ...)',     0, 'c' ],
    [ 'Ostrel::Connection::aborted',    'Ostrel::Connection::aborted(conn)',         2, 'c' ],
    [ 'Ostrel::Connection::local_addr', 'Ostrel::Connection::local_addr(conn)',      2, 'c' ],
    [ 'Ostrel::Connection::remote_addr', 'Ostrel::Connection::remote_addr(conn, sv_addr=Nullsv)', 3, 'c' ],
    (map { [ "Ostrel::Connection::$_", "Ostrel::Connection::$_(conn, ...)", 0, 'c' ] }
        qw(remote_ip remote_host user auth_type)),
    [ 'Ostrel::Connection::remote_logname', 'Ostrel::Connection::remote_logname(conn)', 2, 'c' ],
    # Ostrel::File and the conditional-response methods
    [ 'Ostrel::File::new',   'Ostrel::File::new(pclass, filename=Nullsv)', 3, 'n' ],
    [ 'Ostrel::File::open',  'Ostrel::File::open(self, filename)',         1, 'f' ],
    [ 'Ostrel::File::close', 'Ostrel::File::close(self)',                  2, 'f' ],
    [ 'Ostrel::set_content_length', 'Ostrel::set_content_length(r, clength=r->finfo.st_size)', 3, 'r' ],
    [ 'Ostrel::set_last_modified',  'Ostrel::set_last_modified(r, mtime=0)', 3, 'r' ],
    [ 'Ostrel::update_mtime', 'Ostrel::update_mtime(r, dependency_mtime=r->finfo.st_mtime)', 0, 'r' ],
    (map { [ "Ostrel::$_", "Ostrel::$_(r)", 2, 'r' ] }
        qw(set_etag meets_conditions mtime discard_request_body set_byterange each_byterange)),
    # Ostrel::URI
    [ 'Ostrel::parsed_uri',   'Ostrel::parsed_uri(r)',                     2, 'r' ],
    [ 'Ostrel::URI::DESTROY', 'Ostrel::URI::DESTROY(uri)',                 0, 'u' ],
    [ 'Ostrel::URI::parse',   'Ostrel::URI::parse(self, r, uri=NULL)',     1, 'n' ],
    [ 'Ostrel::URI::unparse', 'Ostrel::URI::unparse(uri, flags=UNP_OMITPASSWORD)', 3, 'u' ],
    [ 'Ostrel::URI::rpath',   'Ostrel::URI::rpath(uri)',                   2, 'u' ],
    (map { [ "Ostrel::URI::$_", "Ostrel::URI::$_(uri, ...)", 0, 'u' ] }
        qw(scheme hostinfo user password hostname path query fragment port path_info)),
    # Ostrel::Util
    (map { [ "Ostrel::Util::$_->[0]", "Ostrel::Util::$_->[0]($_->[1])", 2, 'n' ] }
        [ size_string => 'size' ], [ escape_uri => 'segment' ], [ escape_html => 's' ],
        [ parsedate => 'date' ]),
    [ 'Ostrel::Util::ht_time', 'Ostrel::Util::ht_time(t=TIME_NOW, fmt=DEFAULT_TIME_FORMAT, gmt=TRUE)',
      4, 'n' ],
    [ 'Ostrel::Util::validate_password', 'Ostrel::Util::validate_password(passwd, hash)', 1, 'n' ],
);

# [ what, Perl code run with $r, $c, $s, $u in scope, expected error text ]
my @TYPES = (
    [ 'connection method on a server', 'Ostrel::Connection::aborted($s)',
      'conn is not of type Ostrel::Connection' ],
    [ 'server method on a connection', 'Ostrel::Server::port($c)',
      'server is not of type Ostrel::Server' ],
    [ 'server method on a plain string', 'Ostrel::Server::names("Ostrel::Server")',
      'server is not of type Ostrel::Server' ],
    [ 'URI accessor on a request', 'Ostrel::URI::path($r)', 'uri is not of type Ostrel::URI' ],
    [ 'unparse on a hash', 'Ostrel::URI::unparse({})', 'uri is not of type Ostrel::URI' ],
    [ 'rpath on a string', 'Ostrel::URI::rpath("x")', 'uri is not of type Ostrel::URI' ],
    [ 'run on the request', 'Ostrel::SubRequest::run($r)', 'r is not of type Ostrel::SubRequest' ],
    [ 'log on a hash', 'Ostrel::Log::log({})',
      'Argument is not an Ostrel or Ostrel::Server object' ],
    [ 'level method on a subclass of the request log class',
      'Ostrel::Log::error(bless(\\(my $x = $$r), "My::Log::Sub"), "x")',
      'Argument is not an Ostrel or Ostrel::Server object' ],
    [ 'level method on a request object', 'Ostrel::Log::error($r, "x")',
      'Argument is not an Ostrel or Ostrel::Server object' ],
    [ 'set_handlers with a string', '$r->set_handlers(PerlHandler => "x")',
      q{Can't set_handler with that value} ],
    [ 'set_handlers with a hash reference', '$r->set_handlers(PerlHandler => {})',
      q{Can't set_handler with that value} ],
);

my $handler = <<'PERL';
package My::Usage;
use strict;
use warnings;
use Ostrel ();
use Ostrel::File ();
use JSON::PP ();
@My::Log::Sub::ISA = ('Ostrel::Log::Request');
our (@USAGE, @TYPES);
sub message { my $e = shift; $e =~ s/ at (?:\(eval \d+\)|\S+) line \d+\.?\n\z//; $e }
sub handler {
    my $r = shift;
    my $c = $r->connection;
    my $s = $r->server;
    my $u = $r->parsed_uri;
    my %first = (r => $r, c => $c, s => $s, u => $u, l => $r->log,
                 f => Ostrel::File->new, sr => $r->lookup_uri('/index.html'), n => 'x');
    my (%usage, %types);
    for my $case (@USAGE) {
        my ($sub, undef, $n, $kind) = @$case;
        my @args = $n ? ($first{$kind}, ('0') x ($n - 1)) : ();
        no strict 'refs';
        my $ok = eval { &{$sub}(@args); 1 };
        $usage{$sub} = $ok ? 'no error' : message("$@");
    }
    for my $case (@TYPES) {
        my ($what, $code) = @$case;
        my $ok = eval "$code; 1";
        $types{$what} = $ok ? 'no error' : message("$@");
    }
    $r->send_http_header('application/json');
    print JSON::PP->new->canonical->encode({ usage => \%usage, types => \%types });
    return 0;
}
1;
PERL
# The tables travel as JSON in a quoted here-document of the handler file.
my $tables = encode_json([ \@USAGE, \@TYPES ]);
$handler =~ s/^our \(\@USAGE, \@TYPES\);$/our (\$usage, \$types) = \@{ JSON::PP::decode_json(<<'TABLES') };\n$tables\nTABLES\nour \@USAGE = \@\$usage; our \@TYPES = \@\$types;/m;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/usage.pl
<Location /usage>
  SetHandler perl-script
  PerlHandler My::Usage
</Location>
CONF
    files => { 'conf/usage.pl' => $handler, 'htdocs/index.html' => "<p>hi</p>\n" },
);

my $res = $srv->get('/usage');
is($res->{status}, 200, 'the handler ran') or diag($res->{content}, $srv->error_log);
my $out = decode_json($res->{content});

subtest 'usage messages' => sub {
    for my $case (@USAGE) {
        my ($sub, $usage, $n) = @$case;
        is($out->{usage}{$sub}, "Usage: $usage", "$sub with $n arguments");
    }
};

subtest 'object type checks' => sub {
    is($out->{types}{ $_->[0] }, $_->[2], $_->[0]) for @TYPES;
};

is($srv->get('/index.html')->{status}, 200, 'the server still serves');
$srv->stop;
done_testing;
