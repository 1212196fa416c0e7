# Response output from Perl handlers: send_http_header with a type, print
# of lists and of references, write in 8192-byte pieces with length and
# offset, write_client, rflush, send_fd of a file, HEAD without a body,
# and a client that goes away in the middle of a response: print returns
# 0, the handler runs to its end and the server serves the next request.
use strict;
use warnings;
use Test::More;
use IO::Select;
use OstrelTest;

my $DATA = join '', map { chr(32 + $_ % 95) } 0 .. 99_999;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/output.pl
PerlSetVar Root {{ROOT}}
<Location /out>
  SetHandler perl-script
  PerlHandler My::Out
</Location>
CONF
    files => {
        'htdocs/data.bin' => $DATA,
        'conf/output.pl'  => <<'PERL',
package My::Out;
use strict;
use warnings;

my %page;

$page{type} = sub {
    my $r = shift;
    $r->send_http_header('text/x-out');
    print "typed\n";
};

$page{undeftype} = sub {
    my $r = shift;
    $r->content_type('text/x-before');
    $r->send_http_header(undef);
    print '[', $r->content_type, ']';
};

$page{print} = sub {
    my $r = shift;
    $r->send_http_header('text/plain');
    my @ret;
    push @ret, $r->print('a', 'b', \ 'c');
    push @ret, $r->print([]);
    push @ret, $r->print();
    print STDOUT 'x', 'y';
    printf '%03d', 7;
    $r->print("\nret=", join(',', @ret), "\n");
};

# A 50 KB buffer written from an offset with a length; then the edges.
$page{write} = sub {
    my $r = shift;
    $r->send_http_header('application/octet-stream');
    my $buf = join '', map { chr(65 + $_ % 26) } 0 .. 51_199;
    my @n;
    push @n, $r->write($buf, 20_000, 100);
    push @n, $r->write('abcdef', 3, 2);
    push @n, $r->write('abc', 10, 1);
    push @n, $r->write('abc', -1, 5);
    push @n, $r->WRITE('whole');
    push @n, syswrite(STDOUT, 'hello world', 5, 6);
    $r->print("\nn=", join(',', @n), "\n");
};

$page{client} = sub {
    my $r = shift;
    $r->send_http_header('text/plain');
    my $n = $r->write_client('a', \ 'bc', [1]);
    $r->print("\nn=$n\n");
};

$page{flush} = sub {
    my $r = shift;
    $r->send_http_header('text/plain');
    $r->print('before ');
    my $rc = $r->rflush;
    $r->print("rc=$rc\n");
};

$page{sendfd} = sub {
    my $r = shift;
    my $file = $r->dir_config('Root') . '/htdocs/data.bin';
    $r->send_http_header('application/octet-stream');
    open my $fh, '<', $file or die "$file: $!";
    my $all = $r->send_fd($fh);
    open my $fh2, '<', $file or die "$file: $!";
    my $ten = $r->send_fd($fh2, 10);
    open my $bad, '<', '/nonexistent/file';
    my $err = eval { $r->send_fd($bad); 1 } ? 'none' : $@;
    $err =~ s/ at \S+ line \d+\.\n\z//;
    $r->print("\nn=$all,$ten\nerr=$err\n");
};

# Prints 25 MB in 64 KB pieces whatever print answers, then reports.
$page{long} = sub {
    my $r = shift;
    $r->send_http_header('text/plain');
    my $piece = 'x' x 65_536;
    my ($first_zero, $zeros) = (undef, 0);
    for my $i (1 .. 400) {
        next if $r->print($piece);
        $first_zero //= $i;
        $zeros++;
    }
    my $w = $r->write('abc');
    my $file = $r->dir_config('Root') . '/logs/long.txt';
    open my $fh, '>', "$file.tmp" or die "$file: $!";
    print {$fh} 'zero=', ($first_zero // 'none'), " zeros=$zeros write=",
        (defined $w ? $w : 'undef'), " done\n";
    close $fh;
    rename "$file.tmp", $file;
};

# With $| set, print flushes: the client sees "early" while the handler
# still waits for the file the test makes once it has read it.
$page{autoflush} = sub {
    my $r = shift;
    $r->send_http_header('text/plain');
    local $| = 1;
    print "early\n";
    my $file = $r->dir_config('Root') . '/logs/seen';
    for (1 .. 100) { last if -e $file; select undef, undef, undef, 0.05 }
    print "late\n";
};

# Characters on a handle without a layer: below 256 as single bytes, wider
# ones as UTF-8 with Perl's warning, in each way of printing; syswrite of
# a wide character dies, as it does on Perl's own handles.
our $chars;
format CHARS =
@<<<<<<<<<
$chars
.
$page{chars} = sub {
    my $r = shift;
    $r->send_http_header('text/plain');
    my @warn;
    local $SIG{__WARN__} = sub { push @warn, $_[0] =~ /^(Wide character in \w+)/ };
    my $cafe = "caf\x{e9}";
    utf8::upgrade($cafe);
    print "p:", $cafe, "|\x{263a}\n";
    printf "f:%s%s\n", $cafe, "\x{263a}";
    $r->print("r:$cafe\n");
    syswrite STDOUT, "s:$cafe\n";
    my $died = eval { syswrite STDOUT, "\x{263a}"; 1 } ? 'no' : $@ =~ /^(Wide character in syswrite)/;
    my $old = select STDOUT;
    local $~ = 'CHARS';
    $chars = "w:$cafe";
    write;
    $chars = "w:\x{263a}";
    write;
    select $old;
    print "died=$died warn=", join(',', @warn), "\n";
};

# tell, eof and seek on the tied STDOUT: tell counts every byte printed
# in the request.
$page{tell} = sub {
    my $r = shift;
    my @t = (tell STDOUT);
    $r->send_http_header('text/plain');
    print "12345";
    push @t, tell STDOUT;
    syswrite STDOUT, "678";
    push @t, tell STDOUT;
    my $eof = eof(STDOUT) ? 1 : 0;
    my $seek = seek(STDOUT, 0, 0) ? 1 : 0;
    print "\ntell=", join(',', @t), " eof=$eof seek=$seek\n";
};

sub handler {
    my $r = shift;
    my ($name) = $r->uri =~ m{^/out/(\w+)};
    my $page = $page{ $name // '' } or return 404;
    $page->($r);
    return 0;
}
1;
PERL
    },
);

subtest 'send_http_header' => sub {
    my $res = $srv->get('/out/type');
    is($res->{headers}{'content-type'}, 'text/x-out', 'the type given goes out');
    is($res->{content}, "typed\n", 'the body follows');
    is($srv->get('/out/undeftype')->{content}, '[]', 'undef as the type empties it');
};

subtest 'print' => sub {
    my $c = $srv->get('/out/print')->{content};
    like($c, qr/^abcARRAY\(0x[0-9a-f]+\)xy007\n/, 'lists, a reference to a string, '
         . 'another reference as Perl writes it, STDOUT, printf');
    like($c, qr/^ret=1,1,1$/m, 'print answers 1');
};

subtest 'characters without a layer' => sub {
    is($srv->get('/out/chars')->{content},
       "p:caf\xe9|\xe2\x98\xba\nf:caf\xc3\xa9\xe2\x98\xba\nr:caf\xe9\ns:caf\xe9\nw:caf\xe9\nw:\xe2\x98\xba\n"
       . "died=1 warn=Wide character in print,Wide character in printf,Wide character in write\n",
       'print, printf, $r->print, syswrite and write: Latin-1 below 256, else UTF-8 and the warning');
};

subtest 'tell, eof and seek on STDOUT' => sub {
    is($srv->get('/out/tell')->{content}, "12345678\ntell=0,5,8 eof=1 seek=0\n",
       'tell: the bytes printed so far; eof true; seek fails');
};

subtest 'write' => sub {
    my $buf = join '', map { chr(65 + $_ % 26) } 0 .. 51_199;
    my $res = $srv->get('/out/write');
    is($res->{content}, substr($buf, 100, 20_000) . 'cde' . 'bc' . 'whole' . 'world'
                        . "\nn=20000,3,2,0,5,5\n",
       'length and offset, clamped to the string, WRITE and syswrite');

    # An HTTP/1.1 response of unknown length is chunked, and the server
    # sends a full piece of its output buffer as a chunk of its own: each
    # piece write hands over shows.
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /out/write HTTP/1.1\r\nHost: x\r\n\r\n");
    my $raw = '';
    my $sel = IO::Select->new($s);
    while ($raw !~ /\r\n0\r\n\r\n\z/ && $sel->can_read(5)) {
        sysread($s, my $piece, 65536) or last;
        $raw .= $piece;
    }
    close $s;
    my ($head, $body) = split /\r\n\r\n/, $raw, 2;
    like($head, qr/^Transfer-Encoding: chunked\r?$/mi, 'chunked') or diag $head;
    my @sizes;
    while ($body =~ /\G([0-9a-fA-F]+)\r\n/gc) {
        my $n = hex $1;
        push @sizes, $n;
        last if !$n;
        pos($body) += $n + 2;
    }
    is_deeply([ @sizes[0, 1] ], [ 8192, 8192 ], 'the 20000 bytes go out in 8192-byte pieces');
};

subtest 'write_client and rflush' => sub {
    my $c = $srv->get('/out/client')->{content};
    like($c, qr/^abcARRAY\(0x[0-9a-f]+\)\nn=(\d+)\n\z/, 'each argument written whole');
    my ($n) = $c =~ /n=(\d+)/;
    is($n, length($c) - length("\nn=$n\n"), 'the count of bytes written');
    is($srv->get('/out/flush')->{content}, "before rc=0\n", 'rflush answers 0');
};

subtest 'print flushes under $|' => sub {
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /out/autoflush HTTP/1.0\r\n\r\n");
    my $sel = IO::Select->new($s);
    my $got = '';
    while ($got !~ /early\n/ && $sel->can_read(3)) {
        sysread($s, my $piece, 4096) or last;
        $got .= $piece;
    }
    like($got, qr/\r\n\r\nearly\n\z/, 'the first print arrives while the handler runs');
    $srv->write_file('logs/seen', '');
    my ($rest) = OstrelTest::read_until_close($s, 5);
    is($rest, "late\n", 'then the rest');
};

subtest 'send_fd' => sub {
    my $c = $srv->get('/out/sendfd')->{content};
    is(substr($c, 0, 100_010), $DATA . substr($DATA, 0, 10), 'the whole file, then 10 bytes');
    is(substr($c, 100_010),
       "\nn=100000,10\nerr=send_fd: NULL filehandle (hint: did you check the return value of open?)\n",
       'the counts; an unopened handle dies');
};

subtest 'HEAD' => sub {
    my ($raw, $closed) = $srv->raw("HEAD /out/print HTTP/1.0\r\n\r\n");
    like($raw, qr{^HTTP/1\.\d 200 }, 'HEAD answers 200');
    like($raw, qr/\r\n\r\n\z/, 'the head alone, no body');
};

subtest 'a client that disconnects mid-response' => sub {
    my $s = $srv->connect;
    print {$s} "GET /out/long HTTP/1.0\r\n\r\n";
    sysread($s, my $buf, 4096);
    like($buf, qr{^HTTP/1\.\d 200 }, 'the response starts');
    close $s;
    my $file = $srv->root . '/logs/long.txt';
    my $deadline = time + 20;
    sleep 1 while !-e $file && time < $deadline;
    my $report = OstrelTest::slurp($file);
    like($report, qr/^zero=\d+ zeros=\d+ write=undef done$/,
         'print answers 0 once the client is gone, write undef, and the handler goes on');
    my ($first, $zeros) = $report =~ /zero=(\d+) zeros=(\d+)/;
    is($zeros, 400 - $first + 1, 'every print after that answers 0') if defined $first;
    ok($srv->alive, 'the server is up');
    is($srv->get('/out/type')->{content}, "typed\n", 'and serves the next request');
};

is($srv->stop, 0, 'stops');
done_testing;
