# The access log: one Common Log Format line per request (also for errors,
# HEAD and bad requests), and a LogFormat nickname used by a CustomLog.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LogFormat "%h|%>s|%m|%U|%q|%{User-Agent}i|%b" pipes
CustomLog logs/custom_log pipes
TransferLog logs/transfer_log
CONF
    files => { 'htdocs/page.txt' => "0123456789\n" },
);

$srv->get('/page.txt');
$srv->get('/missing.txt?x=1');
$srv->raw("HEAD /page.txt HTTP/1.0\r\n\r\n");
$srv->raw("BROKEN\r\n\r\n");
ok($srv->wait_for_log(qr/BROKEN/, 5, 'access'), 'all four requests logged') or diag($srv->access_log);

my @lines = split /\n/, $srv->access_log;
is(scalar @lines, 4, 'one line per request');
my $clf = qr{^(\S+) (\S+) (\S+) \[(\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] "([^"]*)" (\d{3}) (\d+|-)$};
for my $l (@lines) {
    like($l, $clf, "Common Log Format: $l");
}
my @want = (
    [ 'GET /page.txt HTTP/1.1',         200, 11 ],
    [ 'GET /missing.txt?x=1 HTTP/1.1',  404, undef ],
    [ 'HEAD /page.txt HTTP/1.0',        200, '-' ],
    [ 'BROKEN',                         400, undef ],
);
for my $i (0 .. $#want) {
    my @f = $lines[$i] =~ $clf or next;
    is($f[0], '127.0.0.1', "line $i: client address");
    is($f[4], $want[$i][0], "line $i: request line");
    is($f[5], $want[$i][1], "line $i: status");
    is($f[6], $want[$i][2], "line $i: bytes") if defined $want[$i][2];
}
my ($when) = $lines[0] =~ $clf ? ($4) : ();
my ($d, $mon, $y, $H, $M, $S) = ($when // '') =~ m{^(\d\d)/(\w{3})/(\d{4}):(\d\d):(\d\d):(\d\d) };
my $t = defined $S ? OstrelTest::parse_http_date("Xxx, $d $mon $y $H:$M:$S GMT") : undef;
ok(defined $t && abs($t - time) < 3600 * 14, 'the time of the request (local time)');
my $custom = OstrelTest::slurp($srv->root . '/logs/custom_log');
like($custom, qr{^127\.0\.0\.1\|200\|GET\|/page\.txt\|\|ostrel-test/1\|11$}m, 'LogFormat fields');
like($custom, qr{^127\.0\.0\.1\|404\|GET\|/missing\.txt\|\?x=1\|}m, 'query field');

my $transfer = OstrelTest::slurp($srv->root . '/logs/transfer_log');
is(scalar(() = $transfer =~ /\n/g), 4, 'TransferLog: a line per request');
like($transfer, qr{^127\.0\.0\.1 - - \[[^\]]+\] "GET /page\.txt HTTP/1\.1" 200 11$}m,
     'TransferLog: Common Log Format');

is($srv->stop, 0, 'clean stop');
done_testing;
