# TLS configuration: `ostrel -t` loads every certificate and key and names
# the directive's file and line when one does not load, does not match,
# or the key can be read by any user; a TLS listener needs a certificate.
# A SIGHUP serves a replaced certificate to new connections, and a
# restart whose new key is broken keeps the running one, saying why.
# Session tickets resume on any worker process.
use strict;
use warnings;
use Test::More;
use POSIX ();
use File::Copy qw(copy);
use OstrelTest;
use OstrelTLS;

$SIG{PIPE} = 'IGNORE';

my $good = OstrelTest::base_conf() . <<'CONF';
Listen 127.0.0.1:{{PORT2}} tls
TLSCertificate conf/localhost.pem conf/localhost.key
<Location /info>
  SetHandler test-info
</Location>
CONF

subtest '-t checks certificates and keys' => sub {
    my $srv = OstrelTest->new(start => 0, conf => $good);
    my $conf = $srv->root . '/conf';
    my $pki = OstrelTLS::make_pki($conf);
    my $check = sub {
        my ($template) = @_;
        $srv->write_conf($template);
        return $srv->run_command($srv->command('-t'));
    };
    copy("$conf/ca.pem", "$conf/notkey.pem") or die "copy: $!";
    chmod 0600, "$conf/notkey.pem";
    my ($st, $out) = $check->($good);
    is($st, 0, 'a good certificate and key') or diag $out;
    like($out, qr/Syntax OK/, 'Syntax OK');

    my $cf = $srv->conf_file;
    my $line = 15;    # the TLSCertificate line of the template
    for my $case (
        [ 'a missing chain file', 'TLSCertificate conf/none.pem conf/localhost.key',
          qr/^\Q$cf\E:$line: TLSCertificate: cannot load the certificate chain .*none\.pem/m ],
        [ 'a key of another certificate', 'TLSCertificate conf/localhost.pem conf/a.test.key',
          qr/^\Q$cf\E:$line: TLSCertificate: the key .*a\.test\.key does not match the certificate/m ],
        [ 'a file that is no key', 'TLSCertificate conf/localhost.pem conf/notkey.pem',
          qr/^\Q$cf\E:$line: TLSCertificate: cannot load the key .*notkey\.pem/m ],
        [ 'client checks without a CA', "TLSCertificate conf/localhost.pem conf/localhost.key\nTLSVerifyClient require",
          qr/^\Q$cf\E:16: TLSVerifyClient needs TLSClientCA/m ],
        [ 'a bad cipher list', "TLSCertificate conf/localhost.pem conf/localhost.key\nTLSCiphers NOTHING-AT-ALL",
          qr/^\Q$cf\E:16: TLSCiphers: no usable cipher in "NOTHING-AT-ALL"/m ],
        [ 'a bad group list', "TLSCertificate conf/localhost.pem conf/localhost.key\nTLSGroups X25519:P-999",
          qr/^\Q$cf\E:16: TLSGroups: no usable group in "X25519:P-999"/m ],
        [ 'an unknown protocol', "TLSCertificate conf/localhost.pem conf/localhost.key\nTLSProtocols SSLv3",
          qr/^\Q$cf\E:16: .*TLSProtocols: unknown protocol "SSLv3"/m ],
        [ 'a TLS listener without a certificate', '',
          qr/^\Q$cf\E:14: Listen 127\.0\.0\.1:\d+ tls: no server on this port has a TLSCertificate/m ],
        [ 'a bad word after Listen', "Listen 127.0.0.1:{{PORT2}} ssl",
          qr/Listen: the word after the address may only be tls/ ],
    ) {
        my ($name, $line_text, $want) = @$case;
        (my $t = $good) =~ s/^TLSCertificate .*$/$line_text/m;
        $t =~ s/^Listen 127\.0\.0\.1:\{\{PORT2\}\} tls\n//m if $line_text =~ /^Listen/;
        ($st, $out) = $check->($t);
        isnt($st, 0, "$name: refused");
        like($out, $want, "$name: says where and why") or diag $out;
    }

    chmod 0644, "$conf/localhost.key";
    ($st, $out) = $check->($good);
    isnt($st, 0, 'a key any user can read: refused');
    like($out, qr/^\Q$cf\E:$line: TLSCertificate: the key file .*localhost\.key can be read by any user \(mode 0644\)/m,
         'says so') or diag $out;
    chmod 0640, "$conf/localhost.key";
    ($st, $out) = $check->($good);
    is($st, 0, 'a key its group may read is taken') or diag $out;
};

subtest 'a restart with a replaced certificate' => sub {
    my $srv = OstrelTest->new(start => 0, conf => $good);
    my $conf = $srv->root . '/conf';
    my $pki = OstrelTLS::make_pki($conf);
    $srv->start;
    my $serial = sub {
        my $s = OstrelTLS::client($srv->port2) or return '';
        my $sn = Net::SSLeay::P_ASN1_INTEGER_get_hex(
            Net::SSLeay::X509_get_serialNumber($s->peer_certificate));
        close $s;
        return $sn;
    };
    my $before = $serial->();
    ok($before, "serving a certificate ($before)");

    # a new certificate and key for the same name
    OstrelTLS::make_cert($conf, 'localhost', issuer => 'ca', serial => 777);
    $srv->signal('HUP');
    my $after = '';
    for (1 .. 50) {
        $after = $serial->();
        last if $after eq '0309';
        select undef, undef, undef, 0.2;
    }
    is($after, '0309', 'new connections get the new certificate');

    # a broken key: the restart is refused, the running one stays
    copy("$conf/a.test.key", "$conf/localhost.key") or die "copy: $!";
    chmod 0600, "$conf/localhost.key";
    $srv->signal('HUP');
    ok($srv->wait_for_log(qr/restart refused.*does not match the certificate/), 'restart refused, saying why')
        or diag $srv->error_log;
    is($serial->(), '0309', 'the running certificate is still served');
    is($srv->stop, 0, 'stops cleanly');
};

subtest 'tickets resume on any worker' => sub {
    my $srv = OstrelTest->new(start => 0, conf => $good);
    $srv->write_conf($good =~ s/ServerProcesses 1/ServerProcesses 3/r);
    OstrelTLS::make_pki($srv->root . '/conf');
    $srv->start;
    my $sess = $srv->root . '/logs/session';
    my $get = "printf 'GET /info HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n'";
    my $port = $srv->port2;
    my $first = qx{$get | openssl s_client -connect 127.0.0.1:$port -sess_out $sess -ign_eof 2>&1};
    like($first, qr/^New, TLSv1\.3/m, 'a first, full handshake');
    # Resumed connections held open at once (keep-alive, then a pause), so
    # that they are spread over the workers as concurrent clients are.
    my $hold = "(printf 'GET /info HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n'; sleep 2)";
    my (%pids, @resumed);
    for my $round (1 .. 3) {
        my @outs = map { $srv->root . "/logs/resume.$round.$_" } 1 .. 9;
        my @kids;
        for my $out (@outs) {
            my $pid = fork() // die "fork: $!";
            if ($pid == 0) {
                exec('sh', '-c', "$hold | openssl s_client -connect 127.0.0.1:$port -sess_in $sess "
                                 . "-ign_eof >$out 2>&1") or POSIX::_exit(127);
            }
            push @kids, $pid;
            select undef, undef, undef, 0.05;
        }
        waitpid $_, 0 for @kids;
        for my $out (@outs) {
            open my $fh, '<', $out or next;
            my $text = do { local $/; <$fh> };
            my ($pid) = $text =~ /^pid: (\d+)/m;
            push @resumed, $text =~ /^Reused, TLSv1\.3/m ? 1 : 0;
            $pids{$pid}++ if $pid;
        }
        last if keys %pids >= 2;
    }
    ok(@resumed >= 6 && !grep({ !$_ } @resumed), 'every later connection resumed')
        or diag "resumed: @resumed";
    cmp_ok(scalar(keys %pids), '>=', 2, 'on more than one worker process')
        or diag join ' ', %pids;
    is($srv->stop, 0, 'stops cleanly');
};

subtest 'session IDs and OCSP stapling' => sub {
    my $srv = OstrelTest->new(start => 0, conf => $good . <<'CONF');
TLSSessionTickets Off
TLSSessionCache 100
TLSStaplingFile conf/ocsp.der
CONF
    my $conf = $srv->root . '/conf';
    OstrelTLS::make_pki($conf);
    # a response for the server's certificate, signed by its CA
    my ($serial) = OstrelTLS::openssl('x509', '-in', "$conf/localhost.pem", '-noout', '-serial')
        =~ /serial=(\w+)/;
    open my $idx, '>', "$conf/index.txt" or die $!;
    print {$idx} "V\t301231000000Z\t\t$serial\tunknown\t/O=Ostrel Test/CN=localhost\n";
    close $idx;
    OstrelTLS::openssl('ocsp', '-issuer', "$conf/ca.pem", '-cert', "$conf/localhost.pem",
                       '-reqout', "$conf/ocsp.req");
    OstrelTLS::openssl('ocsp', '-index', "$conf/index.txt", '-rsigner', "$conf/ca.pem", '-rkey',
                       "$conf/ca.key", '-CA', "$conf/ca.pem", '-reqin', "$conf/ocsp.req",
                       '-respout', "$conf/ocsp.der", '-ndays', 2);
    $srv->start;
    my $port = $srv->port2;
    my ($ok, $out) = OstrelTLS::s_client($port, '-status');
    like($out, qr/OCSP Response Status: successful/, 'the OCSP response is stapled');
    like($out, qr/Cert Status: good/, 'saying the certificate is good');
    my $sess = $srv->root . '/logs/session';
    ($ok, $out) = OstrelTLS::s_client($port, "-tls1_2 -sess_out $sess");
    like($out, qr/^New, TLSv1\.2/m, 'a full handshake');
    unlike($out, qr/TLS session ticket:/, 'no ticket where tickets are off');
    ($ok, $out) = OstrelTLS::s_client($port, "-tls1_2 -sess_in $sess");
    like($out, qr/^Reused, TLSv1\.2/m, 'resumed by its session ID');
    is($srv->stop, 0, 'stops cleanly');

    # a file that is no OCSP response is refused at -t
    $srv->write_file('conf/ocsp.der', "not a response\n");
    my ($st, $text) = $srv->run_command($srv->command('-t'));
    isnt($st, 0, 'a bad stapling file: refused');
    like($text, qr/:\d+: TLSStaplingFile: .*ocsp\.der is not a DER OCSP response/, 'saying why');
};

done_testing;
