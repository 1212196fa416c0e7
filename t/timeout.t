# Timeout: a client that stops sending part way through its request head or
# body is cut off after Timeout seconds, and while it dawdles other clients
# are served (waiting connections hold no worker thread).
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(time);
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf(threads => 1, timeout => 2) . <<'CONF',
<Location /echo>
  SetHandler test-echo
</Location>
CONF
    files => { 'htdocs/page.txt' => "page\n" },
);

subtest 'slow request heads do not hold other clients up' => sub {
    my @slow = map { $srv->connect } 1 .. 5;
    OstrelTest::send_all($_, "GET /page.txt HTTP/1.1\r\nHost: local") for @slow;
    my $t0 = time;
    my $res = $srv->get('/page.txt');
    is($res->{status}, 200, 'a normal client is served (one worker thread, five slow clients)');
    cmp_ok(time - $t0, '<', 1.5, 'at once');
    my $cut = 0;
    for my $s (@slow) {
        my (undef, $closed) = OstrelTest::read_until_close($s, 6);
        $cut++ if $closed;
    }
    is($cut, 5, 'every slow client was cut off');
    cmp_ok(time - $t0, '>=', 1.5, 'not before the Timeout');
};

subtest 'a stalled body is cut off' => sub {
    my $s = $srv->connect;
    OstrelTest::send_all($s, "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nabc");
    my $t0 = time;
    my (undef, $closed) = OstrelTest::read_until_close($s, 8);
    ok($closed, 'connection closed');
    cmp_ok(time - $t0, '<', 6, 'within a few seconds of the Timeout');
    is($srv->get('/page.txt')->{status}, 200, 'the thread is free again');
};

subtest 'a client that never sends anything' => sub {
    my $s = $srv->connect;
    my (undef, $closed) = OstrelTest::read_until_close($s, 8);
    ok($closed, 'silent connection closed');
};

ok($srv->alive, 'server alive');
is($srv->stop, 0, 'clean stop');
done_testing;
