# A client that waits for 100 Continue holds no thread and no interpreter
# while its body arrives: once the request has passed its checks, the
# server sends 100 Continue and gathers the body before the handler runs,
# so other Perl requests are answered meanwhile on the one request thread,
# the handler reads every byte, and a trickled body is cut off with 408.
# A request the server refuses before its handler, or whose body is over
# LimitRequestBody, is answered without inviting the body. Where Perl code
# runs in an earlier phase (an access handler), the body is gathered
# before that phase, since Perl code keeps the interpreter from then on.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(time sleep);
use Digest::MD5 qw(md5_hex);
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf(threads => 1, timeout => 3) . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/handlers.pl
RequestBodyMinRate 100
<Location /echo>
  SetHandler perl-script
  PerlHandler My::Echo
  LimitRequestBody 100000
</Location>
<Location /checked>
  SetHandler perl-script
  PerlAccessHandler My::Check
  PerlHandler My::Echo
</Location>
<Location /hello>
  SetHandler perl-script
  PerlHandler My::Hello
</Location>
<Location /closed>
  SetHandler perl-script
  PerlHandler My::Echo
  Order deny,allow
  Deny from all
</Location>
CONF
    files => {
        'conf/handlers.pl' => <<'PERL',
package My::Echo;
use Digest::MD5 qw(md5_hex);
sub handler {
    my $r = shift;
    my $len = $ENV{CONTENT_LENGTH} || 0;
    my $got = 0;
    my $body = '';
    while ($got < $len) {
        my $n = read(STDIN, my $buf, $len - $got);
        last unless $n;
        $got += $n;
        $body .= $buf;
    }
    $r->send_http_header('text/plain');
    print "got $got ", md5_hex($body), "\n";
    return 0;
}
package My::Check;
sub handler {
    my $r = shift;
    return $r->header_in('X-Deny') ? 403 : 0;
}
package My::Hello;
sub handler {
    my $r = shift;
    $r->send_http_header('text/plain');
    print "hello\n";
    return 0;
}
1;
PERL
    },
);

sub head_for {
    my ($path, $len, @extra) = @_;
    return "POST $path HTTP/1.1\r\nHost: x\r\nContent-Length: $len\r\nExpect: 100-continue\r\n"
        . join('', map {"$_\r\n"} @extra) . "\r\n";
}

# The 100 Continue, or whatever the server says first.
sub interim {
    my ($s) = @_;
    return OstrelTest::read_response($s, head => 1, timeout => 3);
}

subtest 'a body sent slowly after 100 Continue holds no thread' => sub {
    my $body = join '', map { sprintf "%05d-%s\n", $_, 'b' x 20 } 1 .. 2000;
    my $s = $srv->connect;
    OstrelTest::send_all($s, head_for('/echo', length $body));
    my $r = interim($s);
    is($r && $r->{status}, 100, '100 Continue');
    my ($worst, $answered) = (0, 0);
    my @pieces = unpack('(a6000)*', $body);
    for my $piece (@pieces) {
        OstrelTest::send_all($s, $piece);
        my $t = time;
        my $res = $srv->get('/hello');
        $answered++ if $res->{status} == 200 && $res->{content} eq "hello\n";
        $worst = time - $t if time - $t > $worst;
        sleep 0.2;
    }
    is($answered, scalar @pieces, 'every Perl request meanwhile is answered');
    cmp_ok($worst, '<', 0.5, 'at once');
    $r = OstrelTest::read_response($s, timeout => 5);
    is($r && $r->{body}, sprintf("got %d %s\n", length $body, md5_hex($body)),
        'the handler reads every byte');
};

subtest 'a trickled body is cut off with 408' => sub {
    my $s = $srv->connect;
    OstrelTest::send_all($s, head_for('/echo', 5000));
    my $r = interim($s);
    is($r && $r->{status}, 100, '100 Continue');
    my $t0 = time;
    my $res = '';
    while (time - $t0 < 12) {
        my ($data, $closed) = OstrelTest::read_until_close($s, 0.3);
        $res .= $data;
        last if $res =~ /\AHTTP/ || $closed;
        OstrelTest::send_all($s, 'x');
        is($srv->get('/hello')->{status}, 200, 'another Perl request meanwhile')
            if time - $t0 < 1;
    }
    like($res, qr{\AHTTP/1\.1 408 }, '408');
    cmp_ok(time - $t0, '<', 8, 'within Timeout and the minimum rate');
    like($srv->error_log, qr/request body too slow: cut off after \d+ bytes/, 'logged');
};

subtest 'refused requests are answered without inviting the body' => sub {
    for my $case ([ 'over LimitRequestBody', head_for('/echo', 200000), 413 ],
                  [ 'refused by the access rules', head_for('/closed', 10), 403 ]) {
        my ($name, $head, $want) = @$case;
        my $s = $srv->connect;
        OstrelTest::send_all($s, $head);
        my $r = interim($s);
        is($r && $r->{status}, $want, "$name: $want, no 100 Continue first");
    }
};

subtest 'Perl code in an earlier phase: the body is gathered before it' => sub {
    for my $case ([ 'allowed', '', 200 ], [ 'refused', 'X-Deny: 1', 403 ]) {
        my ($name, $extra, $want) = @$case;
        my $s = $srv->connect;
        OstrelTest::send_all($s, head_for('/checked', 5, $extra ? $extra : ()));
        my $r = interim($s);
        is($r && $r->{status}, 100, "$name: 100 Continue");
        OstrelTest::send_all($s, 'ab');
        my $t = time;
        is($srv->get('/hello')->{status}, 200, "$name: the interpreter is free meanwhile");
        cmp_ok(time - $t, '<', 0.5, "$name: at once");
        OstrelTest::send_all($s, 'cde');
        $r = OstrelTest::read_response($s, timeout => 5);
        is($r && $r->{status}, $want, "$name: $want");
        is($r && $r->{body}, "got 5 " . md5_hex('abcde') . "\n", "$name: every byte")
            if $want == 200;
    }
};

ok($srv->alive, 'server alive');
done_testing;
