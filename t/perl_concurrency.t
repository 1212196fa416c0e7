# Many clients at once: 200 concurrent requests to a Perl handler, served
# by 16 threads in each of 2 worker processes, are all answered correctly
# (the interpreter lock serialises the Perl work of each process).
use strict;
use warnings;
use Test::More;
use IO::Socket::INET;
use OstrelTest;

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
done_testing;
