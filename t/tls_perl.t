# Perl over TLS: a handler sees the session through
# $r->connection->secure and $r->subprocess_env, a registry script sees
# HTTPS in %ENV and CGI.pm builds https URLs with the TLS port, a PSGI
# application gets psgi.url_scheme https; on the plain port none of it.
use strict;
use warnings;
use Test::More;
use JSON::PP;
use OstrelTest;
use OstrelTLS;

$SIG{PIPE} = 'IGNORE';

my $srv = OstrelTest->new(
    start => 0,
    conf  => OstrelTest::base_conf() . <<'CONF',
Listen 127.0.0.1:{{PORT2}} tls
TLSCertificate conf/localhost.pem conf/localhost.key
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/startup.pl
PerlModule Ostrel::Registry
<Location /handler>
  SetHandler perl-script
  PerlHandler My::Secure
</Location>
<Location /perl>
  SetHandler perl-script
  PerlHandler Ostrel::Registry
  PerlSendHeader On
</Location>
<Location /app>
  SetHandler perl-script
  PerlHandler Plack::Handler::Ostrel
  PerlSetVar psgi_app conf/app.psgi
</Location>
CONF
    files => {
        'conf/startup.pl' => <<'PERL',
package My::Secure;
use strict;
use warnings;
use JSON::PP;
sub handler {
    my $r = shift;
    my $tls = $r->connection->secure;
    $r->content_type('application/json');
    $r->send_http_header;
    $r->print(JSON::PP->new->canonical->encode({
        secure => $tls ? JSON::PP::true : JSON::PP::false,
        facts  => $tls,
        env    => $ENV{HTTPS} // 'unset',
        table  => scalar($r->subprocess_env('SSL_PROTOCOL')) // 'unset',
    }));
    return 0;
}
1;
PERL
        'htdocs/perl/env.pl' => <<'PL',
use CGI;
my $q = CGI->new;
print "Content-Type: text/plain\n\n";
print "HTTPS=", ($ENV{HTTPS} // 'unset'), "\n";
print "SSL_PROTOCOL=", ($ENV{SSL_PROTOCOL} // 'unset'), "\n";
print "url=", $q->url, "\n";
print "self=", $q->self_url, "\n";
PL
        'conf/app.psgi' => <<'PSGI',
sub {
    my $env = shift;
    return [200, ['Content-Type' => 'text/plain'],
            ["scheme=$env->{'psgi.url_scheme'} https=" . ($env->{HTTPS} // 'unset') . "\n"]];
};
PSGI
    },
);
OstrelTLS::make_pki($srv->root . '/conf');
$srv->start;
my $tls = $srv->port2;
my $tls_get = sub { (OstrelTLS::get($tls, $_[0], host => "localhost:$tls") // {})->{body} // '' };

subtest 'a Perl handler' => sub {
    my $out = eval { decode_json($tls_get->('/handler')) } // {};
    ok($out->{secure}, 'secure over TLS');
    like($out->{facts}{protocol} // '', qr/^TLSv1\.[23]$/, 'its protocol');
    is($out->{facts}{https}, 'on', 'https on');
    is($out->{facts}{sni}, 'localhost', 'the server name asked for');
    is($out->{facts}{alpn}, undef, 'no ALPN where the client offered none');
    is($out->{env}, 'on', 'HTTPS in %ENV');
    is($out->{table}, $out->{facts}{protocol}, 'SSL_PROTOCOL in $r->subprocess_env');
    my $plain = eval { decode_json($srv->get('/handler')->{content}) } // {};
    ok(exists $plain->{secure} && !$plain->{secure}, 'not secure on the plain port');
};

subtest 'a registry script and CGI.pm' => sub {
    my $body = $tls_get->('/perl/env.pl?x=1');
    like($body, qr/^HTTPS=on$/m, 'HTTPS in %ENV');
    like($body, qr/^SSL_PROTOCOL=TLSv1\.[23]$/m, 'SSL_PROTOCOL in %ENV');
    like($body, qr{^url=https://localhost:$tls/perl/env\.pl$}m, 'url() is https with the TLS port');
    like($body, qr{^self=https://localhost:$tls/perl/env\.pl\?x=1$}m, 'self_url() too');
    my $plain = $srv->get('/perl/env.pl')->{content};
    like($plain, qr/^HTTPS=unset$/m, 'no HTTPS on the plain port');
    like($plain, qr{^url=http://127\.0\.0\.1:${\ $srv->port}/perl/env\.pl$}m, 'and http URLs');
};

subtest 'a PSGI application' => sub {
    is($tls_get->('/app'), "scheme=https https=on\n", 'psgi.url_scheme https');
    is($srv->get('/app')->{content}, "scheme=http https=unset\n", 'http on the plain port');
    # the TLS request's scheme did not stay in the shared environment
    is($tls_get->('/app') . $srv->get('/app')->{content},
       "scheme=https https=on\nscheme=http https=unset\n", 'each request its own');
};

is($srv->stop, 0, 'stops cleanly');
done_testing;
