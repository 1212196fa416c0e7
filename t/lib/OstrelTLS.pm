package OstrelTLS;

# Certificates for the HTTPS tests, made with the openssl tool in the
# server root of the test (a CA, server certificates it signs, a client
# CA and a client certificate, and a client certificate nobody signed),
# and a blocking TLS client that reads whole responses.

use strict;
use warnings;

use Carp qw(croak);
use IO::Socket::SSL qw(SSL_VERIFY_PEER SSL_VERIFY_NONE);
use Time::HiRes qw(time);

our $VERSION = '0.1';

=head1 NAME

OstrelTLS - test certificates and a TLS client for the HTTPS tests

=head1 SYNOPSIS

    my $pki = OstrelTLS::make_pki("$root/conf");    # { ca => FILE, 'a.test' => [CERT, KEY], ... }
    my $s = OstrelTLS::client($port, sni => 'a.test', ca => $pki->{ca});
    my $res = OstrelTLS::request($s, "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");

=head1 FUNCTIONS

=head2 openssl(@args)

Runs the openssl tool; dies with its output when it fails.

=cut

sub openssl {
    my @args = @_;
    my $out = qx{openssl @args 2>&1};
    croak "openssl @args failed: $out" if $?;
    return $out;
}

=head2 make_cert($dir, $name, %opt)

A key and certificate for $name in $dir: C<$name.key> (mode 0600) and
C<$name.pem>, signed by C<issuer> (a name made before) or self-signed.
C<rsa> makes a 2048-bit RSA key instead of a P-256 one; C<client> marks
it for client authentication; C<ca> makes a CA. Returns [cert, key].

=cut

sub make_cert {
    my ($dir, $name, %opt) = @_;
    my ($key, $cert, $csr, $ext) = map { "$dir/$name.$_" } qw(key pem csr ext);
    my @keyopt = $opt{rsa} ? ('-newkey', 'rsa:2048')
                           : ('-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256');
    open my $fh, '>', $ext or croak "$ext: $!";
    if ($opt{ca}) {
        print {$fh} "basicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign\n";
    } elsif ($opt{client}) {
        print {$fh} "basicConstraints=CA:false\nextendedKeyUsage=clientAuth\n";
    } else {
        print {$fh} "basicConstraints=CA:false\nextendedKeyUsage=serverAuth\n"
            . "subjectAltName=DNS:$name" . ($name eq 'localhost' ? ',DNS:shared.test,IP:127.0.0.1' : '') . "\n";
    }
    close $fh;
    my $subj = $opt{subject} // "/O=Ostrel Test/CN=$name";
    if ($opt{issuer}) {
        openssl('req', @keyopt, '-nodes', '-keyout', $key, '-out', $csr, '-subj', "'$subj'");
        openssl('x509', '-req', '-in', $csr, '-CA', "$dir/$opt{issuer}.pem", '-CAkey',
                "$dir/$opt{issuer}.key", '-set_serial', $opt{serial} // int(rand(1e9)) + 1,
                '-days', 30, '-extfile', $ext, '-out', $cert);
    } else {
        openssl('req', '-x509', @keyopt, '-nodes', '-keyout', $key, '-out', $cert, '-days', 30,
                '-subj', "'$subj'", '-extensions', 'v3', '-config', _v3_config($dir, $ext));
    }
    chmod 0600, $key;
    return [ $cert, $key ];
}

sub _v3_config {
    my ($dir, $ext) = @_;
    my $conf = "$dir/selfsigned.cnf";
    open my $in, '<', $ext or croak "$ext: $!";
    my $body = do { local $/; <$in> };
    open my $fh, '>', $conf or croak "$conf: $!";
    print {$fh} "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n$body";
    close $fh;
    return $conf;
}

=head2 make_pki($dir)

The usual set: a server CA (C<ca>), server certificates C<localhost>
(RSA; also names shared.test and 127.0.0.1), C<a.test> and C<b.test> (P-256) it signs, a client CA
(C<client-ca>), a C<client> it signs and a self-signed C<stranger>.
Returns { ca => CA file, client_ca => file, NAME => [cert, key] }.

=cut

sub make_pki {
    my ($dir) = @_;
    my %pki;
    make_cert($dir, 'ca', ca => 1, subject => '/O=Ostrel Test/CN=Test Server CA');
    $pki{ca} = "$dir/ca.pem";
    $pki{localhost} = make_cert($dir, 'localhost', issuer => 'ca', rsa => 1);
    $pki{$_} = make_cert($dir, $_, issuer => 'ca') for qw(a.test b.test);
    make_cert($dir, 'client-ca', ca => 1, subject => '/O=Ostrel Test/CN=Test Client CA');
    $pki{client_ca} = "$dir/client-ca.pem";
    $pki{client} = make_cert($dir, 'client', issuer => 'client-ca', client => 1,
                             subject => '/O=Ostrel Test/CN=alice', serial => 4660);
    $pki{stranger} = make_cert($dir, 'stranger', client => 1, subject => '/CN=mallory');
    return \%pki;
}

=head2 client($port, %opt)

A connected IO::Socket::SSL (blocking, 10 s timeout) to 127.0.0.1:$port,
or undef with C<$OstrelTLS::error> set. Options: C<sni> (default
localhost; '' sends none), C<ca> (verify the server against it, else no
verification), C<cert> ([cert, key] to present), C<version>, C<cipher>,
C<session_cache> (an IO::Socket::SSL::Session_Cache, to resume).

=cut

our $error = '';

sub client {
    my ($port, %opt) = @_;
    my $sni = $opt{sni} // 'localhost';
    my %ssl = (
        PeerAddr        => '127.0.0.1',
        PeerPort        => $port,
        Timeout         => 10,
        SSL_hostname    => $sni,
        SSL_verify_mode => $opt{ca} ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
        ($opt{ca} ? (SSL_ca_file => $opt{ca}, SSL_verifycn_name => $sni || 'localhost',
                     SSL_verifycn_scheme => 'http') : ()),
        ($opt{cert} ? (SSL_cert_file => $opt{cert}[0], SSL_key_file => $opt{cert}[1]) : ()),
        ($opt{version} ? (SSL_version => $opt{version}) : ()),
        ($opt{cipher} ? (SSL_cipher_list => $opt{cipher}) : ()),
        ($opt{session_cache} ? (SSL_session_cache => $opt{session_cache}) : ()),
        ($opt{alpn} ? (SSL_alpn_protocols => $opt{alpn}) : ()),
    );
    my $s = IO::Socket::SSL->new(%ssl);
    if (!$s) {
        $error = $IO::Socket::SSL::SSL_ERROR || "$!";
        return undef;
    }
    binmode $s;
    $s->autoflush(1);
    return $s;
}

=head2 read_response($s, %opt)

Reads one response (Content-Length, chunked or to the close) from a TLS
socket: { status, headers (lower-case names), body }, or undef when the
connection ended first. C<head> for a response to HEAD.

=cut

sub read_response {
    my ($s, %opt) = @_;
    my $buf = ${*$s}{ostrel_tls_buf} // '';
    my $deadline = time + ($opt{timeout} // 10);
    my $fill = sub {
        return 0 if time > $deadline;
        my $n = sysread($s, my $chunk, 65536);
        return 0 if !$n;
        $buf .= $chunk;
        return 1;
    };
    while ($buf !~ /\r\n\r\n/) {
        return undef unless $fill->();
    }
    $buf =~ s/\A(.*?)\r\n\r\n//s;
    my ($line, @lines) = split /\r\n/, $1;
    my ($status) = $line =~ m{^HTTP/1\.[01] (\d{3})} or return undef;
    my %h;
    for (@lines) {
        my ($k, $v) = /^([^:]+):\s*(.*)$/ or next;
        $h{ lc $k } = $v;
    }
    my $body = '';
    if ($opt{head} || $status == 304 || $status == 204 || $status < 200) {
    } elsif (($h{'transfer-encoding'} // '') =~ /chunked/i) {
        while (1) {
            $fill->() or last while $buf !~ /\A([0-9a-f]+)\r\n/i;
            my ($len) = $buf =~ /\A([0-9a-f]+)\r\n/i or last;
            my $skip = length($len) + 2;
            $len = hex $len;
            $fill->() or last while length($buf) < $skip + $len + 2;
            $body .= substr($buf, $skip, $len);
            substr($buf, 0, $skip + $len + 2, '');
            last if $len == 0;
        }
    } elsif (defined $h{'content-length'}) {
        $fill->() or last while length($buf) < $h{'content-length'};
        $body = substr($buf, 0, $h{'content-length'}, '');
    } else {
        1 while $fill->();
        ($body, $buf) = ($buf, '');
    }
    ${*$s}{ostrel_tls_buf} = $buf;
    return { status => $status, headers => \%h, body => $body };
}

=head2 request($s, $bytes, %opt)

Sends the bytes and reads one response.

=cut

sub request {
    my ($s, $bytes, %opt) = @_;
    print {$s} $bytes;
    return read_response($s, %opt);
}

=head2 get($port, $path, %opt)

One GET on a new connection (client's options, and C<host> for the Host
header, default the SNI name): the response, or undef with $error set.

=cut

sub get {
    my ($port, $path, %opt) = @_;
    my $s = client($port, %opt) or return undef;
    my $host = $opt{host} // ($opt{sni} || 'localhost');
    my $res = request($s, "GET $path HTTP/1.1\r\nHost: $host\r\nConnection: close\r\n\r\n");
    $res->{peer_cn} = $s->peer_certificate('cn') if $res;
    $res->{version} = $s->get_sslversion if $res;
    $res->{reused} = $s->get_session_reused if $res;
    close $s;
    $error = 'no response' unless $res;
    return $res;
}

=head2 s_client($port, @args)

Runs C<openssl s_client> against the port with the arguments (stdin
closed); returns (1 when a session was set up, output).

=cut

sub s_client {
    my ($port, @args) = @_;
    my $out = qx{openssl s_client -connect 127.0.0.1:$port @args </dev/null 2>&1};
    my $ok = $out =~ /^(?:New|Reused), \S+, Cipher is (?!\(NONE\))/m ? 1 : 0;
    return ($ok ? 1 : 0, $out);
}

1;
