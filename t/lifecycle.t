# The process model: graceful stop with a request in flight, restarts by
# SIGHUP (with the configuration re-read and the module loaded afresh),
# two worker processes serving at once, and a killed worker replaced.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(time sleep);
use OstrelTest;

my $conf = OstrelTest::base_conf() . <<'CONF';
<Location /slow>
  SetHandler test-slow
</Location>
<Location /info>
  SetHandler test-info
</Location>
CONF

# A process that exists and is not a zombie.
sub running {
    my ($pid) = @_;
    open my $fh, '<', "/proc/$pid/stat" or return 0;
    my $stat = <$fh> // return 0;
    return $stat !~ /\)\s+Z\s/;
}

subtest 'graceful stop finishes the request in flight' => sub {
    my $srv = OstrelTest->new(conf => $conf, files => { 'htdocs/page.txt' => "page\n" });
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /slow?1500 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    sleep 0.4;
    $srv->signal('TERM');
    my $res = OstrelTest::read_response($s, timeout => 10);
    is($res && $res->{status}, 200, 'the in-flight request completes');
    like($res && $res->{body}, qr/^slept: 1500$/m, 'with its whole body');
    is($srv->wait_exit(10), 0, 'then the server exits 0');
    ok(!IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $srv->port, Proto => 'tcp'),
       'and no longer listens');
};

subtest 'ten restarts by SIGHUP' => sub {
    my $srv = OstrelTest->new(conf => $conf, files => { 'htdocs/page.txt' => "page\n" });
    my $master = $srv->pid;
    for my $i (1 .. 10) {
        $srv->write_conf($conf . "Alias /gen/ {{ROOT}}/gen$i/\n");
        $srv->write_file("gen$i/which.txt", "generation $i\n");
        $srv->signal('HUP');
        my $deadline = time + 10;
        my $res;
        do {
            sleep 0.1;
            $res = $srv->get('/gen/which.txt');
        } until ($res->{status} == 200 && $res->{content} eq "generation $i\n") || time > $deadline;
        is($res->{content}, "generation $i\n", "restart $i: new configuration in force");
        is($srv->get('/info')->{status}, 200, "restart $i: the loaded module serves");
        is($srv->get('/page.txt')->{content}, "page\n", "restart $i: files served");
    }
    ok($srv->alive, 'still running');
    is($srv->pid, $master, 'the same master process');
    my $log = $srv->error_log;
    unlike($log, qr/\b(?:segfault|Segmentation|core dumped|emerg)\b/i, 'no crash in the error log');
    is($srv->stop, 0, 'clean stop after the restarts');
};

subtest 'a restart with a broken configuration keeps the running one' => sub {
    my $srv = OstrelTest->new(conf => $conf, files => { 'htdocs/page.txt' => "page\n" });
    my $workers = join ',', sort $srv->worker_pids;
    $srv->write_conf($conf . "NoSuchDirective here\n");
    $srv->signal('HUP');
    ok($srv->wait_for_log(qr/restart refused.*NoSuchDirective/, 10),
       'the refusal is logged with the reason');
    ok($srv->alive, 'the server keeps running');
    is($srv->get('/page.txt')->{content}, "page\n", 'and serves');
    is(join(',', sort $srv->worker_pids), $workers, 'with the same workers');
    my $busy = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 1)
        or die "listen: $!";
    $srv->write_conf($conf . "Listen 127.0.0.1:" . $busy->sockport . "\n");
    $srv->signal('HUP');
    ok($srv->wait_for_log(qr/restart refused.*could not bind/, 10),
       'a new Listen on a busy port is refused too');
    is($srv->get('/page.txt')->{content}, "page\n", 'and the server still serves');
    close $busy;
    (my $moved = $conf) =~ s{(LoadModule\s+\S+\s+)\S+}{$1/nonexistent/mod_test.so};
    $srv->write_conf($moved);
    $srv->signal('HUP');
    ok($srv->wait_for_log(qr/restart refused.*Cannot load \/nonexistent/, 10),
       'a module file that is gone is refused too');
    is($srv->get('/info')->{status}, 200, 'and the loaded module still serves');
    $srv->write_conf($conf . "Alias /fixed/ {{ROOT}}/htdocs/\n");
    $srv->signal('HUP');
    my $deadline = time + 10;
    sleep 0.1 until $srv->get('/fixed/page.txt')->{status} == 200 || time > $deadline;
    is($srv->get('/fixed/page.txt')->{content}, "page\n", 'a later good restart takes effect');
    is($srv->stop, 0, 'clean stop');
};

subtest 'two worker processes' => sub {
    my $srv = OstrelTest->new(conf => $conf . "ServerProcesses 2\n");
    my $deadline = time + 5;
    my @workers = $srv->worker_pids;
    while (@workers != 2 && time < $deadline) {
        sleep 0.1;
        @workers = $srv->worker_pids;
    }
    is(scalar @workers, 2, 'two worker processes');

    # Concurrent slow requests on separate connections spread over both.
    my %seen;
    for my $round (1 .. 10) {
        my @socks = map { $srv->connect } 1 .. 8;
        OstrelTest::send_all($_, "GET /slow?200 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            for @socks;
        for my $s (@socks) {
            my $res = OstrelTest::read_response($s);
            $seen{$1}++ if $res && $res->{body} =~ /^pid: (\d+)$/m;
        }
        last if keys %seen >= 2;
    }
    is(scalar keys %seen, 2, 'requests answered by both processes');
    is_deeply([ sort { $a <=> $b } keys %seen ], \@workers, 'the worker processes answered');

    my $victim = $workers[0];
    kill 'KILL', $victim;
    $deadline = time + 10;
    my @now;
    do { sleep 0.1; @now = $srv->worker_pids }
        until (@now == 2 && !grep { $_ == $victim } @now) || time > $deadline;
    is(scalar @now, 2, 'two workers again');
    ok(!grep({ $_ == $victim } @now), 'the killed one replaced');
    my $ok = 0;
    for (1 .. 10) { $ok++ if $srv->get('/info')->{status} == 200 }
    is($ok, 10, 'requests served after the replacement');
    ok($srv->alive, 'master alive');
    ok($srv->wait_for_log(qr/\b$victim\b/), 'the worker death is logged');
    is($srv->stop, 0, 'clean stop');
    is(scalar(grep { running($_) } @now), 0, 'workers gone with the master');
};

done_testing;
