# Fair turns at the interpreter: a crowd of keep-alive clients hammering a
# Perl handler, in one worker process of 4 threads, cannot keep any client
# (one of the crowd, or a newcomer) waiting far longer than its turn. Each
# request's wait is measured by its own client; the bound is generous
# (a turn here takes well under a millisecond), so that only starvation,
# a connection passed over again and again, can break it.
use strict;
use warnings;
use Test::More;
use OstrelTest;
use Time::HiRes qw(time);
use POSIX ();

my $bound = 1.0;   # seconds
my $run   = 3;     # seconds of load

# (1 thread a process: every thread is always busy, and a busy process
# must still take new connections.)
for my $case ([ 'ThreadsPerChild 4, 1 process', 4, 1 ], [ 'ThreadsPerChild 1, 2 processes', 1, 2 ]) {
    my ($name, $threads, $procs) = @$case;
    subtest $name => sub {
        my $srv = OstrelTest->new(
            conf => OstrelTest::base_conf(threads => $threads) . <<"CONF",
ServerProcesses $procs
KeepAlive On
MaxKeepAliveRequests 0
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule My::Quick
<Location /quick>
  SetHandler perl-script
  PerlHandler My::Quick
</Location>
CONF
            files => {
                'htdocs/static.txt' => "static\n",
                'lib/perl/My/Quick.pm' => <<'PERL',
package My::Quick;
use strict;
use warnings;
sub handler {
    my $r = shift;
    my $body = "ok " . ($r->args // '') . "\n";
    $r->content_type('text/plain');
    $r->header_out('Content-Length' => length $body);
    $r->send_http_header;
    $r->print($body);
    return 0;
}
1;
PERL
            },
        );
        # The crowd: each client sends its next request as soon as it has
        # its answer, and reports how many it got and its longest wait.
        my @kids;
        for my $c (0 .. 23) {
            pipe(my $rd, my $wr) or die "pipe: $!";
            my $pid = fork() // die "fork: $!";
            if ($pid == 0) {
                close $rd;
                my ($n, $worst, $bad) = (0, 0, '');
                my $s = $srv->connect;
                my $end = time + $run;
                while ($s && time < $end) {
                    my $path = $n % 5 == 4 ? '/static.txt' : "/quick?c=$c";
                    my $t0 = time;
                    OstrelTest::send_all($s, "GET $path HTTP/1.1\r\nHost: x\r\n\r\n");
                    my $res = OstrelTest::read_response($s, timeout => 20);
                    my $took = time - $t0;
                    unless ($res && $res->{status} == 200) { $bad = 'no answer'; last }
                    $worst = $took if $took > $worst;
                    $n++;
                }
                print {$wr} "$n $worst $bad\n";
                close $wr;
                POSIX::_exit(0);
            }
            close $wr;
            push @kids, [ $pid, $rd ];
        }
        # A newcomer meanwhile: a fresh connection per request.
        select(undef, undef, undef, 0.5);
        my ($fresh_worst, $fresh_n) = (0, 0);
        my $end = time + $run - 1;
        while (time < $end) {
            my $t0 = time;
            my $s = $srv->connect;
            OstrelTest::send_all($s, "GET /quick?fresh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            my $res = OstrelTest::read_response($s, timeout => 20);
            my $took = time - $t0;
            $fresh_n++ if $res && $res->{body} eq "ok fresh\n";
            $fresh_worst = $took if $took > $fresh_worst;
        }
        my ($total, $worst, $starved) = (0, 0, 0);
        for my $k (@kids) {
            my $line = readline($k->[1]) // "0 0 no report\n";
            waitpid $k->[0], 0;
            my ($n, $w, $bad) = $line =~ /^(\d+) (\S+) ?(.*)$/;
            diag "client: $bad" if $bad;
            $total += $n;
            $starved++ if $n < 10;
            $worst = $w if $w > $worst;
        }
        cmp_ok($total, '>', 24 * 10, "the crowd was served ($total requests)");
        is($starved, 0, 'every client of the crowd was served again and again');
        cmp_ok($worst, '<', $bound, sprintf('no request of the crowd waited %.1f s (longest %.3f s)', $bound, $worst));
        cmp_ok($fresh_n, '>', 0, "the newcomer was served ($fresh_n requests)");
        cmp_ok($fresh_worst, '<', $bound, sprintf('nor did a newcomer\'s (longest %.3f s)', $fresh_worst));
        is($srv->stop, 0, 'stops');
    };
}
done_testing;
