# Slow readers hold no request thread: a response the client does not read
# at once (a large file, a large Perl response) is finished by the event
# loop from memory, a temporary file or the file itself, while the one
# request thread serves everybody else. Every byte still arrives, in order;
# pipelined responses keep their order; a client that goes away frees its
# queued response (and temporary file) at once; a graceful stop finishes
# the queued responses.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(time sleep);
use IO::Select;
use Socket qw(SOL_SOCKET SO_RCVBUF pack_sockaddr_in inet_aton);
use IO::Socket::INET;
use Digest::MD5 qw(md5_hex);
use OstrelTest;

my $BIG = join '', map { sprintf "%07d abcdefghijklmnopqrstuvwxyz\n", $_ } 1 .. 400_000; # ~14 MB
# The Perl response must outgrow what the kernel buffers for a client that
# reads nothing: its send buffer grows up to tcp_wmem's maximum (4 MB by
# default), so the response is made twice that, or it may never spill.
my $WMEM_MAX = do {
    open my $fh, '<', '/proc/sys/net/ipv4/tcp_wmem';
    my @v = split ' ', ($fh ? <$fh> // '' : '');
    $v[2] || 4 * 1024 * 1024;
};
my $PERL_LINES = int(2 * $WMEM_MAX / 35) + 1;
$PERL_LINES = 120_000 if $PERL_LINES < 120_000;
$PERL_LINES = 2_000_000 if $PERL_LINES > 2_000_000;    # ~70 MB at most
my $PERL_BODY = join '', map { sprintf "perl %07d ABCDEFGHIJKLMNOPQRSTUV\n", $_ } 1 .. $PERL_LINES;

my $conf = OstrelTest::base_conf(threads => 1, timeout => 20) . <<'CONF';
ResponseMemoryLimit 64K
TempDirectory tmp
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/big.pl
<Location /perl>
  SetHandler perl-script
  PerlHandler My::Big
</Location>
CONF

my $srv = OstrelTest->new(
    conf  => $conf,
    files => {
        'htdocs/big.txt'   => $BIG,
        'htdocs/small.txt' => "small\n",
        'tmp/.keep'        => '',
        'conf/big.pl'      => <<"PERL",
package My::Big;
use strict;
use warnings;
sub handler {
    my \$r = shift;
    \$r->send_http_header('text/plain');
    if (\$r->uri eq '/perl/hello') { print "hello\\n"; return 0 }
    for my \$i (1 .. $PERL_LINES) {
        \$r->print(sprintf "perl %07d ABCDEFGHIJKLMNOPQRSTUV\\n", \$i);
    }
    return 0;
}
1;
PERL
    },
);

# A client socket with a small receive buffer, so that it holds little.
sub slow_client {
    my ($req) = @_;
    # the buffer is set before the connection, so the window is small from
    # the start
    my $s = IO::Socket::INET->new(Proto => 'tcp') or die "socket: $!";
    setsockopt($s, SOL_SOCKET, SO_RCVBUF, 65536) or die "setsockopt: $!";
    $s->connect(pack_sockaddr_in($srv->port, inet_aton('127.0.0.1'))) or die "connect: $!";
    binmode $s;
    $s->autoflush(1);
    OstrelTest::send_all($s, $req);
    return $s;
}

sub timed_get {
    my ($path) = @_;
    my $t = time;
    my $res = $srv->get($path);
    return ($res, time - $t);
}

sub spill_files {
    my @found;
    for my $pid ($srv->worker_pids) {
        opendir my $dh, "/proc/$pid/fd" or next;
        for my $fd (readdir $dh) {
            my $l = readlink "/proc/$pid/fd/$fd" // next;
            push @found, $l if $l =~ m{/tmp/ostrel-out-};
        }
    }
    return @found;
}

subtest 'slow readers of a large file and a large Perl response' => sub {
    my @slow = (
        slow_client("GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n"),
        slow_client("GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n"),
        slow_client("GET /perl/big HTTP/1.1\r\nHost: x\r\n\r\n"),
    );
    sleep 0.5;
    for my $path ('/small.txt', '/perl/hello', '/small.txt') {
        my ($res, $took) = timed_get($path);
        is($res->{status}, 200, "$path answered meanwhile");
        cmp_ok($took, '<', 2, "$path not delayed by the slow readers");
    }
    my $t0 = time;
    sleep 0.2 until spill_files() || time - $t0 > 10;
    ok(scalar(spill_files()) >= 1, 'the Perl response spilled to a temporary file');
    # each reads on now, slowly at first
    for my $i (0 .. $#slow) {
        my $res = OstrelTest::read_response($slow[$i], timeout => 30);
        my $want = $i < 2 ? $BIG : $PERL_BODY;
        is($res && $res->{status}, 200, "slow reader $i: 200");
        ok($res && !$res->{truncated} && length($res->{body}) == length($want)
            && md5_hex($res->{body}) eq md5_hex($want), "slow reader $i: every byte in order");
    }
    sleep 0.3;
    is(scalar(spill_files()), 0, 'temporary files gone once sent');
};

subtest 'pipelined responses queued behind a slow reader keep their order' => sub {
    my $s = slow_client(join '', "GET /perl/big HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /perl/hello HTTP/1.1\r\nHost: x\r\n\r\n");
    sleep 1;
    my ($res, $took) = timed_get('/small.txt');
    cmp_ok($took, '<', 2, 'another client is served meanwhile');
    my @want = ($PERL_BODY, "small\n", $BIG, "hello\n");
    for my $i (0 .. $#want) {
        my $r = OstrelTest::read_response($s, timeout => 30);
        ok($r && $r->{status} == 200 && md5_hex($r->{body}) eq md5_hex($want[$i]),
            "response $i in order and whole");
    }
};

subtest 'a client that goes away frees its queued response at once' => sub {
    my $s = slow_client("GET /perl/big HTTP/1.1\r\nHost: x\r\n\r\n");
    my $t0 = time;
    sleep 0.2 until spill_files() || time - $t0 > 10;
    ok(scalar(spill_files()) >= 1, 'queued in a temporary file');
    close $s;
    $t0 = time;
    sleep 0.1 while spill_files() && time - $t0 < 5;
    cmp_ok(time - $t0, '<', 1, 'the temporary file is gone at once');
    is($srv->get('/small.txt')->{status}, 200, 'served afterwards');
};

subtest 'a slow reader of many ranges holds one descriptor of the file' => sub {
    my @ranges = map { [ $_ * 200_000, $_ * 200_000 + 99_999 ] } 0 .. 59;
    my $s = slow_client("GET /big.txt HTTP/1.1\r\nHost: x\r\nRange: bytes="
        . join(',', map {"$_->[0]-$_->[1]"} @ranges) . "\r\n\r\n");
    sleep 1;
    my $open = 0;
    for my $pid ($srv->worker_pids) {
        opendir my $dh, "/proc/$pid/fd" or next;
        $open += grep { (readlink("/proc/$pid/fd/$_") // '') =~ m{/big\.txt\z} } readdir $dh;
    }
    cmp_ok($open, '<=', 2, "the queued ranges share the file ($open open)");
    my $r = OstrelTest::read_response($s, timeout => 30);
    is($r && $r->{status}, 206, '206');
    my ($boundary) = ($r->{headers}{'content-type'} // '') =~ /boundary=(\S+)/;
    my @parts = grep { /Content-Range/ } split /--\Q$boundary\E/, $r->{body} // '';
    is(scalar @parts, scalar @ranges, 'every range');
    my $bad = grep {
        my ($from, $to) = @{ $ranges[$_] };
        my ($got) = $parts[$_] =~ /\r\n\r\n(.*)\r\n\z/s;
        !defined $got || $got ne substr($BIG, $from, $to - $from + 1);
    } 0 .. $#parts;
    is($bad, 0, 'each with its bytes');
};

subtest 'a graceful stop finishes a queued response' => sub {
    my $s = slow_client("GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    my $p = slow_client("GET /perl/big HTTP/1.1\r\nHost: x\r\n\r\n");
    sleep 1;
    $srv->signal('TERM');
    sleep 0.5;
    my $r = OstrelTest::read_response($s, timeout => 30);
    ok($r && md5_hex($r->{body}) eq md5_hex($BIG), 'the file arrives whole after the stop began');
    $r = OstrelTest::read_response($p, timeout => 30);
    ok($r && md5_hex($r->{body}) eq md5_hex($PERL_BODY), 'the Perl response too');
    is($r && $r->{headers}{connection}, 'Keep-Alive', 'sent before the stop');
    my $st = $srv->wait_exit(10);
    is($st, 0, 'the server stopped');
};

done_testing;
