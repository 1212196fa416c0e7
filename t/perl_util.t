# Ostrel::Util from a Perl handler: size_string on its boundaries (64-bit
# sizes included), escape_html of the special characters (the single quote
# too), escape_uri, ht_time, parsedate and validate_password, with the
# usage messages of wrong argument counts.
use strict;
use warnings;
use Test::More;
use JSON::PP;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/util.pl
<Location /util>
  SetHandler perl-script
  PerlHandler My::Util
</Location>
CONF
    files => { 'conf/util.pl' => <<'PERL' },
package My::Util;
use Ostrel::Util qw(size_string);
use strict;
use warnings;
use JSON::PP;
our $startup_escape = Ostrel::Util::escape_uri('a b');
our $imported = size_string(2048);
sub handler {
    my $r = shift;
    my %q = map { split /=/, $_, 2 } split /&/, $r->query_string // '';
    my $in = JSON::PP->new->decode(Ostrel::unescape_url($q{in}));
    my ($fn, @args) = @$in;
    my $out = eval { no strict 'refs'; [ &{"Ostrel::Util::$fn"}(@args) ] };
    $r->send_http_header('application/json');
    print JSON::PP->new->canonical->encode(
        { out => $out, err => ($@ ? "$@" : undef), startup => $startup_escape,
          imported => $imported });
    return 0;
}
1;
PERL
);

sub call {
    my ($fn, @args) = @_;
    my $in = encode_json([ $fn, @args ]);
    $in =~ s/([^A-Za-z0-9])/sprintf('%%%02X', ord $1)/ge;
    my $res = $srv->get("/util?in=$in");
    is($res->{status}, 200, "$fn answered") or diag($res->{content}, $srv->error_log);
    return decode_json($res->{content});
}

subtest 'size_string' => sub {
    my @cases = (
        [ -1, '    -' ], [ 0, '   0k' ], [ 1, '   1k' ], [ 512, '   1k' ], [ 1023, '   1k' ],
        [ 1024, '   1k' ], [ 1536, '   2k' ], [ 1048575, '1024k' ], [ 1048576, ' 1.0M' ],
        [ 103809023, '99.0M' ], [ 103809024, '  99M' ], [ 104857600, ' 100M' ],
        [ 4294967295, '4096M' ], [ 5368709120, '5120M' ],
    );
    for my $c (@cases) {
        is(call('size_string', $c->[0])->{out}[0], $c->[1], "size_string($c->[0])");
    }
};

subtest 'escape_html' => sub {
    my @cases = (
        [ 'plain text', 'plain text' ],
        [ q{<a href="x">&</a>}, '&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;' ],
        [ q{it's}, 'it&#39;s' ],
        [ '', '' ],
    );
    for my $c (@cases) {
        is(call('escape_html', $c->[0])->{out}[0], $c->[1], "escape_html($c->[0])");
    }
};

subtest 'escape_uri, ht_time, parsedate, validate_password' => sub {
    my $r = call('escape_uri', 'a b/c?d%e');
    is($r->{out}[0], 'a%20b/c%3Fd%25e', 'escape_uri keeps slashes');
    is($r->{startup}, 'a%20b', 'escape_uri works outside a request');
    is($r->{imported}, '   2k', 'the functions can be imported');
    is(call('ht_time', 784111777)->{out}[0], 'Sun, 06 Nov 1994 08:49:37 GMT', 'default format in GMT');
    is(call('ht_time', 784111777.9, '%Y-%m-%d %H:%M:%S')->{out}[0], '1994-11-06 08:49:37',
       'a fractional time is truncated');
    my $now = call('ht_time')->{out}[0];
    my $t = OstrelTest::parse_http_date($now);
    ok(defined $t && abs($t - time) < 30, "no argument formats now: $now");
    is(call('parsedate', 'Sun, 06 Nov 1994 08:49:37 GMT')->{out}[0], 784111777, 'RFC 1123 date');
    is(call('parsedate', 'Sunday, 06-Nov-94 08:49:37 GMT')->{out}[0], 784111777, 'RFC 850 date');
    my $hash = crypt('secret', '$6$saltsalt$');
    is(call('validate_password', 'secret', $hash)->{out}[0], 1, 'right password');
    is(call('validate_password', 'wrong', $hash)->{out}[0], 0, 'wrong password gives 0');
};

subtest 'usage messages' => sub {
    my @cases = (
        [ ['size_string'], 'Usage: Ostrel::Util::size_string(size)' ],
        [ [ 'escape_html', 1, 2 ], 'Usage: Ostrel::Util::escape_html(s)' ],
        [ ['escape_uri'], 'Usage: Ostrel::Util::escape_uri(segment)' ],
        [ [ 'ht_time', 1, 2, 3, 4 ],
          'Usage: Ostrel::Util::ht_time(t=TIME_NOW, fmt=DEFAULT_TIME_FORMAT, gmt=TRUE)' ],
        [ ['parsedate'], 'Usage: Ostrel::Util::parsedate(date)' ],
        [ [ 'validate_password', 'x' ], 'Usage: Ostrel::Util::validate_password(passwd, hash)' ],
    );
    for my $c (@cases) {
        like(call(@{ $c->[0] })->{err}, qr/^\Q$c->[1]\E/, $c->[1]);
    }
};

done_testing;
