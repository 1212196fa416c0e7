# Ostrel::Connection from Perl: addresses as socket address bytes (IPv4
# and IPv6), remote_addr and remote_ip as setters (the access rules see
# the new address), the string fields, fileno directions, aborted, the
# error messages, and an object refused after its request has ended.
use strict;
use warnings;
use Test::More;
use JSON::PP;
use IO::Socket::IP;
use OstrelTest;

# The IPv6 listener only where the machine has an IPv6 loopback.
my $have_v6 = IO::Socket::IP->new(LocalHost => '::1', LocalPort => 0, Listen => 1) ? 1 : 0;
my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . ($have_v6 ? "Listen [::1]:{{PORT2}}\n" : '') . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/conn.pl
<Location /conn>
  SetHandler perl-script
  PerlHandler My::Conn
</Location>
<Location /denied>
  SetHandler perl-script
  PerlHandler My::Conn
  PerlHeaderParserHandler My::Conn::spoof
  Order allow,deny
  Allow from all
  Deny from 192.0.2.7
</Location>
CONF
    files => { 'conf/conn.pl' => <<'PERL' },
package My::Conn;
use strict;
use warnings;
use Ostrel ();
use JSON::PP;
use Socket qw(pack_sockaddr_in unpack_sockaddr_in unpack_sockaddr_in6 inet_aton inet_ntoa
              inet_ntop AF_INET6 sockaddr_family AF_INET);
our $kept;
sub show { my $v = shift; defined $v ? $v : 'undef' }
sub addr {
    my $packed = shift;
    if (sockaddr_family($packed) == AF_INET6) {
        my ($port, $ip) = unpack_sockaddr_in6($packed);
        return [ length($packed), 'v6', inet_ntop(AF_INET6, $ip), $port ];
    }
    my ($port, $ip) = unpack_sockaddr_in($packed);
    return [ length($packed), 'v4', inet_ntoa($ip), $port ];
}
sub spoof { $_[0]->connection->remote_ip('192.0.2.7'); return -1 }
sub handler {
    my $r = shift;
    my $c = $r->connection;
    my %out;
    my $what = $r->query_string // '';
    if ($what eq 'keep') { $kept = $c; }
    elsif ($what eq 'kept') { $out{kept} = eval { $kept->remote_ip; 1 } ? 'no error' : "$@"; }
    elsif ($what eq 'v6') {
        $out{local} = addr($c->local_addr);
        $out{remote} = addr($c->remote_addr);
        $out{ip} = $c->remote_ip;
        $out{bad} = eval { $c->remote_addr('x' x 20); 1 } ? 'no error' : "$@";
        $c->remote_addr(Socket::pack_sockaddr_in6(555, Socket::inet_pton(AF_INET6, '::2')));
        $out{set_v6} = addr($c->remote_addr);
        $c->remote_ip('10.9.8.7');
        $out{after_v4} = addr($c->remote_addr);
    }
    else {
        $out{local} = addr($c->local_addr);
        $out{remote} = addr($c->remote_addr);
        $out{fileno} = [ $c->fileno, $c->fileno(1), $c->fileno(0) ];
        $out{aborted} = $c->aborted;
        $out{strings} = [ map { show($_) } $c->user, $c->auth_type, $c->remote_host,
                          $c->remote_logname ];
        $out{set_user} = [ show($c->user('bob')), $c->user, show($c->auth_type('Basic')),
                           $c->auth_type ];
        my @err;
        for my $code (
            sub { $c->remote_addr('x' x 15) },
            sub { Ostrel::Connection::aborted($c, 1) },
            sub { Ostrel::Connection::remote_addr($c, 1, 2) },
            sub { Ostrel::Connection::fileno() },
            sub { Ostrel::Connection::remote_ip('nope') },
            sub { Ostrel::Connection::user($r) },
        ) {
            push @err, eval { $code->(); 1 } ? 'no error' : "$@";
        }
        $out{errors} = \@err;
        my $new = pack_sockaddr_in(4321, inet_aton('10.1.2.3'));
        $out{set_addr_old} = addr($c->remote_addr($new));
        $out{set_addr_new} = addr($c->remote_addr);
        $out{ip_before} = $c->remote_ip('192.0.2.99');
        $out{ip_after} = [ $c->remote_ip, addr($c->remote_addr) ];
        $c->remote_ip('::1');
        $out{ip_v6} = addr($c->remote_addr);
    }
    $r->send_http_header('application/json');
    print JSON::PP->new->canonical->encode(\%out);
    return 0;
}
1;
PERL
);

sub get_json {
    my ($sock, $path) = @_;
    OstrelTest::send_all($sock, "GET $path HTTP/1.0\r\nHost: localhost\r\n\r\n");
    my $res = OstrelTest::read_response($sock);
    is($res->{status}, 200, "$path answered") or diag($res->{raw} // '', $srv->error_log);
    return decode_json($res->{body});
}

subtest 'IPv4 connection' => sub {
    my $sock = $srv->connect;
    my $out = get_json($sock, '/conn');
    is_deeply($out->{local}, [ 16, 'v4', '127.0.0.1', $srv->port ], 'local_addr: sockaddr_in');
    is_deeply($out->{remote}, [ 16, 'v4', '127.0.0.1', $sock->sockport ], 'remote_addr: the client');
    my ($w, $w1, $rd) = @{ $out->{fileno} };
    ok($w > 2, 'fileno is a descriptor');
    is($w1, $w, 'fileno(1) is the write side, as the default');
    is($rd, $w, 'fileno(0) the read side (the same socket)');
    is($out->{aborted}, 0, 'not aborted');
    is_deeply($out->{strings}, [ ('undef') x 4 ], 'no user, auth type, host or login name');
    is_deeply($out->{set_user}, [ 'undef', 'bob', 'undef', 'Basic' ], 'string setters return the old value');
    is_deeply($out->{set_addr_old}, [ 16, 'v4', '127.0.0.1', $sock->sockport ], 'remote_addr set returns the old');
    is_deeply($out->{set_addr_new}, [ 16, 'v4', '10.1.2.3', 4321 ], 'the new one is in effect');
    is($out->{ip_before}, '127.0.0.1', 'remote_ip set returns the old text');
    is_deeply($out->{ip_after}, [ '192.0.2.99', [ 16, 'v4', '192.0.2.99', 4321 ] ],
              'remote_ip sets the address too, port kept');
    is_deeply($out->{ip_v6}, [ 28, 'v6', '::1', 4321 ], 'an IPv6 text makes an IPv6 address');
    my @want = (
        qr/^Bad arg length for remote_addr, length is 15, should be 16/,
        qr/^Usage: Ostrel::Connection::aborted\(conn\)/,
        qr/^Usage: Ostrel::Connection::remote_addr\(conn, sv_addr=Nullsv\)/,
        qr/^Usage: Ostrel::Connection::fileno\(conn, \.\.\.\)/,
        qr/^conn is not of type Ostrel::Connection/,
        qr/^conn is not of type Ostrel::Connection/,
    );
    like($out->{errors}[$_], $want[$_], "error case $_") for 0 .. $#want;
};

subtest 'IPv6 connection' => sub {
    plan skip_all => 'no IPv6 loopback' unless $have_v6;
    my $sock = IO::Socket::IP->new(PeerHost => '::1', PeerPort => $srv->port2, Timeout => 5)
        or die "cannot connect to [::1]: $@";
    my $out = get_json($sock, '/conn?v6');
    is_deeply($out->{local}, [ 28, 'v6', '::1', $srv->port2 ], 'local_addr: sockaddr_in6');
    is_deeply($out->{remote}, [ 28, 'v6', '::1', $sock->sockport ], 'remote_addr: sockaddr_in6');
    is($out->{ip}, '::1', 'remote_ip');
    like($out->{bad}, qr/^Bad arg length for remote_addr, length is 20, should be 28/,
         'the length wanted is that of an IPv6 address');
    is_deeply($out->{set_v6}, [ 28, 'v6', '::2', 555 ], 'remote_addr takes a sockaddr_in6');
    is_deeply($out->{after_v4}, [ 16, 'v4', '10.9.8.7', 555 ],
              'an IPv4 text makes the address IPv4, port kept');
};

subtest 'access rules see an address set by remote_ip' => sub {
    is($srv->get('/denied')->{status}, 403, 'denied after remote_ip');
    is($srv->get('/conn')->{status}, 200, 'the next connection is itself again');
};

subtest 'a connection object kept past its request' => sub {
    get_json($srv->connect, '/conn?keep');
    like(get_json($srv->connect, '/conn?kept')->{kept},
         qr/^Ostrel::Connection object used after its request ended/, 'refused');
};

done_testing;
