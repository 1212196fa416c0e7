# Faults mended in the Perl module: a whole table of a request that has
# none, PerlPassEnv NAME:default, get_basic_auth_pw without an AuthType,
# a fresh restart without redefinition warnings, the registry loaded on
# first use although its package exists, and the restart handler's tables.
use strict;
use warnings;
use MIME::Base64 qw(encode_base64);
use Test::More;
use Time::HiRes qw(sleep);
use OstrelTest;

my $load = "LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so\n";

# The server with the module linked in: its interpreter lives across
# restarts, which run the restart handlers and PerlFreshRestart.
package OstrelTest::Linked {
    our @ISA = ('OstrelTest');
    sub binary { File::Spec->catfile(OstrelTest::build_dir(), 'bin', 'ostrel-perl') }
    sub command {
        my ($self, @extra) = @_;
        return (binary(), '-f', $self->conf_file, '-d', $self->root, @extra);
    }
    sub start {
        my ($self) = @_;
        no warnings 'redefine';
        local *OstrelTest::binary = \&binary;
        return $self->SUPER::start;
    }
}

subtest 'PerlPassEnv NAME:default' => sub {
    local $ENV{TOLVANE_T_SET} = 'from-the-environment';
    delete local $ENV{TOLVANE_T_UNSET};
    my $srv = OstrelTest->new(
        conf => OstrelTest::base_conf() . $load . <<'CONF',
PerlPassEnv TOLVANE_T_SET:the-default
PerlPassEnv TOLVANE_T_UNSET:the-fallback
PerlRequire conf/env.pl
<Location /env>
  SetHandler perl-script
  PerlHandler My::Env
</Location>
CONF
        files => { 'conf/env.pl' => <<'PERL' },
package My::Env;
sub handler {
    my $r = shift;
    $r->send_http_header('text/plain');
    for my $name (qw(TOLVANE_T_SET TOLVANE_T_UNSET)) {
        my $process = `printenv $name`;
        chomp $process;
        $r->print("$name=", $ENV{$name} // 'undef', " process=$process\n");
    }
    return 0;
}
1;
PERL
    );
    for my $run (1, 2) {
        my $body = $srv->get('/env')->{content};
        like($body, qr/^TOLVANE_T_SET=from-the-environment process=from-the-environment$/m,
             "request $run: a set variable keeps its value, in %ENV and in the process");
        like($body, qr/^TOLVANE_T_UNSET=the-fallback process=the-fallback$/m,
             "request $run: an unset one gets the default");
    }
};

subtest 'get_basic_auth_pw on a location without AuthType' => sub {
    my $srv = OstrelTest->new(
        conf => OstrelTest::base_conf() . $load . <<'CONF',
PerlRequire conf/auth.pl
<Location /pw>
  AuthName "Perl realm"
  SetHandler perl-script
  PerlHandler My::Pw
</Location>
CONF
        files => { 'conf/auth.pl' => <<'PERL' },
package My::Pw;
sub handler {
    my $r = shift;
    my ($status, $pw) = $r->get_basic_auth_pw;
    $r->send_http_header('text/plain');
    $r->print("status=$status pw=", $pw // 'undef', "\n");
    return 0;
}
1;
PERL
    );
    my $auth = 'Basic ' . encode_base64('alice:s3cret', '');
    my $res = $srv->get('/pw', { Authorization => $auth });
    is($res->{content}, "status=0 pw=s3cret\n", 'taken as Basic: status 0, the password');
    $res = $srv->get('/pw');
    is($res->{content}, "status=401 pw=undef\n", 'without credentials: 401 and undef');
    is($res->{headers}{'www-authenticate'}, 'Basic realm="Perl realm"', 'and the Basic challenge');
};

# Perl's messages end with a newline; the error log line they make does
# not end in a written-out one.
subtest 'a Perl error in the log ends without "\\n"' => sub {
    my $srv = OstrelTest->new(
        conf => OstrelTest::base_conf() . $load . <<'CONF',
<Location /false>
  SetHandler perl-script
  PerlHandler My::False
</Location>
<Location /dies>
  SetHandler perl-script
  PerlHandler "sub { die qq{a message with its newline\n} }"
</Location>
CONF
        files => { 'lib/perl/My/False.pm' => "package My::False;\nsub handler { 0 }\n0;\n" },
    );
    $srv->get('/false');
    is($srv->get('/dies')->{status}, 500, 'a handler that dies answers 500');
    ok($srv->wait_for_log(qr/My\/False\.pm did not return a true value/), 'the load error is logged');
    ok($srv->wait_for_log(qr/a message with its newline/), 'the die is logged');
    unlike($srv->error_log, qr/\\n$/m, 'no line ends with a written-out newline');
};

subtest 'the registry loads on first use, even when its package exists' => sub {
    my $srv = OstrelTest->new(
        conf => OstrelTest::base_conf() . $load . <<'CONF',
PerlRequire conf/mention.pl
<Location /perl>
  SetHandler perl-script
  PerlHandler Ostrel::Registry
  PerlSendHeader On
</Location>
CONF
        files => {
            # Any code that names the variable makes the package.
            'conf/mention.pl' => "my \$seen = \$Ostrel::Registry::curstash;\n1;\n",
            'htdocs/perl/hello.pl' => "print \"Content-Type: text/plain\\n\\nhello\\n\";\n",
        },
    );
    for my $run (1, 2) {
        my $res = $srv->get('/perl/hello.pl');
        is($res->{status}, 200, "request $run answers 200");
        is($res->{content}, "hello\n", 'from the script');
    }
    unlike($srv->error_log, qr/Undefined subroutine/, 'no undefined handler');
};

subtest 'restart handler: tables of a request without them; a silent fresh restart' => sub {
    my $gen = <<'PERL';
package My::Gen;
use strict;
use warnings;
our $loads;
$loads++;
warn "My::Gen loaded\n";
sub handler {
    my $r = shift;
    $r->send_http_header('text/plain');
    $r->print("loads=$loads\n");
    return 0;
}
sub restart {
    my $r = shift;
    my $h = scalar $r->headers_in;
    my @pairs = $r->headers_in;
    $h->{'X-New'} = 'stored';
    my @keys = keys %$h;
    open my $fh, '>>', $r->dir_config('Root') . '/tables.txt' or die $!;
    print {$fh} join(' ', ref($h), 'fetch=' . ($h->{Host} // 'undef'),
        'exists=' . (exists $h->{Host} ? 1 : 0), 'delete=' . (delete $h->{Host} // 'undef'),
        'keys=' . scalar(@keys), 'pairs=' . scalar(@pairs)), "\n";
    close $fh;
    return 0;
}
1;
PERL
    my $srv = OstrelTest::Linked->new(
        conf => OstrelTest::base_conf() . <<'CONF',
PerlSetVar Root {{ROOT}}
PerlModule My::Gen
PerlModule CGI
PerlModule Ostrel::Registry
PerlRestartHandler My::Gen::restart
PerlFreshRestart On
<Location /gen>
  SetHandler perl-script
  PerlHandler My::Gen
</Location>
CONF
        files => { 'lib/perl/My/Gen.pm' => $gen },
    );
    my ($loads) = $srv->get('/gen')->{content} =~ /^loads=(\d+)$/m;
    ok($loads, 'answers') or return;
    my $tables = $srv->root . '/tables.txt';
    unlink $tables;
    $srv->signal('HUP');
    my $next = $loads + 1;
    for (1 .. 200) {
        last if -s $tables && ($srv->get('/gen')->{content} // '') =~ /^loads=$next$/m;
        sleep 0.05;
    }
    is(OstrelTest::slurp($tables),
       "Ostrel::Table fetch=undef exists=0 delete=undef keys=0 pairs=0\n",
       'the tied hash over no table answers undef and has no keys');
    my $log = $srv->error_log . $srv->stderr_output;
    unlike($log, qr/perl_tie_hash|table is not of type|Can't call method/, 'and no error');
    like($srv->get('/gen')->{content}, qr/^loads=$next$/m, 'PerlFreshRestart reloaded the module');
    unlike($log, qr/redefined/, 'without a word about redefined subroutines');
    is(() = $log =~ /^My::Gen loaded$/mg, $next, "the reloaded code's own warnings still reach the log");
    ok($srv->alive, 'server still runs');
    is($srv->stop, 0, 'stops');
};

done_testing;
