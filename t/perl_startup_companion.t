# The companion module Ostrel.pm comes with the interpreter: a PerlRequire
# file that is the configuration's first Perl directive can call the
# request class and its companion classes at load time without loading
# Ostrel itself (with the module loaded and linked in), and the version
# check still guards the start.
use strict;
use warnings;
use Test::More;
use File::Spec;
use OstrelTest;

my $load = "LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so\n";

# The server with the module linked in.
package OstrelTest::Linked {
    our @ISA = ('OstrelTest');
    sub binary { File::Spec->catfile(OstrelTest::build_dir(), 'bin', 'ostrel-perl') }
    sub start {
        my ($self) = @_;
        no warnings 'redefine';
        local *OstrelTest::binary = \&binary;
        return $self->SUPER::start;
    }
}

my $conf = <<'CONF';
PerlRequire conf/startup.pl
<Location /facts>
  SetHandler perl-script
  PerlHandler My::Facts
</Location>
CONF
my $startup = <<'PERL';
package My::Facts;
# No "use Ostrel" here: the start-up has loaded it.
our %AT_LOAD = (
    version => $Ostrel::VERSION,
    root    => Ostrel->server_root_relative('lib'),
    host    => Ostrel->server->server_hostname,
    size    => Ostrel::Util::size_string(2048),
    hook    => Ostrel::perl_hook('Authen'),
);
sub handler {
    my $r = shift;
    $r->send_http_header('text/plain');
    $r->print("$_=$AT_LOAD{$_}\n") for sort keys %AT_LOAD;
    return 0;
}
1;
PERL

# Loaded with LoadModule, and linked into the server.
for my $case ([ OstrelTest => $load ], [ 'OstrelTest::Linked' => '' ]) {
    my ($class, $loading) = @$case;
    my $srv = $class->new(conf  => OstrelTest::base_conf() . $loading . $conf,
                          files => { 'conf/startup.pl' => $startup });
    my $res = $srv->get('/facts');
    is($res->{status}, 200, "$class: a start-up file calling the request class loads")
        or diag($srv->stderr_output, $srv->error_log);
    my %got = map { split /=/, $_, 2 } split /\n/, $res->{content} // '';
    is($got{version}, '1.27', '$Ostrel::VERSION is set while the file loads');
    like($got{root}, qr{\A\Q${\ $srv->root }\E/+lib\z}, 'server_root_relative on the class');
    is($got{host}, 'localhost', 'Ostrel->server');
    is($got{size}, '   2k', 'Ostrel::Util');
    is($got{hook}, 1, 'perl_hook');
    $srv->stop;
}

# A companion of another version found first on the search path still
# stops the start, now before the start-up file runs.
my $srv = OstrelTest->new(
    start => 0,
    conf  => OstrelTest::base_conf() . $load . "PerlRequire conf/ran.pl\n",
    files => {
        'lib/perl/Ostrel.pm' => "package Ostrel;\nour \$VERSION = '1.270';\n1;\n",
        'conf/ran.pl'        => "print STDERR qq{start-up file ran\\n};\n1;\n",
    },
);
my ($st, $out) = $srv->run_command($srv->command('-t'));
is($st, 1, 'a companion of version 1.270: exit status 1');
like($out, qr/^Ostrel\.pm version 1\.27 required!$/m, 'the version message');
unlike($out, qr/start-up file ran/, 'the start-up file did not run');
done_testing;
