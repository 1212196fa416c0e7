# A restart (or stop) loses no request that reached the old worker: a
# keep-alive connection whose next request arrives just after the restart
# began gets its answer, with Connection: close; a truly idle one is
# closed soon after. A graceful restart has a bound: an old worker still
# busy after GracefulShutdownTimeout is stopped.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(time sleep);
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf(timeout => 30) . <<'CONF',
GracefulShutdownTimeout 2
<Location /slow>
  SetHandler test-slow
</Location>
CONF
    files => { 'htdocs/page.txt' => "page\n" },
);

sub get_on {
    my ($s, $path) = @_;
    OstrelTest::send_all($s, "GET $path HTTP/1.1\r\nHost: x\r\n\r\n");
    return OstrelTest::read_response($s, timeout => 10);
}

subtest 'requests arriving during a restart are answered' => sub {
    for my $round (1 .. 3) {
        my @conns = map { $srv->connect } 1 .. 4;
        for my $s (@conns) {
            my $r = get_on($s, '/page.txt');
            is($r && $r->{status}, 200, "round $round: first request") if $s == $conns[0];
        }
        my ($old) = $srv->worker_pids;
        $srv->signal('HUP');
        # the old worker has been told to stop (or is about to be)
        my $t0 = time;
        sleep 0.05 until (grep { $_ != $old } $srv->worker_pids) || time - $t0 > 3;
        sleep 0.1;
        my $ok = 0;
        my $closing = 0;
        for my $s (@conns) {
            my $r = get_on($s, '/page.txt');
            $ok++ if $r && $r->{status} == 200 && $r->{body} eq "page\n";
            $closing++ if $r && ($r->{headers}{connection} // '') =~ /close/i;
        }
        is($ok, scalar @conns, "round $round: every request sent after the restart is answered");
        cmp_ok($closing, '>=', 1, "round $round: the old worker announces its close");
        sleep 0.5;
    }
};

subtest 'a truly idle connection is closed soon after a restart' => sub {
    my $s = $srv->connect;
    is(get_on($s, '/page.txt')->{status}, 200, 'served');
    $srv->signal('HUP');
    my ($data, $closed) = OstrelTest::read_until_close($s, 5);
    ok($closed, 'closed by the retiring worker');
    is($srv->get('/page.txt')->{status}, 200, 'the new worker serves');
};

subtest 'an old worker busy past GracefulShutdownTimeout is stopped' => sub {
    sleep 1;
    my ($old) = $srv->worker_pids;
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /slow?20000 HTTP/1.1\r\nHost: x\r\n\r\n");
    sleep 0.3;
    my $t0 = time;
    $srv->signal('HUP');
    sleep 0.1 while (grep { $_ == $old } $srv->worker_pids) && time - $t0 < 10;
    ok(!(grep { $_ == $old } $srv->worker_pids), 'the busy old worker is gone');
    cmp_ok(time - $t0, '<', 5, 'soon after the bound');
    ok($srv->wait_for_log(qr/still busy after GracefulShutdownTimeout/), 'logged');
    is($srv->get('/page.txt')->{status}, 200, 'the new worker serves');
};

subtest 'a worker told to stop on its own finishes and is replaced' => sub {
    my ($old) = $srv->worker_pids;
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /slow?800 HTTP/1.1\r\nHost: x\r\n\r\n");
    sleep 0.2;
    kill 'TERM', $old;
    my $r = OstrelTest::read_response($s, timeout => 5);
    is($r && $r->{status}, 200, 'its request in flight is answered');
    like($r && $r->{headers}{connection}, qr/close/i, 'with Connection: close');
    my $t0 = time;
    sleep 0.1 until (grep { $_ != $old } $srv->worker_pids) || time - $t0 > 5;
    ok((grep { $_ != $old } $srv->worker_pids), 'a new worker took its place');
    is($srv->get('/page.txt')->{status}, 200, 'and serves');
    ok($srv->wait_for_log(qr/worker $old retired, starting another/), 'logged as a retirement');
};

done_testing;
