# Request-class methods called the ways Perl code calls them besides
# $r->method: the logging methods as class methods (Ostrel->warn,
# Ostrel::Server->log_error), at start-up and in a request, whose class
# name is the invocant and never part of the message; and module() in a
# plain call with undef as its first argument.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/edges.pl
<Location /edges>
  SetHandler perl-script
  PerlHandler My::Edges
</Location>
CONF
    files => { 'conf/edges.pl' => <<'PERL' },
package My::Edges;
use strict;
use warnings;
use Cwd ();
Ostrel->warn('start-up class warn');
Ostrel::Server->log_error('start-up server class error');
sub handler {
    my $r = shift;
    Ostrel->warn('request class warn');
    Ostrel::Server->warn('request server class warn');
    Ostrel->log_error('request class ', 'error');
    $r->send_http_header('text/plain');
    print 'module=', Ostrel::module(undef, 'Cwd'), Ostrel::module(undef, 'No::Such::Mod'),
        Ostrel->module('Cwd'), "\n";
    return 0;
}
1;
PERL
);

my $res = $srv->get('/edges');
is($res->{status}, 200, 'the handler ran') or diag($srv->error_log);
like($res->{content}, qr/^module=101$/m, 'module(undef, $name) asks whether $name is loaded');

my $log = $srv->error_log;
for my $case ([ warn => 'request class warn' ], [ warn => 'request server class warn' ],
              [ error => 'request class error' ]) {
    like($log, qr/\[$case->[0]\] \Q$case->[1]\E$/m, "$case->[1]: logged without the class name");
}
my $start = $srv->stderr_output;
like($start, qr/\[warn\] start-up class warn$/m, 'Ostrel->warn at start-up');
like($start, qr/\[error\] start-up server class error$/m, 'Ostrel::Server->log_error at start-up');
unlike($log . $start, qr/Ostrel(?:::Server)?(?:start-up|request)/, 'no class name glued to a message');
$srv->stop;
done_testing;
