package Ostrel::Connection;

# The client connection class: compiled into the server's Perl module and
# registered by Ostrel::Connection->bootstrap, which loading Ostrel does.

use strict;
use warnings;
require Ostrel;

Ostrel::Connection->bootstrap unless defined &Ostrel::Connection::remote_ip;

1;

__END__

=head1 NAME

Ostrel::Connection - the client connection of a request

=head1 SYNOPSIS

    use Socket qw(unpack_sockaddr_in inet_ntoa);
    my $c = $r->connection;
    my $ip = $c->remote_ip;
    my ($port, $addr) = unpack_sockaddr_in($c->remote_addr);
    $c->remote_ip($r->header_in('X-Real-IP'))   # behind a trusted proxy
        if $ip eq '127.0.0.1';
    return DONE if $c->aborted;

=head1 DESCRIPTION

C<< $r->connection >> gives the connection the request came in on. Values
set through it stay in the connection for the rest of the connection,
also for later requests on it (keep-alive).

=head2 Methods

=over 4

=item remote_ip([$ip]), remote_host([$name]), user([$name]), auth_type([$type])

Each gives the value before the call (undef when not set); with an
argument the field is set to a copy of it. Setting C<remote_ip> also sets
the address of C<remote_addr> (and so what C<Allow from> and C<Deny from>
see): a dotted IPv4 text, or an IPv6 text, which makes the address an
IPv6 one. A text that is no address gives the IPv4 address
255.255.255.255.

=item remote_logname

The login name the client's identity service told, or undef; it does not
start a lookup.

=item local_addr, remote_addr([$packed])

The addresses as the platform's socket address bytes: a C<sockaddr_in>
of 16 bytes for an IPv4 client (read it with
C<Socket::unpack_sockaddr_in>), a C<sockaddr_in6> of 28 bytes for an IPv6
client (C<Socket::unpack_sockaddr_in6>). An IPv4 client that reached an
IPv6 socket counts as IPv4. C<remote_addr> gives the address before the
call; with a packed address (16 bytes, or 28 bytes of an IPv6 address)
it sets it. Any other length dies with "Bad arg length for remote_addr,
length is N, should be M", M being the length of the connection's own
address.

=item fileno([$direction])

The descriptor of the client socket: the write side by default or when
C<$direction> is true, the read side when it is 0 (both are the same
socket here).

=item aborted

1 once the server found that the client went away, else 0.

=item secure

Whether the client came over TLS: undef for a plain connection, else a
hash reference of the session's facts (the values scripts see in the
environment variables named in brackets): C<https> ("on", HTTPS),
C<protocol> ("TLSv1.3", SSL_PROTOCOL), C<cipher> (SSL_CIPHER),
C<cipher_bits> and C<cipher_alg_bits> (SSL_CIPHER_USEKEYSIZE,
SSL_CIPHER_ALGKEYSIZE), C<session_resumed> ("Initial" or "Resumed",
SSL_SESSION_RESUMED), C<sni> (the server name the client asked for,
SSL_TLS_SNI), C<alpn> ("http/1.1", SSL_ALPN_PROTOCOL); and, when the
server asks for client certificates, C<client_verify> ("NONE", "SUCCESS"
or "FAILED:reason", SSL_CLIENT_VERIFY) with, when the client sent one,
C<client_subject> and C<client_issuer> (RFC 2253 text, SSL_CLIENT_S_DN,
SSL_CLIENT_I_DN), C<client_serial> (hex, SSL_CLIENT_M_SERIAL),
C<client_not_before> and C<client_not_after> (SSL_CLIENT_V_START,
SSL_CLIENT_V_END). Each call gives a new hash.

=back

=head2 Lifetime

A connection object is valid while the request it was taken from runs;
kept and used later, its methods raise "Ostrel::Connection object used
after its request ended".

=head1 DIAGNOSTICS

"conn is not of type Ostrel::Connection" for an argument of another kind,
the length message above, and the usage messages, as in "Usage:
Ostrel::Connection::aborted(conn)".

=head1 SEE ALSO

L<Ostrel>, L<Socket>

=cut
