# The server's status page (SetHandler server-status): the scoreboard the
# master shares with its workers, as HTML, JSON (?json) and "Key: value"
# lines (?auto); counters that move with requests, both workers shown, the
# connections the event loops hold, per-thread requests with
# ExtendedStatus, escaping of what clients sent, access control.
use strict;
use warnings;
use Test::More;
use JSON::PP ();
use OstrelTest;

local $SIG{ALRM} = sub { die "test timed out\n" };
alarm 90;

sub status_conf {
    my (%opt) = @_;
    my $conf = OstrelTest::base_conf(threads => $opt{threads} // 2);
    $conf =~ s/^ServerProcesses 1$/ServerProcesses 2/m;
    $conf .= "ExtendedStatus On\n" if $opt{extended};
    $conf .= <<'CONF';
KeepAliveTimeout 30
<Location /server-status>
  SetHandler server-status
  Order deny,allow
  Deny from all
  Allow from 127.0.0.1
</Location>
<Location /denied-status>
  SetHandler server-status
  Order deny,allow
  Deny from all
  Allow from 10.0.0.1
</Location>
<Location /slow>
  SetHandler test-slow
</Location>
CONF
    return $conf;
}

sub auto_of {
    my ($srv, $query) = @_;
    my $res = $srv->get('/server-status?' . ($query // 'auto'));
    is $res->{status}, 200, "?auto answers 200" or diag $res->{content};
    like $res->{headers}{'content-type'}, qr{\Atext/plain}, '?auto is plain text';
    my @bad = grep { !/\A\w+: .*\z/ } split /\n/, $res->{content};
    is_deeply \@bad, [], 'every line is Key: value';
    return { map { /\A(\w+): (.*)\z/ } split /\n/, $res->{content} };
}

subtest 'counters move with requests, both workers shown' => sub {
    my $srv = OstrelTest->new(conf => status_conf(), files => { 'htdocs/a.txt' => "0123456789\n" });
    my @pids = $srv->wait_workers(2);
    is scalar @pids, 2, 'two worker processes run';
    my $before = auto_of($srv, 'auto&unknown=1&other');
    is $before->{Workers}, 2, 'two workers on the page';
    is_deeply [ sort { $a <=> $b } grep { defined } map { $before->{"Worker${_}Pid"} } 0, 1 ],
        \@pids, 'their pids are the worker processes';
    like $before->{ServerVersion}, qr{\Aostrel/}, 'server version';
    ok length $before->{ServerBuilt}, 'build date';
    is $before->{ConfigFile}, $srv->conf_file, 'configuration file';
    like $before->{ServerUptime}, qr/\A\d+\z/, 'uptime in seconds';
    is $before->{BusyThreads} + $before->{IdleThreads}, 4, 'threads of both workers counted';
    is $before->{ExtendedStatus}, 'Off', 'ExtendedStatus is off by default';

    is_deeply [ map { $srv->get('/a.txt')->{status} } 1 .. 10 ], [ (200) x 10 ],
        'ten static requests';
    my $after = auto_of($srv);
    # The status request that made $before counts too; this one is running.
    cmp_ok $after->{TotalRequests} - $before->{TotalRequests}, '>=', 11, 'requests counted';
    cmp_ok $after->{TotalBytesSent} - $before->{TotalBytesSent}, '>=', 110, 'bytes counted';
    cmp_ok $after->{TotalConnections}, '>=', 12, 'connections counted';
    is $after->{Worker0Requests} + $after->{Worker1Requests}, $after->{TotalRequests},
        'the total is the sum of the workers';
    like $after->{RequestsPerSec}, qr/\A\d+\.\d+\z/, 'requests per second';
    cmp_ok $after->{BusyThreads}, '>=', 1, 'the thread serving the page is busy';

    my $json = $srv->get('/server-status?json');
    is $json->{status}, 200, '?json answers';
    like $json->{headers}{'content-type'}, qr{\Aapplication/json}, 'as JSON';
    my $data = eval { JSON::PP::decode_json($json->{content}) };
    ok $data, 'the JSON parses' or diag $@, $json->{content};
    is scalar @{ $data->{workers} }, 2, 'two workers in JSON';
    is $data->{server}{config_file}, $srv->conf_file, 'configuration file in JSON';
    cmp_ok $data->{totals}{requests}, '>=', $after->{TotalRequests}, 'JSON totals';
    is_deeply [ sort { $a <=> $b } map { $_->{pid} } @{ $data->{workers} } ], \@pids,
        'JSON pids';

    my $html = $srv->get('/server-status');
    is $html->{status}, 200, 'HTML page';
    like $html->{headers}{'content-type'}, qr{\Atext/html}, 'as HTML';
    like $html->{content}, qr/Server Status/, 'titled';
    like $html->{content}, qr/\b$_\b/, "worker $_ listed" for @pids;
    unlike $html->{content}, qr{GET /a\.txt}, 'no request lines without ExtendedStatus';
    ok !grep({ exists $_->{request} } map { @{ $_->{threads} } } @{ $data->{workers} }),
        'nor in JSON';

    my $head = $srv->request('HEAD', '/server-status');
    is $head->{status}, 200, 'HEAD answers';
    is $head->{content} // '', '', 'without a body';
    is $srv->request('POST', '/server-status', { content => 'x' })->{status}, 405,
        'POST is refused';
    is $srv->get('/denied-status')->{status}, 403, 'Order/Allow/Deny protect the page';
};

# Waits until the worker processes are two, none of them in @old.
sub new_workers {
    my ($srv, @old) = @_;
    my @now;
    for (1 .. 100) {
        @now = $srv->worker_pids;
        my %was = map { $_ => 1 } @old;
        return @now if @now == 2 && !grep { $was{$_} } @now;
        select undef, undef, undef, 0.1;
    }
    return @now;
}

subtest 'replaced workers and restarts: the page follows, totals stay' => sub {
    my $srv = OstrelTest->new(conf => status_conf());
    $srv->get('/') for 1 .. 5;
    my $before = auto_of($srv);
    my @pids = $srv->worker_pids;
    kill 'KILL', $pids[0];
    my @now = new_workers($srv, $pids[0]);
    my $kv = auto_of($srv);
    is_deeply [ sort { $a <=> $b } grep { defined } map { $kv->{"Worker${_}Pid"} } 0, 1 ],
        [ sort { $a <=> $b } @now ], 'the replacement is shown in its slot';
    is $kv->{BusyThreads} + $kv->{IdleThreads}, 4, 'still two workers of threads';
    cmp_ok $kv->{TotalRequests}, '>', $before->{TotalRequests},
        'what the killed worker served stays counted';

    $srv->signal('HUP');
    @now = new_workers($srv, @now);
    my $after;
    for (1 .. 50) {
        $after = auto_of($srv);
        last if $after->{RestartTime} ne $kv->{RestartTime}
            || $after->{Worker0Pid} != $kv->{Worker0Pid};
        select undef, undef, undef, 0.1;
    }
    is_deeply [ sort { $a <=> $b } map { $after->{"Worker${_}Pid"} } 0, 1 ],
        [ sort { $a <=> $b } @now ], 'after a restart the new workers are shown';
    is $after->{ServerStartTime}, $before->{ServerStartTime}, 'the start time stays';
    cmp_ok $after->{TotalRequests}, '>', $kv->{TotalRequests}, 'the totals go on';
};

subtest 'connections held by the event loop' => sub {
    my $srv = OstrelTest->new(conf => status_conf(),
                              files => { 'htdocs/big.bin' => 'x' x (32 << 20) });
    my @idle;
    for (1 .. 3) {
        my $s = $srv->connect;
        OstrelTest::send_all($s, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ok OstrelTest::read_response($s), 'kept-alive response';
        push @idle, $s;
    }
    my $partial = $srv->connect;
    OstrelTest::send_all($partial, "GET / HTTP/1.1\r\nHost: loc");
    # A client that does not read its large response: the loop finishes it.
    my $stalled = $srv->connect;
    OstrelTest::send_all($stalled, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
    # The loops publish their tally about once a second.
    my $kv;
    for (1 .. 30) {
        select undef, undef, undef, 0.2;
        $kv = auto_of($srv);
        last if $kv->{ConnsKeepAlive} >= 3 && $kv->{ConnsReading} >= 1
            && $kv->{ConnsWriting} >= 1;
    }
    cmp_ok $kv->{ConnsKeepAlive}, '>=', 3, 'idle keep-alive connections counted';
    cmp_ok $kv->{ConnsReading}, '>=', 1, 'a connection reading its head counted';
    cmp_ok $kv->{ConnsWriting}, '>=', 1, 'a response the loop is writing counted';
    close $_ for @idle, $partial, $stalled;
    for (1 .. 30) {
        select undef, undef, undef, 0.2;
        $kv = auto_of($srv);
        last if $kv->{ConnsKeepAlive} == 0 && $kv->{ConnsReading} == 0
            && $kv->{ConnsWriting} == 0;
    }
    is $kv->{ConnsKeepAlive} + $kv->{ConnsReading} + $kv->{ConnsWriting}, 0,
        'closed connections leave the tally';
};

# Sends a request on a kept-alive connection and reads its answer.
sub ask {
    my ($s, $path) = @_;
    OstrelTest::send_all($s, "GET $path HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return OstrelTest::read_response($s);
}

subtest 'ExtendedStatus: per-thread requests, escaped' => sub {
    # One thread per worker: while the slow request below keeps the only
    # thread of its worker busy, that worker takes no new connection, so
    # the page is read through the other worker and leaves its thread alone.
    my $srv = OstrelTest->new(conf => status_conf(extended => 1, threads => 1));
    my $s = $srv->connect;
    my ($slow_pid) = ask($s, '/slow?0')->{body} =~ /pid: (\d+)/;

    # A request that stays on its thread while the page is read, with
    # markup in its request line.
    OstrelTest::send_all($s,
        "GET /slow/<script>alert(1)</script>?1500 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    select undef, undef, undef, 0.3;
    my $other = $srv->connect;
    my ($other_pid) = ask($other, '/slow?0')->{body} =~ /pid: (\d+)/;
    isnt $other_pid, $slow_pid, 'a new connection goes to the other worker';
    my $page = ask($other, '/server-status')->{body};
    like $page, qr{&lt;script&gt;alert\(1\)&lt;/script&gt;}, 'the request line shows as text';
    unlike $page, qr{<script>}i, 'no markup from the client reaches the page';
    like $page, qr{127\.0\.0\.1}, 'client address shown';
    like $page, qr{localhost:\d+}, 'virtual host shown';

    my $find = sub {
        my $data = JSON::PP::decode_json(ask($other, '/server-status?json')->{body});
        my ($w) = grep { $_->{pid} == $slow_pid } @{ $data->{workers} };
        return ($data, $w ? $w->{threads}[0] : undef);
    };
    my ($data, $slow) = $find->();
    is $data->{server}{extended_status}, JSON::PP::true, 'extended in JSON';
    like $slow->{request}, qr{\AGET /slow/<script>}, 'the slow request is on its thread';
    is $slow->{state}, 'busy', 'that thread is busy';
    cmp_ok $slow->{seconds}, '>=', 0.1, 'time spent so far';
    unlike ask($other, '/server-status?json')->{body}, qr/<script>/, 'JSON escapes markup too';

    is OstrelTest::read_response($s)->{status}, 200, 'the slow request finished';
    ($data, $slow) = $find->();
    like $slow->{request}, qr{\AGET /slow/<script>}, 'the last request stays on its thread';
    is $slow->{state}, 'idle', 'now idle';
    is $slow->{status}, 200, 'with its status';
    cmp_ok $slow->{seconds}, '>=', 1.4, 'and the time it took';

    # Refused before the request phases (where the texts are noted): noted
    # at its end instead, escaped as well.
    OstrelTest::send_all($s, "GET /<b>x</b> HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n");
    like OstrelTest::read_response($s)->{status}, qr/\A4\d\d\z/, 'a bad request is refused';
    ($data, $slow) = $find->();
    like $slow->{request}, qr{\AGET /<b>x</b>}, 'and shown';
    like $slow->{status}, qr/\A4\d\d\z/, 'with its status';
    unlike ask($other, '/server-status')->{body}, qr{<b>x}, 'escaped';
};

subtest 'configuration errors' => sub {
    my $srv = OstrelTest->new(conf => status_conf() . "<VirtualHost 127.0.0.1:{{PORT}}>\n"
                              . "ExtendedStatus On\n</VirtualHost>\n", start => 0);
    my ($rc, $out) = $srv->run_command($srv->command('-t'));
    isnt $rc, 0, 'ExtendedStatus in a virtual host is refused';
    like $out, qr/ostrel\.conf:\d+:.*ExtendedStatus/, 'with file and line';
};

done_testing;
