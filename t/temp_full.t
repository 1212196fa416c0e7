# A TempDirectory on a file system that fills up: what the server cannot
# spool there it keeps in memory up to a bound, and past that bound it
# fails in the open. A queued response is cut, honestly framed, with an
# error log line naming the directory and the cause and an access log
# line counting the bytes that reached the client; an upload that cannot
# be stored is answered 500 at once (never left waiting for bytes that were
# lost, never blamed on the client). The directory is a small tmpfs,
# mounted for the test and unmounted at the end whatever happens.
use strict;
use warnings;
use Test::More;
use File::Temp ();
use Time::HiRes qw(time sleep);
use Socket qw(SOL_SOCKET SO_RCVBUF pack_sockaddr_in inet_aton);
use IO::Socket::INET;
use Digest::MD5 qw(md5_hex);
use OstrelTest;

plan skip_all => 'mounting a small file system needs root' if $> != 0;

# The mount point is outside every server root, and it is unmounted (and
# removed) in an END block, which runs after a failure or a die too.
my $MNT = File::Temp::tempdir('ostrel-full-XXXXXX', TMPDIR => 1);
my $mounted = system('mount', '-t', 'tmpfs', '-o', 'size=256k,mode=0700', 'tmpfs', $MNT) == 0;
END {
    system('umount', '-l', $MNT) if $mounted;
    rmdir $MNT if defined $MNT;
}
plan skip_all => "cannot mount a tmpfs on $MNT" unless $mounted;

# 64K in memory, 256K on the file system, then at most 8 x 64K more in
# memory: a response or a body of about 800K is the most that can be kept.
my $LINES = 60_000;    # 2.1 MB
my $conf = OstrelTest::base_conf(threads => 2, timeout => 20) . <<"CONF";
ResponseMemoryLimit 64K
RequestBodyMemoryLimit 64K
TempDirectory $MNT
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/full.pl
<Location /perl>
  SetHandler perl-script
  PerlHandler My::Full
</Location>
CONF

my $srv = OstrelTest->new(
    conf  => $conf,
    files => {
        'htdocs/small.txt' => "small\n",
        'conf/full.pl'     => <<'PERL',
package My::Full;
use strict;
use warnings;
use Digest::MD5 ();
use Socket ();
sub handler {
    my $r = shift;
    my ($what, $n) = $r->uri =~ m{^/perl/(\w+)/?(\d*)};
    if ($what eq 'big') {
        # $n lines of 35 bytes, with a Content-Length, through a small
        # socket buffer (so that what is queued does not depend on how
        # far the kernel lets the buffer grow)
        open my $sock, '+<&', $r->connection->fileno or die "fileno: $!";
        setsockopt($sock, Socket::SOL_SOCKET(), Socket::SO_SNDBUF(), 32768) or die "sndbuf: $!";
        $r->content_type('text/plain');
        $r->header_out('Content-Length', 35 * $n);
        $r->send_http_header;
        $r->print(sprintf "line %07d ABCDEFGHIJKLMNOPQRSTU\n", $_) for 1 .. $n;
        return 0;
    }
    # an upload, read as a CGI script reads it
    my ($body, $err) = ('', '');
    while (1) {
        my $got = read(STDIN, my $buf, 65536);
        if (!defined $got) { $err = "$!"; last }
        last if !$got;
        $body .= $buf;
    }
    $r->send_http_header('text/plain');
    print $err ? "error: $err\n" : length($body) . ' ' . Digest::MD5::md5_hex($body) . "\n";
    return 0;
}
1;
PERL
    },
);

sub big_body { join '', map { sprintf "line %07d ABCDEFGHIJKLMNOPQRSTU\n", $_ } 1 .. $_[0] }

sub slow_client {
    my ($req) = @_;
    my $s = IO::Socket::INET->new(Proto => 'tcp') or die "socket: $!";
    setsockopt($s, SOL_SOCKET, SO_RCVBUF, 65536) or die "setsockopt: $!";
    $s->connect(pack_sockaddr_in($srv->port, inet_aton('127.0.0.1'))) or die "connect: $!";
    binmode $s;
    OstrelTest::send_all($s, $req);
    return $s;
}

sub access_bytes {
    my ($path) = @_;
    my $t0 = time;
    while (time - $t0 < 10) {
        my ($line) = grep { m{"GET \Q$path\E } } split /\n/, $srv->access_log;
        return $1 if $line && $line =~ / (\d+|-)$/;
        sleep 0.1;
    }
    return undef;
}

sub log_since {
    my ($from) = @_;
    return substr($srv->error_log, $from);
}

subtest 'a queued response that outgrows the space and the memory bound is cut' => sub {
    my $from = length $srv->error_log;
    my $s = slow_client("GET /perl/big/$LINES HTTP/1.1\r\nHost: x\r\n\r\n");
    sleep 2;    # the handler runs out of room meanwhile
    is($srv->get('/small.txt')->{status}, 200, 'others are served meanwhile');
    my ($data, $closed) = OstrelTest::read_until_close($s, 20);
    ok($closed, 'the connection closes');
    my ($head, $body) = split /\r\n\r\n/, $data, 2;
    like($head, qr{\AHTTP/1\.1 200 }, 'the response had begun');
    like($head, qr/Content-Length: ${\ (35 * $LINES)}/i, 'with its length');
    cmp_ok(length($body // ''), '<', 35 * $LINES, 'it is cut short');
    is($body, substr(big_body($LINES), 0, length $body), 'what came is the start of it, in order');
    my $log = log_since($from);
    like($log, qr/\[error\] .*\Q$MNT\E.*No space left on device/, 'an error line names the directory and cause');
    is(access_bytes("/perl/big/$LINES"), length $body, 'the access log counts the bytes the client got');
};

# Fills the file system to its last byte; the filler goes when the
# returned object does.
sub fill_up {
    open my $fh, '>', "$MNT/filler" or die "filler: $!";
    my $block = 'f' x 4096;
    1 while syswrite $fh, $block;
    close $fh;
    return bless [], 'FillerGone';
}
sub FillerGone::DESTROY { unlink "$MNT/filler" }

subtest 'a queued response within the memory bound arrives whole' => sub {
    my $filler = fill_up();
    my $from = length $srv->error_log;
    my $n = 14_000;    # ~490K: 64K in memory, the rest too once the file fails
    my $s = slow_client("GET /perl/big/$n HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    sleep 2;
    my $res = OstrelTest::read_response($s, timeout => 20);
    ok($res && !$res->{truncated} && md5_hex($res->{body}) eq md5_hex(big_body($n)),
        'every byte, in order');
    like(log_since($from), qr/\[warn\] .*\Q$MNT\E.*No space left on device.*memory/,
        'a warning says the memory was used instead');
};

sub upload {
    my ($path, $body, $chunked) = @_;
    my $s = $srv->connect;
    my $wire = $chunked
        ? "POST $path HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          . join('', map { sprintf("%x\r\n", length $_) . "$_\r\n" } unpack '(a65536)*', $body)
          . "0\r\n\r\n"
        : "POST $path HTTP/1.1\r\nHost: x\r\nContent-Length: " . length($body) . "\r\n\r\n$body";
    my $t = time;
    # in pieces, so that the loop gathers it
    for my $piece (unpack '(a262144)*', $wire) {
        last unless eval { OstrelTest::send_all($s, $piece); 1 };
        sleep 0.02;
    }
    my $res = OstrelTest::read_response($s, timeout => 15);
    return ($res, time - $t);
}

subtest 'an upload that cannot be stored is answered 500 at once' => sub {
    my $body = big_body(90_000);    # ~3 MB
    for my $chunked (0, 1) {
        my $what = $chunked ? 'chunked' : 'Content-Length';
        my $from = length $srv->error_log;
        my ($res, $took) = upload('/perl/upload', $body, $chunked);
        is($res && $res->{status}, 500, "$what: 500");
        cmp_ok($took, '<', 8, "$what: at once, not after a timeout");
        my $log = log_since($from);
        like($log, qr/\[error\] .*request body.*\Q$MNT\E.*No space left on device/,
            "$what: an error line names the directory and cause");
        unlike($log, qr/chunk data not followed|invalid chunk/, "$what: the client is not blamed");
    }
    my $pids = join ',', $srv->worker_pids;
    is($srv->get('/small.txt')->{status}, 200, 'the server goes on');
    is(join(',', $srv->worker_pids), $pids, 'with the same worker');
};

subtest 'an upload within the memory bound reaches the handler whole' => sub {
    my $body = big_body(12_000);    # ~420K
    for my $chunked (0, 1) {
        my ($res) = upload('/perl/upload', $body, $chunked);
        is($res && $res->{status}, 200, ($chunked ? 'chunked' : 'Content-Length') . ': 200');
        is($res && $res->{body}, length($body) . ' ' . md5_hex($body) . "\n", 'every byte');
    }
};

done_testing;
