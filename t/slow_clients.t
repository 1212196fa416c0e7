# Slow clients cannot stall the server: a request head sent a byte at a
# time is gathered by the event loop (whatever its size within the limits)
# and cut off Timeout after it began, a head over the limits is refused at
# once, and the lingering close after a bad request drains the client's
# input without holding a request thread.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(time sleep);
use IO::Select;
use OstrelTest;

my $page = "page\n";

# Whether the server closed the socket (end of stream or reset), reading
# and dropping anything it sent.
sub closed_by_server {
    my ($s) = @_;
    my $sel = IO::Select->new($s);
    while ($sel->can_read(0)) {
        my $n = sysread($s, my $buf, 65536);
        return 1 if !$n;
    }
    return 0;
}

subtest 'large heads sent a byte at a time hold no thread' => sub {
    my $srv = OstrelTest->new(
        conf  => OstrelTest::base_conf(threads => 2, timeout => 5),
        files => { 'htdocs/page.txt' => $page },
    );
    # about 72 KB of head and no end to it, then a byte every 3 s
    my $head = "GET /page.txt HTTP/1.1\r\nHost: x\r\n"
        . join('', map { "X-Pad$_: " . ('a' x 8000) . "\r\n" } 1 .. 9);
    my @slow = map { $srv->connect } 1 .. 2;
    my $t0 = time;
    OstrelTest::send_all($_, $head) for @slow;
    my %cut;    # slow client index => seconds after its head began
    my $dribble = sub {
        for my $i (0 .. $#slow) {
            next if exists $cut{$i};
            if (closed_by_server($slow[$i]) || !OstrelTest::send_all($slow[$i], 'a')) {
                $cut{$i} = time - $t0;
            }
        }
    };
    sleep 0.5;
    for my $round (1 .. 2) {
        my $t1 = time;
        my $res = $srv->raw("GET /page.txt HTTP/1.0\r\n\r\n", timeout => 5);
        like($res, qr{\AHTTP/1\.[01] 200 .*\r\n\r\n\Q$page\E\z}s,
            "round $round: another client is served (2 threads, 2 slow clients)");
        cmp_ok(time - $t1, '<', 3, "round $round: without waiting for them");
        sleep 3 - (time - $t1) if time - $t1 < 3;
        $dribble->();
    }
    # keep dribbling until the server cuts both off (or far past Timeout)
    while (keys %cut < 2 && time - $t0 < 25) {
        sleep 0.5;
        $dribble->();
    }
    is(scalar keys %cut, 2, 'both slow clients were cut off although bytes kept coming');
    for my $i (sort keys %cut) {
        cmp_ok($cut{$i}, '>=', 4, "slow client $i: not before the Timeout");
        cmp_ok($cut{$i}, '<', 15, "slow client $i: soon after the Timeout");
    }
    is($srv->get('/page.txt')->{content}, $page, 'served afterwards');
    ok($srv->alive, 'server alive');
    $srv->stop;
};

subtest 'a head over the limits is refused without waiting for its end' => sub {
    my $srv = OstrelTest->new(
        conf => OstrelTest::base_conf(threads => 2, timeout => 20)
            . "LimitRequestLine 200\nLimitRequestFields 4\nLimitRequestFieldSize 200\n",
        files => { 'htdocs/page.txt' => $page },
    );
    # name, head without its end: each is larger than the limits allow
    my @cases = (
        [ 'too many fields',   "GET /page.txt HTTP/1.1\r\nHost: x\r\n"
              . join('', map { "X-F$_: " . ('b' x 150) . "\r\n" } 1 .. 12) ],
        [ 'a field too long',  "GET /page.txt HTTP/1.1\r\nHost: x\r\nX-Long: " . ('c' x 3000) ],
        [ 'a line too long',   "GET /" . ('d' x 3000) ],
    );
    for my $case (@cases) {
        my ($name, $bytes) = @$case;
        my $s = $srv->connect;
        my $t0 = time;
        OstrelTest::send_all($s, $bytes);    # and the connection stays open
        my $res = OstrelTest::read_response($s, timeout => 10);
        ok($res && $res->{status} =~ /^(400|413|414|431)$/, "$name: refused")
            or diag($res ? $res->{status} : 'no answer');
        cmp_ok(time - $t0, '<', 5, "$name: at once, not at the Timeout");
        close $s;
    }
    is($srv->get('/page.txt')->{content}, $page, 'server goes on');
    $srv->stop;
};

subtest 'the lingering close after a bad request holds no thread' => sub {
    my $srv = OstrelTest->new(
        conf  => OstrelTest::base_conf(threads => 2, timeout => 10),
        files => { 'htdocs/page.txt' => $page },
    );
    # bad requests with input left unread; the clients stay connected
    my @bad = map { $srv->connect } 1 .. 2;
    OstrelTest::send_all($_, "GARBAGE\r\n\r\nX") for @bad;
    sleep 0.3;
    my $t0 = time;
    my $res = $srv->raw("GET /page.txt HTTP/1.0\r\n\r\n", timeout => 5);
    like($res, qr{\AHTTP/1\.[01] 200 .*\r\n\r\n\Q$page\E\z}s, 'another client is served');
    cmp_ok(time - $t0, '<', 1.5, 'while both lingering closes are still going on');
    for my $i (0 .. $#bad) {
        my ($raw, $closed) = OstrelTest::read_until_close($bad[$i], 8);
        my ($head, $body) = split /\r\n\r\n/, $raw, 2;
        my ($len) = ($head // '') =~ /^Content-Length:\s*(\d+)/mi;
        like($head // '', qr{\AHTTP/1\.[01] 400 }, "bad client $i: 400");
        ok(defined $len && length($body // '') == $len, "bad client $i: the whole error body");
        ok($closed, "bad client $i: closed once the linger time is over");
    }

    # A client that goes on sending after its bad request still gets the
    # whole response: the server reads and drops its input until it stops.
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GARBAGE\r\n\r\n" . ('z' x (1024 * 1024)));
    my ($raw, $closed) = OstrelTest::read_until_close($s, 8);
    my ($head, $body) = split /\r\n\r\n/, $raw, 2;
    my ($len) = ($head // '') =~ /^Content-Length:\s*(\d+)/mi;
    like($head // '', qr{\AHTTP/1\.[01] 400 }, 'a client still sending: 400');
    ok(defined $len && length($body // '') == $len, 'a client still sending: the whole body');
    ok($closed, 'a client still sending: closed');

    is($srv->get('/page.txt')->{content}, $page, 'server goes on');
    ok($srv->alive, 'server alive');
    is($srv->stop, 0, 'clean stop');
};

subtest 'a thread reading a head waits no longer than the Timeout in all' => sub {
    # Any number of fields: a head longer than the loop gathers goes to a
    # thread unfinished, and the thread reads the rest.
    my $srv = OstrelTest->new(
        conf  => OstrelTest::base_conf(threads => 1, timeout => 3) . "LimitRequestFields 0\n",
        files => { 'htdocs/page.txt' => $page },
    );
    my $s = $srv->connect;
    my $t0 = time;
    OstrelTest::send_all($s, "GET /page.txt HTTP/1.1\r\nHost: x\r\n"
        . join('', map { "X-F$_: v\r\n" } 1 .. 200_000));
    my $cut;
    while (time - $t0 < 20) {
        sleep 1;    # a byte a second: within the Timeout of every read
        if (closed_by_server($s) || !OstrelTest::send_all($s, 'a')) {
            $cut = time - $t0;
            last;
        }
    }
    ok(defined $cut, 'the dribbling client was cut off');
    cmp_ok($cut // 99, '<', 12, 'soon after the Timeout');
    is($srv->get('/page.txt')->{content}, $page, 'the thread is free again');
    $srv->stop;
};

subtest 'a kept-alive connection gets the Timeout for its next head' => sub {
    my $srv = OstrelTest->new(
        conf  => OstrelTest::base_conf(threads => 2, timeout => 8) . "KeepAliveTimeout 2\n",
        files => { 'htdocs/page.txt' => $page },
    );
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    my $first = OstrelTest::read_response($s);
    is($first && $first->{body}, $page, 'first request');
    sleep 1;
    OstrelTest::send_all($s, "GET /page.txt HTTP/1.1\r\n");
    sleep 2.5;    # past the keep-alive time, within the Timeout
    OstrelTest::send_all($s, "Host: x\r\n\r\n");
    my $second = OstrelTest::read_response($s, timeout => 5);
    is($second && $second->{body}, $page, 'a head begun in time completes after KeepAliveTimeout');
    close $s;
    $srv->stop;
};

done_testing;
