#!/usr/bin/perl
# The slow-client driver of bench/run.sh's "slow" section.
#
#   slow_clients.pl readers PORT N PATH1,PATH2 MASTER_PID TEMPDIR
#   slow_clients.pl tricklers PORT N PATH MASTER_PID BOUND_S [expect]
#
# readers: N connections request the paths in turn and then read a few
# bytes a second; meanwhile ordinary requests (/bench.html, /hello) are
# timed (before the slow clients came, and while they are there), the
# server's resident memory and temporary file use are taken, and then 20
# of the readers read on to the end and their bodies are checked (length
# and digest against a fresh fast download).
# tricklers: N connections send a request body one byte a second; the
# same latencies are taken, and the time at which the server cut each off
# (408) is reported against BOUND_S. With "expect" each first waits for
# the 100 Continue its Expect: 100-continue asks for.
use strict;
use warnings;
use IO::Socket::INET;
use IO::Select;
use Socket qw(SOL_SOCKET SO_RCVBUF pack_sockaddr_in inet_aton);
use Time::HiRes qw(time sleep);
use Digest::MD5 qw(md5_hex);

my ($mode, $port, $n, $paths, $master, $extra, $expect) = @ARGV;
$expect = defined $expect && $expect eq 'expect';
$| = 1;

sub conn {
    my ($small) = @_;
    my $s = IO::Socket::INET->new(Proto => 'tcp') or die "socket: $!";
    setsockopt($s, SOL_SOCKET, SO_RCVBUF, 16384) if $small;
    $s->connect(pack_sockaddr_in($port, inet_aton('127.0.0.1'))) or die "connect: $!";
    binmode $s;
    return $s;
}

# One request on a fresh connection; the time it took.
sub timed {
    my ($path) = @_;
    my $t = time;
    my $s = conn(0);
    print $s "GET $path HTTP/1.0\r\n\r\n";
    my $all = '';
    while (sysread($s, my $b, 65536)) { $all .= $b }
    die "bad answer for $path: " . substr($all, 0, 80) unless $all =~ m{^HTTP/1\.1 200 };
    return time - $t;
}

sub latencies {
    my @t;
    for (1 .. 100) { push @t, timed('/bench.html'); push @t, timed('/hello'); }
    @t = sort { $a <=> $b } @t;
    return sprintf('p50 %.1f ms, p99 %.1f ms', 1000 * $t[@t / 2], 1000 * $t[int(@t * 0.99)]);
}

sub workers {
    my @kids;
    opendir my $dh, '/proc' or return;
    for my $p (grep { /^\d+$/ } readdir $dh) {
        open my $fh, '<', "/proc/$p/stat" or next;
        my $st = <$fh> // next;
        push @kids, $p if $st =~ /\)\s+\S+\s+(\d+)/ && $1 == $master;
    }
    return @kids;
}

sub memory {
    my ($rss, $tmp, $files) = (0, 0, 0);
    for my $pid (workers()) {
        open my $fh, '<', "/proc/$pid/status" or next;
        while (<$fh>) { $rss += $1 if /^VmRSS:\s+(\d+)/ }
        opendir my $dh, "/proc/$pid/fd" or next;
        for my $fd (readdir $dh) {
            my $l = readlink("/proc/$pid/fd/$fd") // next;
            next unless $l =~ m{/ostrel-(?:out|body)-};
            $files++;
            $tmp += (stat "/proc/$pid/fd/$fd")[7] // 0;
        }
    }
    return sprintf('worker RSS %d MB, %d temporary files, %.0f MB in them', $rss / 1024, $files,
        $tmp / 1048576);
}

print "quiet: ", latencies(), "; ", memory(), "\n";

if ($mode eq 'readers') {
    my @paths = split /,/, $paths;
    my %want;
    for my $p (@paths) {
        my $s = conn(0);
        print $s "GET $p HTTP/1.0\r\n\r\n";
        my $all = '';
        while (sysread($s, my $b, 1 << 20)) { $all .= $b }
        $all =~ s/\A.*?\r\n\r\n//s;
        $want{$p} = [ length $all, md5_hex($all) ];
    }
    my @slow;
    for my $i (0 .. $n - 1) {
        my $p = $paths[ $i % @paths ];
        my $s = conn(1);
        print $s "GET $p HTTP/1.0\r\n\r\n";
        push @slow, [ $s, $p, '' ];
    }
    sleep 3;
    # a few bytes a second each, for a while
    for my $round (1 .. 3) {
        for my $c (@slow) {
            my $r = sysread($c->[0], my $b, 8);
            $c->[2] .= $b if $r;
        }
        sleep 1;
    }
    print "$n slow readers: ", latencies(), "; ", memory(), "\n";
    # 20 of them read on to the end; their bodies are checked
    my ($good, $bad) = (0, 0);
    my @on = @slow[0 .. 19];
    my %open = map { $_ => $_ } map { $_->[0] } @on;
    my %conn = map { $_->[0] => $_ } @on;
    my $sel = IO::Select->new(map { $_->[0] } @on);
    while ($sel->count) {
        for my $s ($sel->can_read(15)) {
            my $r = sysread($s, my $b, 1 << 20);
            if ($r) { $conn{$s}[2] .= $b } else { $sel->remove($s) }
        }
    }
    for my $c (@on) {
        my ($s, $p) = @$c;
        my $body = $c->[2] =~ /\r\n\r\n(.*)\z/s ? $1 : '';
        (length($body) == $want{$p}[0] && md5_hex($body) eq $want{$p}[1]) ? $good++ : $bad++;
        print STDERR "$p: got " . length($body) . " want $want{$p}[0]\n" if $ENV{BENCH_DEBUG};
    }
    print "of 20 slow readers that read on: $good got their whole body intact, $bad did not\n";
    close $_->[0] for @slow;
    sleep 1;
    print "after they left: ", memory(), "\n";
} else {
    my @slow;
    my $t0 = time;
    for my $i (1 .. $n) {
        my $s = conn(0);
        $s->blocking(0);
        syswrite($s, "POST $paths HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n"
            . ($expect ? "Expect: 100-continue\r\n" : '') . "\r\n");
        push @slow, [ $s, undef, !$expect ];
    }
    my $sel = IO::Select->new(map { $_->[0] } @slow);
    my $measured = 0;
    while (time - $t0 < 3 * $extra + 10) {
        for my $c (@slow) {
            next if defined $c->[1];
            my $r = sysread($c->[0], my $b, 4096);
            if ($r && $b =~ s{\AHTTP/1\.1 100 [^\r\n]*\r\n\r\n}{}) {
                $c->[2] = 1;    # invited: the body may come
                $r = length $b || undef;
            }
            if (defined $r) {
                $c->[1] = [ time - $t0, $r && $b =~ m{^HTTP/1\.1 (\d+)} ? $1 : 'closed' ];
                next;
            }
            syswrite($c->[0], 'x') if $c->[2];
        }
        if (!$measured && time - $t0 > 2) {
            print "$n tricklers: ", latencies(), "; ", memory(), "\n";
            $measured = 1;
        }
        last unless grep { !defined $_->[1] } @slow;
        sleep 1;
    }
    my @cut = sort { $a <=> $b } map { $_->[1][0] } grep { defined $_->[1] } @slow;
    my %st;
    $st{ $_->[1][1] }++ for grep { defined $_->[1] } @slow;
    printf "cut off: %d of %d (statuses %s), after %.1f to %.1f s (bound %s s)\n", scalar @cut, $n,
        join(', ', map {"$_ x$st{$_}"} sort keys %st), $cut[0] // 0, $cut[-1] // 0, $extra;
}
