# New connections are spread over the worker processes: with as many busy
# keep-alive clients as processes or more, no process serves less than
# half its share (counted per process id from the access log, %P); and
# ServerProcesses auto starts one per core.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(time sleep);
use OstrelTest;

for my $case ([ 2, 8 ], [ 4, 4 ], [ 4, 12 ]) {
    my ($procs, $clients) = @$case;
    subtest "$procs processes, $clients keep-alive clients" => sub {
        my $conf = OstrelTest::base_conf(threads => 16);
        $conf =~ s/^ServerProcesses 1$/ServerProcesses $procs/m;
        $conf =~ s/^CustomLog .*$/LogFormat "%P %s %U" pidlog\nCustomLog logs\/access_log pidlog/m;
        my $srv = OstrelTest->new(conf => $conf, files => { 'htdocs/page.txt' => "page\n" });
        $srv->wait_workers($procs);
        my @conns = map { $srv->connect } 1 .. $clients;
        my $rounds = 25;
        my $ok = 0;
        for my $round (1 .. $rounds) {
            for my $s (@conns) {
                OstrelTest::send_all($s, "GET /page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
            }
            for my $s (@conns) {
                my $r = OstrelTest::read_response($s);
                $ok++ if $r && $r->{status} == 200;
            }
        }
        is($ok, $rounds * $clients, 'every request answered');
        close $_ for @conns;
        sleep 0.3;
        my %per;
        my $log = $srv->access_log;
        $per{$1}++ while $log =~ /^(\d+) 200 \/page\.txt$/mg;
        my $share = $rounds * $clients / $procs;
        is(scalar keys %per, $procs, 'every process served')
            or diag(join ', ', map {"$_: $per{$_}"} sort keys %per);
        for my $pid (sort keys %per) {
            cmp_ok($per{$pid}, '>=', $share / 2, "process $pid: at least half its share");
        }
        $srv->stop;
    };
}

subtest 'ServerProcesses auto starts one worker per core' => sub {
    my $conf = OstrelTest::base_conf(threads => 1);
    $conf =~ s/^ServerProcesses 1$/ServerProcesses auto/m;
    my $srv = OstrelTest->new(conf => $conf, files => { 'htdocs/page.txt' => "page\n" });
    chomp(my $cores = `nproc`);
    $cores = 64 if $cores > 64;
    my @pids = $srv->wait_workers($cores);
    is(scalar @pids, $cores, "$cores worker processes");
    is($srv->get('/page.txt')->{status}, 200, 'serving');
    $srv->stop;
};

done_testing;
