# Plack's own server test suite (Plack::Test::Suite, every case) against
# ostrel running the suite's application, wrapped in
# Plack::Middleware::Lint, through Plack::Handler::Ostrel: once with the
# application at the root, once under a location (SCRIPT_NAME /app).
use strict;
use warnings;
use Test::More;
use OstrelTest;

BEGIN {
    for my $m (qw(Plack::Test::Suite Test::TCP)) {
        eval "require $m; 1" or plan skip_all => "$m is not installed";
    }
}

my $psgi = <<'PSGI';
use strict;
use warnings;
use Plack::Test::Suite;
use Plack::Middleware::Lint;
Plack::Middleware::Lint->wrap(Plack::Test::Suite->test_app_handler);
PSGI

for my $mount ('', '/app') {
    my $location = $mount eq '' ? '/' : $mount;
    my $srv = OstrelTest->new(
        start => 0,
        files => { 'app/suite.psgi' => $psgi },
    );
    my $template = OstrelTest::base_conf() . <<CONF;
UseCanonicalName Off
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule Plack::Handler::Ostrel
<Location $location>
  SetHandler perl-script
  PerlSetupEnv Off
  PerlHandler Plack::Handler::Ostrel
  PerlSetVar psgi_app app/suite.psgi
</Location>
CONF
    local $ENV{PLACK_TEST_SCRIPT_NAME} = $mount;
    subtest "suite with SCRIPT_NAME '$mount'" => sub {
        Plack::Test::Suite->run_server_tests(
            sub {
                my ($port) = @_;
                (my $conf = $template) =~ s/\{\{PORT\}\}/$port/g;
                $srv->write_file('conf/ostrel.conf', $srv->fill($conf));
                open STDOUT, '>>', $srv->root . '/logs/stderr';
                open STDERR, '>&', \*STDOUT;
                exec($srv->command) or POSIX::_exit(127);
            }
        );
    };
    my $log = $srv->error_log;
    unlike($log, qr/not a valid PSGI response|cannot load/, "no adapter errors at '$location'")
      or diag $log;
    like($log, qr/Throwing an exception from app handler/, "the dying application is logged");
}

done_testing;
