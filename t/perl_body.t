# The request body as a Perl handler reads it: read_client_block repeated
# until the empty list, the step methods, a request without a body, the
# buffer a plain (and, under taint checks, tainted) string; and a body the
# server refuses (over LimitRequestBody, a bad chunk size), which every
# read reports as an error (undef, $! set) and never as a normal end, for
# the methods and for the tied STDIN alike. Each handler writes what it
# saw to a file, so the test reads it whatever the client is answered.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $code = <<'PERL';
package My::Body;
use strict;
use warnings;
use B ();
use Errno ();
use Scalar::Util ();
use Ostrel ();
our $ROOT;
($ROOT) = Ostrel->server_root_relative('') =~ m{\A(.*?)/*\z};

sub show { my $v = shift; defined $v ? $v : 'undef' }
sub err {
    return 'EFBIG' if $! == Errno::EFBIG();
    return 'EPROTO' if $! == Errno::EPROTO();
    return 'EIO' if $! == Errno::EIO();
    return $! ? "errno " . ($! + 0) : 'none';
}
sub list { join ',', map { show($_) } @_ }

my %modes = (
    # read_client_block until the empty list, with a given bufsiz
    blocks => sub {
        my ($r, $size) = @_;
        my @out;
        while (1) {
            my @got = $r->read_client_block(my $buf, $size);
            push @out, @got ? "$got[0]:$buf" : 'end:' . show($buf) . ':' . err();
            last unless @got && defined $got[0];
        }
        return join ' ', @out;
    },
    none => sub {
        my ($r) = @_;
        my @got = $r->read_client_block(my $buf, 100);
        return 'n=' . scalar(@got) . ' should=' . $r->should_client_block;
    },
    plain => sub {
        my ($r) = @_;
        my $buf = 42;
        my $n = $r->read_client_block($buf, 100);
        my $flags = B::svref_2object(\$buf)->FLAGS;
        return "$n:$buf iok=" . ($flags & B::SVf_IOK() ? 1 : 0)
            . ' tainted=' . (Scalar::Util::tainted($buf) ? 1 : 0);
    },
    taint => sub {
        my ($r) = @_;
        $r->read_client_block(my $buf, 100);
        my $copy = $buf;
        Ostrel::untaint(undef, $copy);
        my $clean = 'clean';
        Ostrel::taint(undef, $clean);
        return 'body=' . (Scalar::Util::tainted($buf) ? 1 : 0) . ' untainted='
            . (Scalar::Util::tainted($copy) ? 1 : 0) . ' tainted=' . (Scalar::Util::tainted($clean) ? 1 : 0);
    },
    steps => sub {
        my ($r) = @_;
        my $rc = $r->setup_client_block(2);
        my $should = $r->should_client_block;
        my @out = ("setup=$rc should=$should");
        while (1) {
            my @got = $r->get_client_block(my $buf, 4);
            push @out, @got ? show($got[0]) . ':' . show($buf) : 'end';
            unless (@got && defined $got[0]) {
                $out[-1] .= ':' . err();
                last;
            }
        }
        push @out, 'tainted=' . ($out[1] && Scalar::Util::tainted($out[1]) ? 1 : 0);
        return join ' ', @out;
    },
    again => sub {
        my ($r) = @_;
        my @out;
        for (1 .. 3) {
            my @got = $r->read_client_block(my $buf, 100);
            push @out, list(@got) . ':' . err();
        }
        return join ' ', @out;
    },
    refused => sub {
        my ($r) = @_;
        my $buf = 'kept';
        my @got = $r->read_client_block($buf, 100);
        return 'got=' . list(@got) . " buf=$buf " . err();
    },
    stdin => sub {
        my ($r) = @_;
        my $n = read(STDIN, my $buf, 1 << 20);
        return 'read=' . show($n) . ' ' . err() . ' eof=' . (eof(STDIN) ? 1 : 0);
    },
    lines => sub {
        my ($r) = @_;
        my @lines = <STDIN>;
        return 'lines=' . scalar(@lines) . ' ' . err();
    },
);

sub handler {
    my $r = shift;
    my ($mode, $arg) = ($r->args // '') =~ /\A(\w+)(?:-(\d+))?\z/ or return 404;
    my $out = eval { $modes{$mode}->($r, $arg) } // "died: $@";
    open my $fh, '>', "$ROOT/logs/body-$mode" or die "$ROOT/logs/body-$mode: $!";
    print $fh $out;
    close $fh;
    $r->send_http_header('text/plain');
    $r->print("$out\n");
    return 0;
}

sub usage {
    my $r = shift;
    my @out;
    for my $u ('Ostrel::read_client_block($r, 1)', 'Ostrel::setup_client_block($r, 1, 2)',
               'Ostrel::should_client_block($r, 1)', 'Ostrel::get_client_block($r)') {
        my $err = eval "$u; 1" ? 'no error' : $@;
        $err =~ s/ at .*? line \d+\.\n\z//;
        push @out, $err;
    }
    $r->send_http_header('text/plain');
    $r->print(map { "$_\n" } @out);
    return 0;
}
1;
PERL

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlTaintCheck On
PerlRequire conf/body.pl
LimitRequestBody 1000
<Location /body>
  SetHandler perl-script
  PerlHandler My::Body
</Location>
<Location /usage>
  SetHandler perl-script
  PerlHandler My::Body::usage
</Location>
CONF
    files => { 'conf/body.pl' => $code },
);

sub seen {
    my ($mode) = @_;
    my $file = $srv->root . "/logs/body-$mode";
    my $deadline = time + 5;
    select undef, undef, undef, 0.05 until -e $file || time > $deadline;
    my $text = OstrelTest::slurp($file);
    unlink $file;
    return $text;
}

sub post {
    my ($query, $body, %head) = @_;
    my $h = join '', map { "$_: $head{$_}\r\n" } sort keys %head;
    $h .= 'Content-Length: ' . length($body) . "\r\n" unless exists $head{'Transfer-Encoding'};
    return $srv->raw("POST /body?$query HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n$h\r\n$body");
}

subtest 'reading a body' => sub {
    post('blocks-4096', '0123456789');
    is(seen('blocks'), '10:0123456789 end:undef:none', 'one block, then the empty list and undef');
    post('blocks-4', '0123456789');
    is(seen('blocks'), '4:0123 4:4567 2:89 end:undef:none', 'bufsiz 4 on 10 bytes');
    $srv->raw("GET /body?none HTTP/1.0\r\n\r\n");
    is(seen('none'), 'n=0 should=0', 'no body: the empty list, should_client_block 0');
    post('plain', 'hello');
    is(seen('plain'), '5:hello iok=0 tainted=1', 'a plain string, tainted under taint checks');
    post('taint', 'hello');
    is(seen('taint'), 'body=1 untainted=0 tainted=1', 'Ostrel::untaint and Ostrel::taint');
    post('steps', "5\r\nabcde\r\n0\r\n\r\n", 'Transfer-Encoding' => 'chunked');
    is(seen('steps'), 'setup=0 should=1 4:abcd 1:e end:none tainted=1',
       'the step methods on a chunked body');
};

subtest 'a refused body is an error, not an end' => sub {
    post('refused', 'x' x 2000);
    is(seen('refused'), 'got=undef buf=kept EFBIG',
       'over LimitRequestBody: undef, the buffer left alone, $! EFBIG');
    ok($srv->wait_for_log(qr/tolvane: setup_client_block failed: 413/), 'the refusal is logged');
    post('steps', "ffffffffffffffffff\r\nabc\r\n0\r\n\r\n", 'Transfer-Encoding' => 'chunked');
    # a chunked body that is all here is checked before the handler runs:
    # setup already answers the refusal, and no byte of it is read
    like(seen('steps'), qr/^setup=400 should=1 undef:undef:EPROTO /,
         'a bad chunk size: setup answers 400, get_client_block undef with $! set');
    post('steps', "5\r\nabcde\r\n-5\r\nabc\r\n0\r\n\r\n", 'Transfer-Encoding' => 'chunked');
    like(seen('steps'), qr/^setup=400 should=1 undef:undef:EPROTO /,
         'after good data too: none of it is taken');
    post('steps', sprintf("%x\r\n%s\r\n0\r\n\r\n", 2000, 'y' x 2000), 'Transfer-Encoding' => 'chunked');
    like(seen('steps'), qr/^setup=413 should=1 undef:undef:EFBIG /,
         'a chunked body over LimitRequestBody: 413, undef with $! set');
    post('refused', 'x' x 2000, Expect => '100-continue');
    is(seen('refused'), 'got=undef buf=kept EFBIG', 'the same under Expect: 100-continue');
    post('again', "5\r\nabcde\r\nzz\r\nabc\r\n0\r\n\r\n", 'Transfer-Encoding' => 'chunked');
    like(seen('again'), qr/^undef:(EPROTO|EIO) undef:\1 undef:\1$/,
         'the error stays: repeated reads never turn it into an end');
    post('stdin', 'x' x 2000);
    is(seen('stdin'), 'read=undef EFBIG eof=1', 'read(STDIN) of a body over the limit');
    post('stdin', "5\r\nabcde\r\n10000000000000005\r\nabc\r\n0\r\n\r\n",
         'Transfer-Encoding' => 'chunked');
    like(seen('stdin'), qr/^read=undef (EPROTO|EIO) eof=1$/, 'read(STDIN) of a bad chunked body');
    post('lines', "line one\nline two\n5\r\n", 'Transfer-Encoding' => 'chunked');
    like(seen('lines'), qr/^lines=0 (EPROTO|EIO)$/, '<STDIN> in list context gives no lines');
    post('blocks-4096', '0123456789');
    is(seen('blocks'), '10:0123456789 end:undef:none', 'the next request reads normally');
};

is($srv->raw("GET /usage HTTP/1.0\r\n\r\n") =~ s/\A.*?\r\n\r\n//sr,
   "Usage: Ostrel::read_client_block(r, buffer, bufsiz)\n"
   . "Usage: Ostrel::setup_client_block(r, policy=REQUEST_CHUNKED_ERROR)\n"
   . "Usage: Ostrel::should_client_block(r)\n"
   . "Usage: Ostrel::get_client_block(r, buffer, bufsiz)\n",
   'usage messages');

is($srv->stop, 0, 'stops');
done_testing;
