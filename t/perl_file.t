# Ostrel::File handles and the conditional-response methods: a Perl
# handler that answers 200, 304, 412 and 206 (one range and several)
# through the server's own logic, the defaults and edge cases of the
# modification-time and length methods, slurp_filename (also of a file
# that cannot be opened), discard_request_body and the usage messages.
use strict;
use warnings;
use Test::More;
use JSON::PP;
use OstrelTest;

my $data = join '', map { chr(ord('a') + $_ % 26) } 0 .. 99;
my $mtime = 1_600_000_000;
my $srv = OstrelTest->new(
    start => 0,
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/file.pl
<Location /files>
  SetHandler perl-script
  PerlHandler My::File
</Location>
CONF
    files => { 'htdocs/files/data.txt' => $data, 'htdocs/files/lines.txt' => "one\ntwo\nthree\n",
               'conf/file.pl' => <<'PERL' },
package My::File;
use strict;
use warnings;
use Ostrel ();
use JSON::PP;
sub probe {
    my $r = shift;
    my %out;
    $out{mtime_before} = $r->mtime;
    $out{update_default} = $r->update_mtime;
    $out{mtime} = $r->mtime;
    $out{update_older} = $r->update_mtime(1000);
    $r->set_last_modified(0);
    $out{lm_zero} = $r->header_out('Last-Modified');
    $r->set_last_modified(0.9);
    $out{lm_fraction} = $r->header_out('Last-Modified');
    $r->set_last_modified(1_700_000_000.7);
    $out{lm_newer} = [ $r->mtime, $r->header_out('Last-Modified') ];
    $out{cl} = [ $r->set_content_length, $r->header_out('Content-Length') ];
    $r->set_content_length(5);
    $out{cl5} = $r->header_out('Content-Length');
    $r->set_content_length(-1);
    $out{cl_removed} = defined $r->header_out('Content-Length') ? 'kept' : 'removed';
    $out{no_ranges} = [ $r->set_byterange, $r->each_byterange ];
    $out{slurp} = ${ $r->slurp_filename };
    my $file = $r->filename;
    $r->filename($r->filename . '.missing');
    $out{slurp_missing} = eval { $r->slurp_filename; 1 } ? 'no error' : "$@";
    $r->filename($file);
    $out{discard} = $r->discard_request_body;

    my @h = (Ostrel::File->new, My::Handle->new, My::Handle->new);
    $out{handles} = [ map { ref } @h ];
    $out{distinct} = ($h[1] != $h[2] && *{ $h[1] }{NAME} ne '' ? 1 : 0);
    $out{anonymous} = scalar(grep { /^_GEN_/ } keys %My::Handle::);
    $out{open} = [ $h[1]->open("<$file") ? 1 : 0, scalar(readline($h[1])), $h[1]->close ? 1 : 0 ];
    $out{open_missing} = [ $h[2]->open("<$file.missing") ? 1 : 0, $! ? 1 : 0 ];
    $out{new_missing} = defined(Ostrel::File->new("<$file.missing")) ? 'defined' : 'undef';
    my $opened = Ostrel::File->new($file);
    $out{new_open} = defined $opened ? scalar(readline($opened)) : 'undef';
    my @err;
    for my $code (
        sub { Ostrel::File::new() },
        sub { Ostrel::File::open($opened) },
        sub { Ostrel::File::close() },
        sub { $r->set_content_length(1, 2) },
        sub { $r->update_mtime(1, 2) },
        sub { $r->set_last_modified(1, 2) },
        sub { $r->each_byterange(1) },
        sub { $r->meets_conditions(1) },
    ) {
        push @err, eval { $code->(); 1 } ? 'no error' : "$@";
    }
    $out{errors} = \@err;
    $r->send_http_header('application/json');
    print JSON::PP->new->canonical->encode(\%out);
    return 0;
}
sub handler {
    my $r = shift;
    return probe($r) if ($r->query_string // '') eq 'probe';
    my $fh = Ostrel::File->new($r->filename) or return 404;
    $r->update_mtime;
    $r->set_last_modified;
    $r->set_etag;
    my $rc = $r->meets_conditions;
    return $rc if $rc != 0;
    $r->content_type('text/plain');
    $r->set_content_length;
    my $ranges = $r->set_byterange;
    $r->send_http_header;
    if ($ranges) {
        while (my ($offset, $length) = $r->each_byterange) {
            seek $fh, $offset, 0;
            read $fh, my $buf, $length;
            $r->print($buf);
        }
        my @after = $r->each_byterange;
        $r->print("AFTER") if @after;
    } else {
        local $/;
        $r->print(scalar <$fh>);
    }
    return 0;
}
package My::Handle;
our @ISA = ('Ostrel::File');
1;
PERL
);
utime $mtime, $mtime, $srv->root . '/htdocs/files/data.txt' or die $!;
$srv->start;

subtest 'a Perl handler answers conditional requests' => sub {
    my $res = $srv->get('/files/data.txt');
    is($res->{status}, 200, 'plain GET');
    is($res->{content}, $data, 'the whole file');
    my $etag = $res->{headers}{etag};
    like($etag // '', qr/^"[0-9a-f-]+"$/, "a strong ETag: " . ($etag // 'none'));
    is($res->{headers}{'last-modified'}, OstrelTest::http_date($mtime), 'Last-Modified from the file');
    is($res->{headers}{'content-length'}, 100, 'Content-Length from the file');
    my @cases = (
        [ { 'If-None-Match' => $etag }, 304, 'If-None-Match with the ETag' ],
        [ { 'If-None-Match' => '"other"' }, 200, 'If-None-Match with another tag' ],
        [ { 'If-Match' => '"other"' }, 412, 'If-Match with another tag' ],
        [ { 'If-Match' => $etag }, 200, 'If-Match with the ETag' ],
        [ { 'If-Modified-Since' => OstrelTest::http_date($mtime) }, 304, 'If-Modified-Since' ],
        [ { 'If-Unmodified-Since' => OstrelTest::http_date($mtime - 10) }, 412,
          'If-Unmodified-Since before the change' ],
    );
    for my $c (@cases) {
        is($srv->get('/files/data.txt', $c->[0])->{status}, $c->[1], "$c->[2]: $c->[1]");
    }
};

subtest 'byte ranges' => sub {
    my $res = $srv->get('/files/data.txt', { Range => 'bytes=10-14' });
    is($res->{status}, 206, 'one range: 206');
    is($res->{content}, substr($data, 10, 5), 'its bytes');
    is($res->{headers}{'content-range'}, 'bytes 10-14/100', 'Content-Range');
    $res = $srv->get('/files/data.txt', { Range => 'bytes=0-1,50-52' });
    is($res->{status}, 206, 'two ranges: 206');
    my ($boundary) = ($res->{headers}{'content-type'} // '') =~ /^multipart\/byteranges; boundary=(\S+)$/;
    ok($boundary, 'multipart/byteranges') or return;
    my @parts = grep { /Content-Range/ } split /--\Q$boundary\E/, $res->{content};
    is(scalar @parts, 2, 'two parts');
    like($parts[0], qr/Content-Range: bytes 0-1\/100\r\n\r\nab\r\n$/, 'first part');
    like($parts[1], qr/Content-Range: bytes 50-52\/100\r\n\r\n\Q${\ substr($data, 50, 3)}\E\r\n$/,
         'second part');
    like($res->{content}, qr/--\Q$boundary\E--\r\n$/, 'one closing boundary, nothing after it');
    is(length $res->{content}, $res->{headers}{'content-length'}, 'Content-Length is exact');
};

subtest 'defaults and edge cases' => sub {
    my $res = $srv->request('POST', '/files/data.txt?probe', { content => 'x' x 1000 });
    is($res->{status}, 200, 'probe answered') or return diag($res->{content}, $srv->error_log);
    my $o = decode_json($res->{content});
    is($o->{mtime_before}, 0, 'no modification time at first');
    is($o->{update_default}, $mtime, 'update_mtime without a time takes the file');
    is($o->{mtime}, $mtime, 'mtime');
    is($o->{update_older}, $mtime, 'an older time changes nothing');
    is($o->{lm_zero}, OstrelTest::http_date($mtime), 'set_last_modified(0) uses the mtime');
    is($o->{lm_fraction}, OstrelTest::http_date($mtime), 'so does 0.9');
    is_deeply($o->{lm_newer}, [ 1_700_000_000, OstrelTest::http_date(1_700_000_000) ],
              'a later time is taken, truncated');
    is_deeply($o->{cl}, [ 0, 100 ], 'set_content_length defaults to the file size');
    is($o->{cl5}, 5, 'and takes a length');
    is($o->{cl_removed}, 'removed', 'a negative length removes the header');
    is_deeply($o->{no_ranges}, [0], 'no Range: set_byterange 0, each_byterange empty');
    is($o->{slurp}, $data, 'slurp_filename reads the whole file');
    like($o->{slurp_missing}, qr/^Ostrel::slurp_filename: cannot open \S+data\.txt\.missing: No such file/,
         'a file that cannot be opened: an exception naming it and why');
    is($o->{discard}, 0, 'discard_request_body');
    is_deeply($o->{handles}, [ 'Ostrel::File', 'My::Handle', 'My::Handle' ], 'handles of the class asked');
    is($o->{distinct}, 1, 'distinct globs');
    is($o->{anonymous}, 0, 'in no symbol table');
    is_deeply($o->{open}, [ 1, $data, 1 ], 'open, read, close');
    is_deeply($o->{open_missing}, [ 0, 1 ], 'a failed open is false and sets $!');
    is($o->{new_missing}, 'undef', 'new with a file that cannot be opened');
    is($o->{new_open}, $data, 'new with a file opens it');
    my @want = (
        'Usage: Ostrel::File::new(pclass, filename=Nullsv)',
        'Usage: Ostrel::File::open(self, filename)',
        'Usage: Ostrel::File::close(self)',
        'Usage: Ostrel::set_content_length(r, clength=r->finfo.st_size)',
        'Usage: Ostrel::update_mtime(r, dependency_mtime=r->finfo.st_mtime)',
        'Usage: Ostrel::set_last_modified(r, mtime=0)',
        'Usage: Ostrel::each_byterange(r)',
        'Usage: Ostrel::meets_conditions(r)',
    );
    like($o->{errors}[$_], qr/^\Q$want[$_]\E/, $want[$_]) for 0 .. $#want;
};

subtest 'slurp_filename keeps the lines as they are' => sub {
    my $res = $srv->get('/files/lines.txt?probe');
    is(decode_json($res->{content})->{slurp}, "one\ntwo\nthree\n", 'one string, newlines kept');
};

done_testing;
