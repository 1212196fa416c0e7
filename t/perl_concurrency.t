# Many clients at once: 200 concurrent requests to a Perl handler, served
# by 16 threads in each of 2 worker processes, are all answered correctly
# (the interpreter lock serialises the Perl work of each process); and
# keep-alive connections that run Perl, served in turn, get every answer in
# order without holding up static requests behind a slow handler.
use strict;
use warnings;
use Test::More;
use IO::Socket::INET;
use OstrelTest;
use Time::HiRes qw(time);
use POSIX ();

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf(threads => 16) . <<'CONF',
ServerProcesses 2
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule My::Busy
<Location /busy>
  SetHandler perl-script
  PerlHandler My::Busy
</Location>
CONF
    files => { 'lib/perl/My/Busy.pm' => <<'PERL' },
package My::Busy;
use strict;
use warnings;
use Digest::MD5 qw(md5_hex);
my $served = 0;
sub handler {
    my $r = shift;
    my ($n) = $r->args =~ /n=(\d+)/;
    select(undef, undef, undef, 0.01);
    $served++;
    $r->send_http_header('text/plain');
    $r->print("n=$n md5=", md5_hex($n), " pid=$$\n");
    return 0;
}
1;
PERL
);

my $clients = 20;
my $per_client = 10;
my @readers;
for my $c (0 .. $clients - 1) {
    pipe(my $rd, my $wr) or die "pipe: $!";
    my $pid = fork() // die "fork: $!";
    if ($pid == 0) {
        close $rd;
        my @socks;
        # Each child opens its connections at once, then reads the answers.
        for my $i (0 .. $per_client - 1) {
            my $n = $c * $per_client + $i;
            my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $srv->port,
                                          Proto => 'tcp', Timeout => 30);
            unless ($s) { print {$wr} "$n connect failed\n"; next }
            OstrelTest::send_all($s, "GET /busy?n=$n HTTP/1.0\r\n\r\n");
            push @socks, [$n, $s];
        }
        for my $p (@socks) {
            my ($data) = OstrelTest::read_until_close($p->[1], 30);
            my ($status) = $data =~ m{^HTTP/1\.\d (\d{3})};
            my ($body) = $data =~ /\r\n\r\n(.*)\z/s;
            $body //= '';
            $body =~ s/\n\z//;
            print {$wr} "$p->[0] ", ($status // 'none'), " $body\n";
        }
        close $wr;
        POSIX::_exit(0);
    }
    close $wr;
    push @readers, [$pid, $rd];
}
my %answers;
for my $rdr (@readers) {
    my $fh = $rdr->[1];
    while (my $line = <$fh>) {
        chomp $line;
        my ($n, $rest) = split / /, $line, 2;
        $answers{$n} = $rest;
    }
    waitpid $rdr->[0], 0;
}

require Digest::MD5;
my ($good, %pids) = (0);
for my $n (0 .. $clients * $per_client - 1) {
    my $want = "200 n=$n md5=" . Digest::MD5::md5_hex($n);
    if (defined $answers{$n} && $answers{$n} =~ /^\Q$want\E pid=(\d+)$/) {
        $good++;
        $pids{$1}++;
    } else {
        diag("request $n: " . ($answers{$n} // 'no answer'));
    }
}
is($good, 200, 'all 200 concurrent requests answered correctly');
cmp_ok(scalar(keys %pids), '>=', 1, 'served by the worker processes ('
       . join(',', sort keys %pids) . ')');
ok($srv->alive, 'the server is still up');
is($srv->stop, 0, 'stops');

# Keep-alive connections whose requests run Perl wait for their turn at the
# worker: every answer still comes, in order, also pipelined and mixed with
# static requests; and a static request is not held up behind a slow Perl
# handler that has the turn.
subtest 'keep-alive connections taking turns' => sub {
    my $srv = OstrelTest->new(
        conf => OstrelTest::base_conf(threads => 4) . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule My::Turn
<Location /turn>
  SetHandler perl-script
  PerlHandler My::Turn
</Location>
CONF
        files => {
            'htdocs/static.txt' => "static\n",
            'lib/perl/My/Turn.pm' => <<'PERL',
package My::Turn;
use strict;
use warnings;
sub handler {
    my $r = shift;
    my ($n) = ($r->args // '') =~ /n=(\d+)/;
    my ($sleep) = ($r->args // '') =~ /sleep=([\d.]+)/;
    select(undef, undef, undef, $sleep) if $sleep;
    $r->send_http_header('text/plain');
    $r->print("n=", $n // '', "\n");
    return 0;
}
1;
PERL
        },
    );
    my @kids;
    for my $c (0 .. 7) {
        pipe(my $rd, my $wr) or die "pipe: $!";
        my $pid = fork() // die "fork: $!";
        if ($pid == 0) {
            close $rd;
            my $s = $srv->connect;
            my ($ok, $bad) = (0, '');
            for my $round (0 .. 9) {
                # three requests at once: Perl, static, Perl
                my @n = map { $c * 100 + $round * 3 + $_ } 0 .. 2;
                OstrelTest::send_all($s, "GET /turn?n=$n[0] HTTP/1.1\r\nHost: x\r\n\r\n"
                                       . "GET /static.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                                       . "GET /turn?n=$n[2] HTTP/1.1\r\nHost: x\r\n\r\n");
                for my $want ("n=$n[0]\n", "static\n", "n=$n[2]\n") {
                    my $res = OstrelTest::read_response($s, timeout => 20);
                    if ($res && $res->{status} == 200 && $res->{body} eq $want) { $ok++ }
                    else { $bad .= "want $want got " . ($res ? "$res->{status} $res->{body}" : 'none') . "; " }
                }
            }
            print {$wr} "$ok $bad\n";
            close $wr;
            POSIX::_exit(0);
        }
        close $wr;
        push @kids, [ $pid, $rd ];
    }
    my $total = 0;
    for my $k (@kids) {
        my $line = readline($k->[1]) // '0 no report';
        waitpid $k->[0], 0;
        my ($ok, $bad) = $line =~ /^(\d+) (.*)$/;
        $total += $ok // 0;
        diag $bad if $bad;
    }
    is($total, 8 * 30, 'every pipelined answer on every connection, in order');

    # Both connections have run Perl; the first then runs a slow handler,
    # the second asks for a static file meanwhile.
    my ($slow, $other) = ($srv->connect, $srv->connect);
    for my $s ($slow, $other) {
        OstrelTest::send_all($s, "GET /turn?n=1 HTTP/1.1\r\nHost: x\r\n\r\n");
        my $res = OstrelTest::read_response($s, timeout => 10);
        is($res && $res->{status}, 200, 'a Perl request on a kept connection');
    }
    OstrelTest::send_all($slow, "GET /turn?n=2&sleep=2 HTTP/1.1\r\nHost: x\r\n\r\n");
    select(undef, undef, undef, 0.2);
    my $t0 = time;
    OstrelTest::send_all($other, "GET /static.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    my $res = OstrelTest::read_response($other, timeout => 10);
    my $took = time - $t0;
    is($res && $res->{body}, "static\n", 'the static request is answered');
    cmp_ok($took, '<', 1, "without waiting for the slow handler ($took s)");
    $res = OstrelTest::read_response($slow, timeout => 10);
    is($res && $res->{body}, "n=2\n", 'and the slow one completes');
};
done_testing;
