# Perl handlers that misbehave take nothing else down: CORE::exit retires
# the worker after its other requests (a download in flight completes), a
# fork in a handler leaves one response per connection and no stray or
# unreaped process, a handler that runs past its limit is interrupted (and
# a worker stuck in C code is replaced), and the server with the module
# linked in refuses a second copy loaded with LoadModule.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(time sleep);
use IO::Socket::INET;
use OstrelTest;

alarm 120;

my %perl = (
    'lib/perl/My/Misbehave.pm' => <<'PERL',
package My::Misbehave;
use strict;
use warnings;
use POSIX ();

sub say_pid {
    my ($r, @more) = @_;
    $r->content_type('text/plain');
    $r->send_http_header;
    $r->print("pid=$$", @more, "\n");
    return 0;
}

sub pid { say_pid(shift) }

sub core_exit {
    my $r = shift;
    $r->content_type('text/plain');
    $r->send_http_header;
    $r->print("leaving pid=$$\n");
    CORE::exit(0);
    $r->print("not reached\n");
    return 0;
}

sub posix_exit {
    my $r = shift;
    $r->content_type('text/plain');
    $r->send_http_header;
    $r->print("leaving pid=$$\n");
    POSIX::_exit(3);
    $r->print("not reached\n");
    return 0;
}

# Out of memory: one allocation the process cannot have, or a recursion
# without end (under the address-space limit the test starts the server
# with). Either way Perl ends its run.
sub huge { my $r = shift; $r->send_http_header('text/plain'); $r->print("begun\n");
           my $n = 1 << 46; my $x = 'x' x $n; return 0 }

# fork?how=return|exit|core_exit: the child returns into the server, calls
# exit(7) (which is Ostrel::exit) or CORE::exit(9); with wait=1 the parent
# waits for it and reports its exit status.
sub fork_child {
    my $r = shift;
    my %q = map { split /=/, $_, 2 } split /&/, ($r->args // '');
    my $how = $q{how} // 'return';
    my $pid = fork;
    die "fork: $!" unless defined $pid;
    if ($pid == 0) {
        if ($how eq 'linger')    { sleep 5; CORE::exit(0) }
        if ($how eq 'exit')      { exit(7) }
        if ($how eq 'core_exit') { CORE::exit(9) }
        if ($how eq 'posix_exit') { POSIX::_exit(11) }
        $r->print("child output\n" x 20000);
        $r->rflush;
        return 0;
    }
    my $status = '';
    if ($q{wait}) {
        waitpid($pid, 0);
        $status = " status=" . ($? >> 8);
    }
    return say_pid($r, " child=$pid$status");
}

sub spin { 1 while 1; return 0 }

sub wait_in_select { select(undef, undef, undef, 1000); return 0 }

# crypt with a huge number of rounds: C code Perl cannot interrupt.
# (The rounds are in a variable: Perl would compute a constant crypt at
# compile time.)
sub stuck_in_c {
    my $rounds = 999_999_999;
    my $x = crypt("x", "\$6\$rounds=$rounds\$saltsalt");
    return 0;
}
1;
PERL
);

sub conf {
    my (%opt) = @_;
    my $extra = $opt{extra} // '';
    return OstrelTest::base_conf(threads => 4) . <<"CONF";
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule My::Misbehave
$extra
<Location /pid>
  SetHandler perl-script
  PerlHandler My::Misbehave::pid
</Location>
<Location /core_exit>
  SetHandler perl-script
  PerlHandler My::Misbehave::core_exit
</Location>
<Location /posix_exit>
  SetHandler perl-script
  PerlHandler My::Misbehave::posix_exit
</Location>
<Location /huge>
  SetHandler perl-script
  PerlHandler My::Misbehave::huge
</Location>
<Location /fork>
  SetHandler perl-script
  PerlHandler My::Misbehave::fork_child
</Location>
<Location /spin>
  SetHandler perl-script
  PerlHandler My::Misbehave::spin
</Location>
<Location /select>
  SetHandler perl-script
  PerlHandler My::Misbehave::wait_in_select
</Location>
<Location /stuck>
  SetHandler perl-script
  PerlHandler My::Misbehave::stuck_in_c
</Location>
CONF
}

sub pid_of {
    my ($srv) = @_;
    my $res = $srv->get('/pid');
    return $res->{status} == 200 && $res->{content} =~ /pid=(\d+)/ ? $1 : undef;
}

# Waits until the worker serving Perl requests is another process than $old.
sub replaced {
    my ($srv, $old, $secs) = @_;
    my $deadline = time + $secs;
    while (time < $deadline) {
        my $now = pid_of($srv);
        return $now if defined $now && $now != $old;
        sleep 0.1;
    }
    return undef;
}

# A process that no longer exists (not even as a zombie).
sub gone {
    my ($pid, $secs) = @_;
    my $deadline = time + $secs;
    while (time < $deadline) {
        return 1 unless -e "/proc/$pid";
        sleep 0.05;
    }
    return 0;
}

# The server under an address-space limit, for the handlers that run out
# of memory.
package OstrelTest::Limited {
    our @ISA = ('OstrelTest');
    sub command {
        my ($self, @rest) = @_;
        my @cmd = $self->SUPER::command(@rest);
        return -x '/usr/bin/prlimit' ? ('/usr/bin/prlimit', '--as=1500000000', '--', @cmd) : @cmd;
    }
}

# What ends a handler and retires its worker, and what the request that
# ran it gets: a download in flight on another thread completes.
for my $case (
    [ 'CORE::exit',   '/core_exit',  200, qr/My::Misbehave::core_exit.*called CORE::exit/ ],
    [ 'POSIX::_exit', '/posix_exit', 200, qr/My::Misbehave::posix_exit.*called POSIX::_exit\(3\)/ ],
    [ 'an allocation beyond memory', '/huge', 200,
      qr/My::Misbehave::huge .*ended the interpreter's run \(out of memory/ ],
    # (A recursion without end runs out of memory inside Perl's own
    # bookkeeping, which Perl's unwinding may then crash on: not reliably
    # survived, see the README.)
) {
    my ($what, $path, $status, $log) = @$case;
subtest "$what in a handler while a download is in flight" => sub {
    plan skip_all => 'prlimit is not available' if $path eq '/huge' && !-x '/usr/bin/prlimit';
    # AddressSanitizer reserves terabytes of address space for its shadow
    plan skip_all => 'an address-space limit cannot hold a sanitizer build'
      if $path =~ m{^/huge$} && defined $ENV{ASAN_OPTIONS};
    my $size = 8 * 1024 * 1024;
    my $class = $path =~ m{^/huge$} ? 'OstrelTest::Limited' : 'OstrelTest';
    my $srv = $class->new(conf => conf(), files => { %perl, 'htdocs/big.bin' => 'x' x $size });
    my $before = pid_of($srv);
    ok($before, 'a Perl request is served');

    my $dl = $srv->connect;
    OstrelTest::send_all($dl, "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    my $got = '';
    while (length($got) < 65536) {
        my $n = sysread($dl, my $buf, 65536);
        last unless $n;
        $got .= $buf;
    }
    ok(length($got) >= 65536, 'the download has begun');

    my ($raw) = $srv->raw("GET $path HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    like($raw, qr{^HTTP/1\.1 $status}, "the request is answered $status");
    if ($path =~ /exit/) {
        like($raw, qr/\r\n\r\n(?:[0-9a-f]+\r\n)?leaving pid=$before\n/,
             'with what the handler printed before it');
        like($raw, qr/\r\n0\r\n\r\n\z/, 'and ends as a whole response');
    } elsif ($path eq '/huge') {
        unlike($raw, qr/\r\n0\r\n\r\n\z/, 'the response begun is cut, not passed off as whole');
    }

    my ($rest) = OstrelTest::read_until_close($dl, 30);
    $got .= $rest;
    my ($head, $body) = split /\r\n\r\n/, $got, 2;
    like($head, qr{^HTTP/1\.1 200}, 'the download was answered');
    is(length($body // ''), $size, 'and completes, every byte');

    my $after = replaced($srv, $before, 10);
    ok($after, 'the worker is replaced');
    ok(gone($before, 10), 'the old worker has exited');
    ok($srv->wait_for_log($log), 'the log says why') or diag $srv->error_log;
    unlike($srv->error_log, qr/exited on signal/, 'no worker died on a signal');
};
}

subtest 'fork in a handler' => sub {
    my $srv = OstrelTest->new(conf => conf(), files => \%perl);
    my @children;
    for my $case ([ 'how=return', undef ], [ 'how=exit&wait=1', 7 ],
                  [ 'how=core_exit&wait=1', 9 ], [ 'how=posix_exit&wait=1', 11 ],
                  [ 'how=return&wait=1', 0 ]) {
        my ($query, $status) = @$case;
        # Two requests on one kept connection: exactly two responses.
        my $s = $srv->connect;
        OstrelTest::send_all($s, "GET /fork?$query HTTP/1.1\r\nHost: x\r\n\r\n"
                                 . "GET /pid HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        my ($all) = OstrelTest::read_until_close($s, 20);
        my @statuses = $all =~ m{^HTTP/1\.1 (\d{3})}mg;
        is("@statuses", '200 200', "$query: one response per request") or diag $all;
        unlike($all, qr/child output/, "$query: the child wrote nothing to the client");
        my ($child) = $all =~ /child=(\d+)/;
        ok($child, "$query: a child was forked");
        push @children, $child if $child;
        if (defined $status) {
            like($all, qr/child=\d+ status=$status\n/, "$query: waitpid gets the child's status");
        }
    }
    # twenty children nobody waits for
    for (1 .. 20) {
        my $res = $srv->get('/fork?how=return');
        push @children, $1 if $res->{content} =~ /child=(\d+)/;
    }
    is(scalar(@children), 25, 'every fork answered');
    my @left = grep { !gone($_, 5) } @children;
    is("@left", '', 'no child survives, none is left unreaped');
    my @workers = $srv->worker_pids;
    is(scalar(@workers), 1, 'the worker is still the only one');
    ok(pid_of($srv), 'and serves Perl requests');
    unlike($srv->error_log, qr/child output|exited/, 'the children logged nothing');
};

subtest 'a child that lives on does not keep the server\'s port' => sub {
    my $srv = OstrelTest->new(conf => conf(), files => \%perl);
    my ($child) = $srv->get('/fork?how=linger')->{content} =~ /child=(\d+)/;
    ok($child && kill(0, $child), 'the child lives on');
    my $port = $srv->port;
    $srv->stop;
    ok(kill(0, $child), 'also after the server stopped');
    my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1:$port", Timeout => 2);
    ok(!$s, 'but nothing listens on the port any more');
    kill 'KILL', $child;
};

subtest 'a handler that runs past its limit' => sub {
    my $srv = OstrelTest->new(conf => conf(extra => 'PerlHandlerTimeout 1 1'), files => \%perl);
    my $worker = pid_of($srv);
    ok($worker, 'a Perl request is served');
    for my $case ([ '/spin', 'spinning Perl code' ], [ '/select', 'a waiting system call' ]) {
        my ($path, $what) = @$case;
        my $t0 = time;
        my $res = $srv->get($path);
        my $took = time - $t0;
        is($res->{status}, 500, "$what: the request ends with 500");
        ok($took < 5, "$what: about at the limit (took $took s)");
        is(pid_of($srv), $worker, "$what: the same worker serves Perl requests afterwards");
    }
    ok($srv->wait_for_log(qr/Perl handler My::Misbehave::spin \(\/spin\) ran longer than its limit of 1 s/),
       'the log names the spinning handler');
    ok($srv->wait_for_log(qr/My::Misbehave::wait_in_select .*ran longer/), 'and the waiting one');

    # Stuck in C code: the worker is replaced after the grace periods.
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /stuck HTTP/1.0\r\n\r\n");
    my $after = replaced($srv, $worker, 15);
    ok($after, 'a worker stuck in C code is replaced');
    ok(gone($worker, 10), 'the stuck worker has ended');
    ok($srv->wait_for_log(qr/stuck_in_c .*still running .*replaced/), 'the log says why');
};

subtest 'Timeout limits a handler where it is shorter' => sub {
    my $conf = conf();
    $conf =~ s/^Timeout \d+$/Timeout 1/m;
    my $srv = OstrelTest->new(conf => $conf, files => \%perl);
    my $t0 = time;
    my $res = $srv->get('/spin');
    is($res->{status}, 500, 'the spinning handler ends with 500');
    ok(time - $t0 < 5, 'at about the Timeout');
    ok(pid_of($srv), 'Perl requests are served afterwards');

    for my $bad ('PerlHandlerTimeout soon', 'PerlHandlerTimeout 5 0') {
        my $broken = OstrelTest->new(conf => conf(extra => $bad), files => \%perl, start => 0);
        my ($status, $out) = $broken->run_command($broken->command('-t'));
        is($status, 1, "'$bad' is refused");
        like($out, qr{ostrel\.conf:\d+: PerlHandlerTimeout}, 'naming the line');
    }
};

subtest 'the linked server refuses LoadModule perl_module' => sub {
    my $srv = OstrelTest->new(conf => conf(), files => \%perl, start => 0);
    my $bin = File::Spec->catfile(OstrelTest::build_dir(), 'bin', 'ostrel-perl');
    my ($status, $out) = $srv->run_command($bin, '-f', $srv->conf_file, '-d', $srv->root);
    is($status, 1, 'the start fails');
    like($out, qr{ostrel\.conf:\d+: module perl_module .*built into this server}, 'naming the line');
    ($status, $out) = $srv->run_command($srv->command('-t'));
    is($status, 0, 'the plain server reads the same configuration') or diag $out;
};

done_testing;
