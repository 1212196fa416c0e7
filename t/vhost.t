# Name-based virtual hosts: two hosts on one address, chosen by the Host
# header (case, port and ServerAlias considered), the first one as the
# default, and an absolute request URI taking precedence over Host.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
Listen 127.0.0.1:{{PORT2}}
NameVirtualHost 127.0.0.1:{{PORT}}
<VirtualHost 127.0.0.1:{{PORT}}>
  ServerName one.test
  DocumentRoot {{ROOT}}/one
</VirtualHost>
<VirtualHost 127.0.0.1:{{PORT}}>
  ServerName two.test
  ServerAlias www.two.test *.wild.test
  DocumentRoot {{ROOT}}/two
  <Location /info>
    SetHandler test-info
  </Location>
</VirtualHost>
<VirtualHost 127.0.0.1:{{PORT2}}>
  ServerName three.test
  DocumentRoot {{ROOT}}/three
</VirtualHost>
CONF
    files => {
        'one/index.html' => "site one\n",
        'two/index.html' => "site two\n",
        'three/index.html' => "site three\n",
        'one/only-one.txt' => "only on one\n",
        'htdocs/index.html' => "main server\n",
    },
);
my $port = $srv->port;

sub via_host {
    my ($host, $path) = @_;
    my ($raw) = $srv->raw("GET " . ($path // '/') . " HTTP/1.1\r\nHost: $host\r\nConnection: close\r\n\r\n");
    my ($status) = $raw =~ m{^HTTP/1\.[01] (\d{3})};
    my (undef, $body) = split /\r\n\r\n/, $raw, 2;
    return ($status // 0, $body // '');
}

subtest 'chosen by Host' => sub {
    for my $case (
        [ 'one.test',          "site one\n" ],
        [ 'two.test',          "site two\n" ],
        [ 'TWO.TEST',          "site two\n" ],
        [ "two.test:$port",    "site two\n" ],
        [ 'www.two.test',      "site two\n" ],
        [ 'a.wild.test',       "site two\n" ],
        [ 'unknown.test',      "site one\n" ],
        [ '127.0.0.1',         "site one\n" ],
    ) {
        my ($host, $want) = @$case;
        my ($status, $body) = via_host($host);
        is($status, 200, "$host: 200");
        is($body, $want, "$host: its document root");
    }
    my ($status) = via_host('two.test', '/only-one.txt');
    is($status, 404, "one's files are not served on two");
};

subtest 'a second Listen with its own host' => sub {
    for my $host ('three.test', 'one.test', 'anything') {
        my $s = $srv->connect($srv->port2);
        OstrelTest::send_all($s, "GET / HTTP/1.1\r\nHost: $host\r\nConnection: close\r\n\r\n");
        my $res = OstrelTest::read_response($s);
        is($res && $res->{body}, "site three\n", "Host $host on the second port: three");
    }
};

subtest 'absolute URI wins over Host' => sub {
    my ($raw) = $srv->raw("GET http://two.test/ HTTP/1.1\r\nHost: one.test\r\nConnection: close\r\n\r\n");
    like($raw, qr/\r\n\r\nsite two\n\z/, 'the URI names the host');
};

subtest 'server facts follow the host' => sub {
    my ($status, $body) = via_host('www.two.test', '/info');
    is($status, 200, 'info in two');
    like($body, qr/^server_name: two\.test$/m, 'canonical ServerName of the host');
    like($body, qr/^url: http:\/\/two\.test:$port\/info$/m, 'constructed URL');
};

is($srv->stop, 0, 'clean stop');
done_testing;
