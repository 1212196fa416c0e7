# The access log of a response the event loop finishes for a slow client:
# the line is written once the response has left, with the bytes sent, or
# once the client has gone, with the bytes that reached it.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(time sleep);
use Socket qw(SOL_SOCKET SO_RCVBUF pack_sockaddr_in inet_aton);
use IO::Socket::INET;
use OstrelTest;

my $BIG = join '', map { sprintf "%07d abcdefghijklmnopqrstuvwxyz\n", $_ } 1 .. 200_000; # ~7 MB
my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf(threads => 1, timeout => 20)
        . "ResponseMemoryLimit 64K\nTempDirectory tmp\n",
    files => {
        'htdocs/big.txt'   => $BIG,
        'htdocs/small.txt' => "small\n",
        'tmp/.keep'        => '',
    },
);

sub slow_client {
    my ($req) = @_;
    my $s = IO::Socket::INET->new(Proto => 'tcp') or die "socket: $!";
    setsockopt($s, SOL_SOCKET, SO_RCVBUF, 65536) or die "setsockopt: $!";
    $s->connect(pack_sockaddr_in($srv->port, inet_aton('127.0.0.1'))) or die "connect: $!";
    binmode $s;
    $s->autoflush(1);
    OstrelTest::send_all($s, $req);
    return $s;
}

# The logged sizes of the requests for $path, in order.
sub sizes {
    my ($path) = @_;
    my $log = $srv->access_log // '';
    return map { /"GET \Q$path\E HTTP\/1\.1" \d+ (\S+)$/ ? $1 : () } split /\n/, $log;
}

sub wait_sizes {
    my ($path, $n) = @_;
    my $t0 = time;
    sleep 0.05 while sizes($path) < $n && time - $t0 < 5;
    return sizes($path);
}

my $len = length $BIG;

subtest 'a queued response is logged with its size once it has left' => sub {
    my $s = slow_client("GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    sleep 0.5;
    is($srv->get('/small.txt')->{status}, 200, 'another client is served meanwhile');
    # its line follows its response by a moment, not the queued one
    is(scalar(wait_sizes('/small.txt', 1)), 1, 'and logged at once');
    is(scalar(sizes('/big.txt')), 0, 'the queued response is not logged yet');
    my $r = OstrelTest::read_response($s, timeout => 30);
    is(length($r->{body}), $len, 'the file arrives whole');
    $r = OstrelTest::read_response($s, timeout => 30);
    is($r->{body}, "small\n", 'then the pipelined one');
    is_deeply([wait_sizes('/big.txt', 1)], [$len], 'logged with every byte');
    is_deeply([wait_sizes('/small.txt', 2)], [6, 6], 'the pipelined one after it');
};

subtest 'a client that goes away is logged with what reached it' => sub {
    my $s = slow_client("GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    sleep 0.5;
    my $got = '';
    sysread($s, $got, 4096);
    like($got, qr{^HTTP/1\.1 200}, 'the answer began');
    close $s;
    my @sizes = wait_sizes('/big.txt', 2);
    is(scalar(@sizes), 2, 'logged once the client is gone');
    cmp_ok($sizes[1], '<', $len / 2, "with the bytes sent ($sizes[1]), not the file's size");
};

done_testing;
