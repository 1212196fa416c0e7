# Request bodies are gathered by the event loop: a body trickled a byte at
# a time holds no request thread and is cut off with 408 and a log line
# within Timeout plus what its bytes earn at RequestBodyMinRate; a body
# that arrives in pieces (into a temporary file beyond the memory limit)
# reaches the handler byte for byte, Content-Length or chunked, and
# pipelined requests behind it are answered.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(time sleep);
use Digest::MD5 qw(md5_hex);
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf(threads => 1, timeout => 4) . <<'CONF',
RequestBodyMemoryLimit 64K
RequestBodyMinRate 100
TempDirectory tmp
<Location /echo>
  SetHandler test-echo
</Location>
<Location /careless>
  SetHandler test-careless
</Location>
CONF
    files => { 'htdocs/page.txt' => "page\n", 'tmp/.keep' => '' },
);

subtest 'tricklers hold no thread and are cut off' => sub {
    my @slow;
    for my $path ('/echo', '/page.txt', '/echo') {
        my $s = $srv->connect;
        OstrelTest::send_all($s, "POST $path HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab");
        push @slow, $s;
    }
    # one that waits for 100 Continue is invited and gathered alike
    my $expect = $srv->connect;
    OstrelTest::send_all($expect, "POST /careless HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n"
        . "Expect: 100-continue\r\n\r\n");
    push @slow, $expect;
    my $chunked = $srv->connect;
    OstrelTest::send_all($chunked,
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab");
    push @slow, $chunked;
    my $t0 = time;
    my (%cut, $worst, @statuses);
    $worst = 0;
    while (keys %cut < @slow && time - $t0 < 15) {
        for my $i (0 .. $#slow) {
            next if exists $cut{$i};
            my ($data, $closed) = OstrelTest::read_until_close($slow[$i], 0.01);
            $data =~ s{\AHTTP/1\.1 100 Continue\r\n\r\n}{};
            if ($data =~ m{\AHTTP/1\.1 (\d+)} || $closed) {
                $cut{$i} = [ time - $t0, $1 // 'closed' ];
                next;
            }
            OstrelTest::send_all($slow[$i], 'x');
        }
        my $t = time;
        push @statuses, $srv->get('/page.txt')->{status};
        $worst = time - $t if time - $t > $worst;
        sleep 0.5;
    }
    is_deeply([ grep { $_ != 200 } @statuses ], [], 'other requests are answered meanwhile');
    cmp_ok($worst, '<', 1, 'and at once, on the one request thread');
    is(scalar keys %cut, scalar @slow, 'every trickler was cut off');
    for my $i (sort keys %cut) {
        my ($when, $status) = @{ $cut{$i} };
        is($status, 408, "trickler $i: 408");
        cmp_ok($when, '>=', 3.5, "trickler $i: not before Timeout");
        cmp_ok($when, '<', 9, "trickler $i: soon after it");
    }
    like($srv->error_log, qr/request body too slow: cut off after \d+ bytes/, 'logged');
};

subtest 'bodies arriving in pieces reach the handler whole' => sub {
    my $body = join '', map { sprintf "%06d:%s\n", $_, 'q' x 40 } 1 .. 60_000;  # ~2.8 MB
    for my $chunked (0, 1) {
        my $s = $srv->connect;
        my $wire = $chunked
            ? join('', map { sprintf("%x\r\n%s\r\n", length $_, $_) } unpack('(a50000)*', $body))
                . "0\r\n\r\n"
            : $body;
        OstrelTest::send_all($s, "POST /echo HTTP/1.1\r\nHost: x\r\n"
            . ($chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " . length($body) . "\r\n")
            . "\r\n");
        # in pieces, with pauses, then a pipelined request behind it
        for my $piece (unpack('(a300000)*', $wire)) {
            OstrelTest::send_all($s, $piece);
            sleep 0.05;
        }
        OstrelTest::send_all($s, "GET /page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        my $r = OstrelTest::read_response($s, timeout => 10);
        ok($r && $r->{body} eq "length: " . length($body) . "\n$body",
            ($chunked ? 'chunked' : 'Content-Length') . ': echoed byte for byte');
        $r = OstrelTest::read_response($s, timeout => 5);
        is($r && $r->{body}, "page\n", 'the pipelined request behind it is answered');
    }
};

subtest 'a large unread body with Connection: close still gets its answer' => sub {
    for my $path ('/page.txt', '/missing.txt') {
        my $s = $srv->connect;
        my $body = 'z' x (4 << 20);
        OstrelTest::send_all($s, "POST $path HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            . "Content-Length: " . length($body) . "\r\n\r\n");
        my $sent = OstrelTest::send_all($s, $body);
        ok($sent, "$path: the whole body was taken (no reset)");
        my $r = OstrelTest::read_response($s, timeout => 10);
        ok($r && $r->{status} =~ /^(200|404|405)$/, "$path: the answer arrives ($r->{status})");
    }
};

subtest 'over-long chunk framing is refused at once, not gathered' => sub {
    my %wire = (
        'trailer line' => "1\r\na\r\n0\r\nX-T: " . ('t' x 20_000),
        'leading zeros' => '0' x 20_000,
    );
    for my $case (sort keys %wire) {
        my $s = $srv->connect;
        OstrelTest::send_all($s, "POST /echo HTTP/1.1\r\nHost: x\r\n"
            . "Transfer-Encoding: chunked\r\n\r\n" . $wire{$case});
        # the client holds the connection open: only the server ends it
        my $t0 = time;
        my $r = OstrelTest::read_response($s, timeout => 3);
        is($r && $r->{status}, 400, "$case: 400");
        cmp_ok(time - $t0, '<', 3, "$case: before Timeout");
    }
};

subtest 'a trailer line of a lone CR does not end the body early' => sub {
    my $s = $srv->connect;
    OstrelTest::send_all($s, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        . "3\r\nabc\r\n0\r\n");
    sleep 0.2;
    # to the body parser "\r\r\n" is a trailer line, not the end
    OstrelTest::send_all($s, "\r\r\n");
    sleep 0.2;
    my $t = time;
    is($srv->get('/page.txt')->{status}, 200, 'the one thread is free meanwhile');
    cmp_ok(time - $t, '<', 1, 'at once');
    OstrelTest::send_all($s, "\r\n");
    my $r = OstrelTest::read_response($s, timeout => 5);
    is($r && $r->{body}, "length: 3\nabc", 'the body, once its end came');
};

ok($srv->alive, 'server alive');
done_testing;
