# Byte ranges: one range (206 with Content-Range), several ranges
# (multipart/byteranges), unsatisfiable ranges (416), If-Range, for the
# default handler and for test-range (ostrel_set_byterange/each_byterange).
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $data = join '', map { sprintf "%03d:abcdefghij\n", $_ } 0 .. 19;   # 300 bytes
my $len  = length $data;
my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
Alias /mod/ {{ROOT}}/htdocs/
<Location /mod>
  SetHandler test-range
</Location>
CONF
    files => { 'htdocs/data.txt' => $data },
);
my $mtime = time - 86400;
utime $mtime, $mtime, $srv->root . '/htdocs/data.txt';

# Splits a multipart/byteranges body into [content-range, content-type, bytes].
sub parts {
    my ($body, $boundary) = @_;
    my @parts;
    while ($body =~ /--\Q$boundary\E\r\n(.*?)\r\n\r\n/sg) {
        my $head  = $1;
        my $start = pos $body;
        my ($range) = $head =~ /^Content-Range:\s*(.*?)\s*$/mi;
        my ($type)  = $head =~ /^Content-Type:\s*(.*?)\s*$/mi;
        my ($from, $to) = ($range // '') =~ /bytes (\d+)-(\d+)\//;
        last unless defined $to;
        my $n = $to - $from + 1;
        push @parts, [ $range, $type, substr($body, $start, $n) ];
        pos($body) = $start + $n;
    }
    my $closed = $body =~ /\r\n--\Q$boundary\E--\r?\n?\z/;
    return (\@parts, $closed);
}

for my $base ('/data.txt', '/mod/data.txt') {
    subtest "single ranges on $base" => sub {
        for my $case (
            [ 'bytes=0-9',      0,    9 ],
            [ 'bytes=10-19',    10,   19 ],
            [ 'bytes=-5',       $len - 5, $len - 1 ],
            [ 'bytes=290-',     290,  $len - 1 ],
            [ 'bytes=250-9999', 250,  $len - 1 ],
        ) {
            my ($range, $from, $to) = @$case;
            my $res = $srv->get($base, { Range => $range });
            is($res->{status}, 206, "$range: 206");
            is($res->{headers}{'content-range'}, "bytes $from-$to/$len", "$range: Content-Range");
            is($res->{headers}{'content-length'}, $to - $from + 1, "$range: Content-Length");
            is($res->{content}, substr($data, $from, $to - $from + 1), "$range: bytes");
        }
    };

    subtest "multiple ranges on $base" => sub {
        my $res = $srv->get($base, { Range => 'bytes=0-4,100-109,-3' });
        is($res->{status}, 206, 'status 206');
        my ($boundary) = ($res->{headers}{'content-type'} // '')
            =~ m{^multipart/byteranges;\s*boundary="?([^";]+)"?};
        ok($boundary, 'multipart/byteranges with a boundary') or return;
        my ($parts, $closed) = parts($res->{content}, $boundary);
        is(scalar @$parts, 3, 'three parts');
        my @want = ([ 0, 4 ], [ 100, 109 ], [ $len - 3, $len - 1 ]);
        for my $i (0 .. $#want) {
            my ($f, $t) = @{ $want[$i] };
            is($parts->[$i][0], "bytes $f-$t/$len", "part $i Content-Range");
            like($parts->[$i][1] // '', qr{^text/plain}, "part $i type");
            is($parts->[$i][2], substr($data, $f, $t - $f + 1), "part $i bytes");
        }
        ok($closed, 'closing boundary');
        if (defined $res->{headers}{'content-length'}) {
            is($res->{headers}{'content-length'}, length $res->{content},
               'Content-Length matches the multipart body');
        }
    };

    subtest "unsatisfiable and ignored ranges on $base" => sub {
        my $res = $srv->get($base, { Range => 'bytes=1000-2000' });
        is($res->{status}, 416, 'range past the end: 416');
        is($res->{headers}{'content-range'}, "bytes */$len", 'Content-Range names the length');
        for my $range ('bytes=abc', 'pages=1-2', 'bytes=9-3') {
            $res = $srv->get($base, { Range => $range });
            is($res->{status}, 200, "$range ignored: 200");
            is($res->{content}, $data, "$range: whole file");
        }
        my $etag = $srv->get($base)->{headers}{etag};
        $res = $srv->get($base, { Range => 'bytes=0-9', 'If-Range' => $etag });
        is($res->{status}, 206, 'If-Range with the current tag: 206');
        $res = $srv->get($base, { Range => 'bytes=0-9', 'If-Range' => '"stale"' });
        is($res->{status}, 200, 'If-Range with a stale tag: whole file');
        is($res->{content}, $data, 'whole body');
    };
}

subtest 'HEAD with a range sends no body' => sub {
    my ($raw) = $srv->raw("HEAD /data.txt HTTP/1.0\r\nRange: bytes=0-9\r\n\r\n");
    like($raw, qr{^HTTP/1\.[01] 206 }, 'status 206');
    like($raw, qr/\r\n\r\n\z/, 'no body');
};

is($srv->stop, 0, 'clean stop');
done_testing;
