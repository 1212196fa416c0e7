# Ostrel::Status: the Perl status page of the worker that serves it: the
# interpreter, %INC with files, versions and times, the registry's scripts
# once they ran, the handlers per phase, @INC, the directives, the
# environment with secret-looking values hidden, each part alone, and
# everything escaped.
use strict;
use warnings;
use Test::More;
use OstrelTest;

local $SIG{ALRM} = sub { die "test timed out\n" };
alarm 60;

my $conf = OstrelTest::base_conf() . <<'CONF';
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule My::Loaded Ostrel::Registry
PerlSetEnv DB_PASSWORD hunter2
PerlSetEnv MARKUP "<i>env</i>"
PerlSetEnv PLAIN_SETTING visible-value
PerlSetEnv DATABASE_URL postgres://app:s3cr3t-url@db.example/app
PerlSetEnv APP_DSN "dbi:Pg:dbname=app;host=db;password=s3cr3t-dsn"
<Location /perl-status>
  SetHandler perl-script
  PerlHandler Ostrel::Status
  PerlFixupHandler My::Loaded::fixup
  PerlSetVar Colour blue
  PerlAddVar Colour green
  PerlSetVar ApiKey k3y-value
  Order deny,allow
  Deny from all
  Allow from 127.0.0.1
</Location>
<Location /perl>
  SetHandler perl-script
  PerlHandler Ostrel::Registry
  PerlSendHeader On
</Location>
CONF

my $srv = OstrelTest->new(
    conf  => $conf,
    files => {
        'lib/perl/My/Loaded.pm' => <<'PM',
package My::Loaded;
use strict;
our $VERSION = '2.5<b>';
sub fixup { return -1 }
1;
PM
        'htdocs/perl/hello.pl' => <<'PL',
print "Content-Type: text/plain\n\nhello from the registry\n";
PL
    },
);

# The text between the heading of a part and the next heading.
sub part {
    my ($html, $title) = @_;
    return $html =~ /<h2 id="\Q$title\E">.*?<\/h2>\n(.*?)(?=<h2 |<\/body>)/s ? $1 : undef;
}

subtest 'the whole page' => sub {
    my $res = $srv->get('/perl-status');
    is $res->{status}, 200, 'answers 200' or diag $res->{content}, $srv->error_log;
    like $res->{headers}{'content-type'}, qr{\Atext/html}, 'as HTML';
    my $html = $res->{content};
    my ($pid) = $srv->worker_pids;
    like $html, qr{Perl status of process $pid\b}, 'the serving worker pid';
    my $summary = part($html, 'summary');
    like $summary, qr{Perl version</td><td>5\.\d+\.\d+}, 'Perl version';
    like $summary, qr{Interpreter started</td><td>\d{4}-\d\d-\d\d }, 'interpreter start time';
    like $summary, qr{Requests served \(seqno\)</td><td>\d+}, 'seqno';
    like $summary, qr{Server version</td><td>ostrel/}, 'server version';
    like $summary, qr{Server</td><td>localhost:\d+}, 'server name and port';

    my $inc = part($html, 'inc');
    my $file = $srv->root . '/lib/perl/My/Loaded.pm';
    like $inc, qr{<td>My::Loaded</td><td>\Q$file\E</td><td>2\.5&lt;b&gt;</td><td>\d{4}-},
        'a module the configuration loaded, with file, version (escaped) and time';
    like $inc, qr{<td>Ostrel::Registry</td>}, 'the registry module';
    unlike $html, qr{2\.5<b>}, 'no raw markup from a module';

    like part($html, 'inc_path'), qr{\Q$srv->{root}\E/lib/perl}, '@INC';

    my $dirs = part($html, 'directives');
    like $dirs, qr{PerlSetVar</td><td>Colour</td><td>blue, green}, 'PerlSetVar value';
    like $dirs, qr{PerlSetVar</td><td>ApiKey</td><td>\(hidden\)}, 'secret PerlSetVar hidden';
    like $dirs, qr{Location</td><td></td><td>/perl-status}, 'the location';

    my $env = part($html, 'env');
    like $env, qr{DB_PASSWORD</td><td>\(hidden\)}, 'a secret-looking variable is hidden';
    like $env, qr{PLAIN_SETTING</td><td>visible-value}, 'another is shown';
    like $env, qr{MARKUP</td><td>&lt;i&gt;env&lt;/i&gt;}, 'values are escaped';
    like $env, qr{DATABASE_URL</td><td>postgres://app:\(hidden\)\@db\.example/app},
        'a password in a URL is hidden, the rest shown';
    like $env, qr{APP_DSN</td><td>dbi:Pg:dbname=app;host=db;password=\(hidden\)},
        'a password in a DSN too';
    unlike $html, qr{hunter2|k3y-value|s3cr3t}, 'no secret anywhere on the page';
};

subtest 'the client\'s cookie is not shown' => sub {
    my $res = $srv->get('/perl-status?env', { Cookie => 'session=c00kie-value' });
    is $res->{status}, 200, 'answers 200' or diag $res->{content};
    like $res->{content}, qr{HTTP_COOKIE</td><td>\(hidden\)}, 'HTTP_COOKIE hidden';
    unlike $res->{content}, qr{c00kie-value}, 'its value nowhere on the page';
};

subtest 'registry scripts after they ran, parts alone' => sub {
    my $before = $srv->get('/perl-status?registry')->{content};
    unlike $before, qr{hello\.pl}, 'no script before it ran';
    my $run = $srv->get('/perl/hello.pl');
    is $run->{content}, "hello from the registry\n", 'the script runs';

    my $html = $srv->get('/perl-status?registry&nonsense=1')->{content};
    my $reg = part($html, 'registry');
    my $script = $srv->root . '/htdocs/perl/hello.pl';
    like $reg, qr{<td>\Q$script\E</td><td>Ostrel::ROOT::\S*hello_2epl</td><td>\d{4}-},
        'the script, its package and compile time';
    unlike $html, qr{<h2 id="inc">}, 'only the part asked for';

    $html = $srv->get('/perl-status?handlers')->{content};
    my $h = part($html, 'handlers');
    like $h, qr{location</td><td>PerlFixupHandler</td><td>My::Loaded::fixup}, 'fixup handler';
    like $h, qr{location</td><td>PerlHandler</td><td>Ostrel::Status}, 'content handler';
    like $h, qr{server</td><td>PerlTransHandler</td><td>-}, 'server phases listed';
    unlike $html, qr{<h2 id="(?!handlers)}, 'handlers alone';

    $html = $srv->get('/perl-status?inc')->{content};
    ok part($html, 'inc'), '?inc';
    unlike $html, qr{<h2 id="(?!inc")}, 'inc alone';
};

subtest 'access and methods' => sub {
    is $srv->request('POST', '/perl-status', { content => 'x' })->{status}, 405, 'POST refused';
    my $head = $srv->request('HEAD', '/perl-status');
    is $head->{status}, 200, 'HEAD';
    is $head->{content} // '', '', 'without a body';
};

ok $srv->alive, 'the server is still up';

# conf/ostrel.conf as `make run` serves it, on a test port, with this
# build's module and the test's logs: both status pages, loopback only.
subtest 'the example configuration serves both pages' => sub {
    my $repo = OstrelTest::repo_dir();
    my $text = OstrelTest::slurp("$repo/conf/ostrel.conf");
    $text =~ s/^Listen .*$/Listen 127.0.0.1:{{PORT}}/m;
    $text =~ s{^LoadModule perl_module \S+}{LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so}m;
    $text =~ s/^DocumentRoot \S+/DocumentRoot $repo\/htdocs/m;
    $text =~ s/^PerlRequire (\S+)/PerlRequire $repo\/$1/m;
    my $ex = OstrelTest->new(conf => $text);
    my $res = $ex->get('/server-status?auto');
    is $res->{status}, 200, '/server-status answers the loopback address';
    like $res->{content}, qr/^ExtendedStatus: On$/m, 'with ExtendedStatus';
    $res = $ex->get('/perl-status');
    is $res->{status}, 200, '/perl-status answers the loopback address';
    like $res->{content}, qr/Example::Hello/, 'showing the example handler module';
};

done_testing;
