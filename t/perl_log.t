# Ostrel::Log and the plain logging methods of the request class: levels,
# joined message parts, code-reference messages called only when their
# level is on, debug entries with the caller's file and line, the server's
# log level, log_error/warn/log_reason in their request, server and plain
# forms, and objects refused after their request has ended.
use strict;
use warnings;
use Test::More;
use JSON::PP;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/log.pl
<Location /log>
  SetHandler perl-script
  PerlHandler My::Log
</Location>
CONF
    files => { 'conf/log.pl' => <<'PERL' },
package My::Log;
use strict;
use warnings;
use Ostrel ();
use JSON::PP;
# Runs in both configuration passes; only the second one may log.
Ostrel->server->log_error("startup ", "server ", "entry");
our $kept;
our %subs;
$subs{parts} = sub { $_[0]->log->error("a", "b", "c") };
$subs{server_notice} = sub { $_[0]->server->log->notice("server notice") };
$subs{aliases} = sub {
    my $log = $_[0]->log;
    $log->critical("via critical");
    return [ Ostrel::Log::EMERG(), Ostrel::Log::DEBUG(), Ostrel::Log::ERR(),
             ref($log), ref($_[0]->server->log), $log->isa('Ostrel::Log') ? 1 : 0 ];
};
$subs{debug} = sub {
    my $r = shift;
    my $calls = 0;
    my $s = $r->server;
    $r->log->debug(sub { $calls++; "quiet debug" });
    my $before = $calls;
    my $old = $s->loglevel(7);
    my $now = $s->loglevel;
    $r->log->debug(sub { $calls++; "loud debug" }); my $line = __LINE__;
    $s->loglevel($old);
    return [ $before, $calls, $old, $now, __FILE__, $line ];
};
$subs{filtered} = sub {
    my $r = shift;
    my $old = $r->server->loglevel(3);
    $r->log->warn("filtered warning");
    $r->log->error("kept error");
    $r->server->loglevel($old);
    return $old;
};
$subs{errors} = sub {
    my $r = shift;
    my @out;
    for my $code (
        sub { Ostrel::Log::log("text") },
        sub { Ostrel::Log::log({}) },
        sub { Ostrel::Log::log() },
        sub { Ostrel::Log::emerg() },
        sub { Ostrel::Log::error(bless(\(my $x = ${ $r->log }), 'My::LogSub')) },
        sub { Ostrel::Server::loglevel() },
        sub { Ostrel::Server::loglevel("nope") },
        sub { $r->log->error(sub { die "from the message\n" }) },
    ) {
        push @out, eval { $code->(); 1 } ? 'no error' : "$@";
    }
    return \@out;
};
@My::LogSub::ISA = ('Ostrel::Log::Request');
$subs{keep} = sub { $kept = $_[0]->log; $kept->info("kept alive"); 1 };
$subs{use_kept} = sub { eval { $kept->error("after its request"); 1 } ? 'no error' : "$@" };
$subs{plain} = sub {
    my $r = shift;
    $r->log_error("one ", "two ", "three");
    $r->warn("request warning");
    Ostrel::warn("plain warning");
    Ostrel::log_error("plain ", "parts");
    $r->server->warn("server ", "warning");
    $r->log_reason("no reason at all");
    $r->log_reason("another reason", "/some/file");
    $r->log_error();
    return [ eval { Ostrel::log_reason($r); 1 } ? 'no error' : "$@" ];
};
sub handler {
    my $r = shift;
    my $what = $r->query_string;
    my $res = $subs{$what}->($r);
    $r->send_http_header('application/json');
    print JSON::PP->new->allow_nonref->encode($res);
    return 0;
}
1;
PERL
);

sub call {
    my ($what) = @_;
    my $res = $srv->get("/log?$what");
    is($res->{status}, 200, "$what answered") or diag($res->{content}, $srv->error_log);
    return decode_json($res->{content});
}

sub log_has {
    my ($re, $name) = @_;
    ok($srv->wait_for_log($re, 5), $name) or diag($srv->error_log);
}

subtest 'levels and joined parts' => sub {
    call('parts');
    log_has(qr/\[error\] \[client 127\.0\.0\.1\] abc$/m, 'three parts make one entry at error');
    call('server_notice');
    log_has(qr/\[notice\] server notice$/m, 'a server log object logs without a client');
    my $r = call('aliases');
    is_deeply($r, [ 0, 7, 3, 'Ostrel::Log::Request', 'Ostrel::Log::Server', 1 ],
              'constants, classes and inheritance');
    log_has(qr/\[crit\] \[client [^]]+\] via critical$/m, 'critical is crit');
};

subtest 'code-reference messages and debug entries' => sub {
    my ($before, $calls, $old, $now, $file, $line) = @{ call('debug') };
    is($before, 0, 'below level 7 the code is never called');
    is($calls, 1, 'at level 7 it is called once');
    is($old, 6, 'loglevel returns the level before (LogLevel info)');
    is($now, 7, 'and sets it');
    log_has(qr/\[debug\] \[client [^]]+\] \Q$file\E\($line\): loud debug$/m,
            'the debug entry carries the caller file and line');
    unlike($srv->error_log, qr/quiet debug/, 'the filtered one is not written');
    is(call('filtered'), 6, 'loglevel(3) returned the previous level');
    log_has(qr/kept error/, 'an error passes level 3');
    unlike($srv->error_log, qr/filtered warning/, 'a warning does not');
};

subtest 'errors' => sub {
    my @want = (
        qr/^Argument is not a reference/,
        qr/^Argument is not an Ostrel or Ostrel::Server object/,
        qr/^Usage: Ostrel::Log::log\(sv\)/,
        qr/^Usage: Ostrel::Log::emerg\(s, \.\.\.\)/,
        qr/^Argument is not an Ostrel or Ostrel::Server object/,
        qr/^Usage: Ostrel::Server::loglevel\(server, \.\.\.\)/,
        qr/^server is not of type Ostrel::Server/,
        qr/^from the message$/,
    );
    my $got = call('errors');
    like($got->[$_], $want[$_], "case $_: $want[$_]") for 0 .. $#want;
};

subtest 'a log object kept past its request' => sub {
    call('keep');
    like(call('use_kept'), qr/^Ostrel::Log::Request object used after its request ended/,
         'refused in a later request');
};

subtest 'log_error, warn and log_reason' => sub {
    my $r = call('plain');
    like($r->[0], qr/^Usage: Ostrel::log_reason\(r, reason, filename=NULL\)/, 'log_reason usage');
    log_has(qr/\[error\] one two three$/m, 'log_error joins its parts');
    log_has(qr/\[warn\] request warning$/m, 'warn logs at warning');
    log_has(qr/\[warn\] plain warning$/m, 'warn as a plain function');
    log_has(qr/\[error\] plain parts$/m, 'a plain first string is part of the message');
    log_has(qr/\[warn\] server warning$/m, 'the server form');
    log_has(qr/\[error\] access to \/log failed for 127\.0\.0\.1, reason: no reason at all$/m,
            'log_reason names the URI');
    log_has(qr/access to \/some\/file failed for 127\.0\.0\.1, reason: another reason$/m,
            'log_reason with a file name');
    my $all = $srv->error_log . $srv->stderr_output;
    my @startup = $all =~ /startup server entry/g;
    is(scalar @startup, 1, 'the server form logs nothing in the first configuration pass');
};

done_testing;
