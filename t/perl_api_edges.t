# Request-class methods called the ways Perl code calls them besides
# $r->method: the logging methods as class methods (Ostrel->warn,
# Ostrel::Server->log_error), at start-up and in a request, whose class
# name is the invocant and never part of the message; module() in a plain
# call with undef as its first argument; and results no other test looks
# at: sent_header(-2), seqno with an increment, exit after a status, the
# emergency and critical aliases of the log class; and the source tag each
# class family's subs carry (Perl's file of an XS sub, as B reports it).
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
<Location /raw>
  SetHandler perl-script
  PerlSendHeader On
  PerlHandler My::Edges::raw
</Location>
<Location /exit>
  SetHandler perl-script
  PerlHandler My::Edges::stop
</Location>
<Location /tags>
  SetHandler perl-script
  PerlHandler My::Edges::tags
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
    my $before = Ostrel::seqno(undef, 0);
    print 'seqno=', Ostrel::seqno(undef, 5) - $before, ',', Ostrel::seqno(undef, 0) - $before, "\n";
    $r->log->emergency('aliased emerg');
    $r->log->critical('aliased crit');
    return 0;
}
# The handler's own status line and headers: the server sends none.
sub raw {
    my $r = shift;
    my $v = $r->sent_header(-2);
    print "HTTP/1.0 299 Mine\r\nX-Sent: $v\r\n\r\nbody\n";
    return 0;
}
sub tags {
    my $r = shift;
    require B;
    $r->send_http_header('text/plain');
    no strict 'refs';
    print "$_=", B::svref_2object(\&{$_})->FILE, "\n" for split /\+/, scalar $r->args;
    return 0;
}
sub stop {
    my $r = shift;
    $r->status(404);
    $r->send_http_header('text/plain');
    print "before\n";
    $r->exit;
    print "after\n";
    return 0;
}
1;
PERL
);

my $res = $srv->get('/edges');
is($res->{status}, 200, 'the handler ran') or diag($srv->error_log);
like($res->{content}, qr/^module=101$/m, 'module(undef, $name) asks whether $name is loaded');
like($res->{content}, qr/^seqno=5,5$/m, 'seqno(undef, 5) adds 5 and returns the new count');

is(scalar $srv->raw("GET /raw HTTP/1.0\r\n\r\n"), "HTTP/1.0 299 Mine\r\nX-Sent: 1\r\n\r\nbody\n",
   'sent_header(-2) answers 1 under PerlSendHeader On and the server sends no header');
$res = $srv->get('/exit');
is($res->{status}, 404, 'exit keeps the status the handler set');
is($res->{content}, "before\n", 'exit ends the handler');

my %tags = (
    Ostrel => [ qw(Ostrel::seqno Ostrel::get_handlers Ostrel::slurp_filename Ostrel::warn
                   Ostrel::Server::log_error Ostrel::hard_timeout Ostrel::read_client_block
                   Ostrel::print Ostrel::uri Ostrel::lookup_uri Ostrel::SubRequest::run) ],
    Log        => [ qw(Ostrel::Log::log Ostrel::Log::emerg Ostrel::Server::loglevel) ],
    Server     => [ qw(Ostrel::Server::next Ostrel::Server::register_cleanup) ],
    Connection => [ qw(Ostrel::Connection::remote_ip) ],
    File       => [ qw(Ostrel::File::new Ostrel::meets_conditions) ],
    URI        => [ qw(Ostrel::parsed_uri Ostrel::URI::unparse) ],
    Util       => [ qw(Ostrel::Util::escape_html) ],
);
my @subs = map { @$_ } values %tags;
my %got = map { split /=/, $_, 2 } split /\n/, $srv->get('/tags?' . join('+', @subs))->{content};
for my $tag (sort keys %tags) {
    is($got{$_}, $tag, "$_ carries the source tag $tag") for @{ $tags{$tag} };
}

my $log = $srv->error_log;
like($log, qr/\[emerg\] \[client [^]]+\] aliased emerg$/m, 'emergency writes at level emerg');
like($log, qr/\[crit\] \[client [^]]+\] aliased crit$/m, 'critical writes at level crit');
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
