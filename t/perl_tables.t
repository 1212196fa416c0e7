# Tables from Perl: the request's headers, notes and subprocess environment
# as keyed methods and as hashes tied to Ostrel::Table, with repeated keys
# (get in list context, add against set, merge, iteration, delete), the
# callback walk `do`, cgi_header_out's dispatch, dir_config falling through
# from the directory to the server, and pnotes living for one request.
use strict;
use warnings;
use Test::More;
use OstrelTest;

# [ name, Perl code run with $r (its value is printed), expected ]
my @cases = (
    # repeated request headers (the client sends X-Multi twice)
    [ 'headers_in get in list context', 'join "|", $r->headers_in->get("x-multi")', 'a|b' ],
    [ 'headers_in get in scalar context', 'scalar $r->headers_in->get("X-Multi")', 'a' ],
    [ 'fetching gives the first value', '$r->headers_in->{"X-MULTI"}', 'a' ],
    [ 'header_in gives the first value', '$r->header_in("X-Multi")', 'a' ],
    [ 'keys list a repeated key each time',
      'scalar grep { lc eq "x-multi" } keys %{ $r->headers_in }', '2' ],
    [ 'headers_in in list context', 'my @l = $r->headers_in; my @v; '
      . 'while (my ($k, $v) = splice @l, 0, 2) { push @v, $v if lc $k eq "x-multi" } join "|", @v',
      'a|b' ],
    [ 'get of an absent key: empty list', 'my @l = $r->headers_in->get("nope"); scalar @l', '0' ],
    [ 'get of an absent key: undef', 'show(scalar $r->headers_in->get("nope"))', 'undef' ],
    # response headers
    [ 'add with an array reference', 'my $t = $r->headers_out; $t->add("Set-Cookie", ["a=1", "b=2"]); '
      . 'join ",", scalar(grep { $_ eq "Set-Cookie" } keys %$t), $t->{"Set-Cookie"}, '
      . 'join("|", $t->get("Set-Cookie"))', '2,a=1,a=1|b=2' ],
    [ 'headers_out in list context keeps the order',
      'my @l = $r->headers_out; my @v; while (my ($k, $v) = splice @l, 0, 2) '
      . '{ push @v, $v if $k eq "Set-Cookie" } join "|", @v', 'a=1|b=2' ],
    [ 'header_out of a repeated key: the first', '$r->header_out("set-cookie")', 'a=1' ],
    [ 'header_out set returns the old value and replaces all',
      'my $t = $r->headers_out; $t->add("X-Rep", "1"); $t->add("X-Rep", "2"); '
      . 'my $o = $r->header_out("X-Rep", "3"); join ",", $o, $t->get("X-Rep")', '1,3' ],
    [ 'a literal undef removes every entry',
      '$r->headers_out->add("X-Gone", $_) for 1, 2; my $o = $r->header_out("X-Gone", undef); '
      . 'join ",", $o, scalar(my @l = $r->headers_out->get("X-Gone"))', '1,0' ],
    [ 'an undefined variable stores the empty string', 'my $u; no warnings; $r->header_out("X-Empty", $u); '
      . 'my @l = $r->headers_out->get("X-Empty"); scalar(@l) . ":" . $l[0] . ":"', '1::' ],
    [ 'err_header_out', 'my $o = $r->err_header_out("X-Err", "e"); show($o) . "," . $r->err_headers_out->{"X-Err"}',
      'undef,e' ],
    [ 'add keeps, set replaces', 'my $t = $r->notes; $t->add(k => 1); $t->add(k => 2); my $n = () = $t->get("k"); '
      . '$t->set(k => 3); join ",", $n, join("|", $t->get("k"))', '2,3' ],
    [ 'merge joins values', 'my $t = $r->notes; $t->merge(m => "a"); $t->merge(m => ["b", "c"]); $t->{m}',
      'a, b, c' ],
    [ 'iteration in insertion order', 'my $t = Ostrel::Table->new($r); $t->{$_} = 1 for qw(z a m); '
      . '$t->add(a => 2); join ",", keys %$t', 'z,a,m,a' ],
    [ 'each gives the first value of a repeated key', 'my $t = Ostrel::Table->new($r, 2); $t->add(k => $_) for 1, 2; '
      . 'my @v; while (my ($k, $v) = each %$t) { push @v, "$k=$v" } join ",", @v', 'k=1,k=1' ],
    [ 'new table is empty and takes stores', 'my $t = Ostrel::Table->new($r); my $n = keys %$t; '
      . '$t->{x} = "y"; join ",", ref($t), $n, $t->{X}', 'Ostrel::Table,0,y' ],
    [ 'exists', 'my $t = $r->notes; $t->{e} = ""; join ",", (exists $t->{E} ? 1 : 0), (exists $t->{nope} ? 1 : 0)',
      '1,0' ],
    [ 'delete of an absent key', 'my $t = $r->notes; my $n = keys %$t; my $d = delete $t->{nope}; '
      . 'show($d) . "," . ($n == keys %$t ? "same" : "changed")', 'undef,same' ],
    [ 'delete gives the first value and removes all', 'my $t = $r->notes; $t->add(d => $_) for 1, 2; '
      . 'my $d = delete $t->{d}; join ",", $d, scalar(my @l = $t->get("d"))', '1,0' ],
    [ 'unset gives undef', 'my $t = $r->notes; $t->{u} = 1; my $v = $t->unset("u"); '
      . 'show($v) . "," . show($t->{u})', 'undef,undef' ],
    [ 'DELETE with an array reference', 'my $t = $r->notes; $t->{p} = 1; $t->{q} = 2; '
      . 'my $v = $t->DELETE(["p", "q"]); join ",", show($v), show($t->{p}), show($t->{q})', 'undef,undef,undef' ],
    [ 'storing an array reference stringifies it', 'my $t = $r->notes; $t->{ar} = [1]; $t->{ar} =~ /^ARRAY\(0x/ ? 1 : 0',
      '1' ],
    [ 'clear', 'my $t = Ostrel::Table->new($r); $t->{a} = 1; $t->clear; %$t = (); scalar keys %$t', '0' ],
    [ 'an empty table iterates to nothing', 'my $t = Ostrel::Table->new($r); join ",", keys %$t', '' ],
    [ 'do with a filter visits those keys, repeats included',
      'my $t = Ostrel::Table->new($r); $t->add(@$_) for [a => 1], [b => 2], [a => 3], [c => 4]; my @v; '
      . '$t->do(sub { push @v, "$_[0]=$_[1]"; 1 }, "A", "c"); join ",", @v', 'a=1,a=3,c=4' ],
    [ 'do without a filter visits all', 'my $t = Ostrel::Table->new($r); $t->add(@$_) for [a => 1], [b => 2]; '
      . 'my @v; $t->do(sub { push @v, $_[0]; 1 }); join ",", @v', 'a,b' ],
    [ 'do stops when the callback returns nothing', 'my $t = Ostrel::Table->new($r); '
      . '$t->add(@$_) for [a => 1], [b => 2]; my @v; $t->do(sub { push @v, $_[0]; return }); join ",", @v', 'a' ],
    [ 'a table tied over no table', 'tie my %h, "Ostrel::Table", bless(\(my $n = 0), "Ostrel::table"); '
      . 'join ",", show($h{x}), show((tied %h)->EXISTS("x")), show(delete $h{x}), scalar(keys %h)',
      'undef,undef,undef,0' ],
    [ 'TIEHASH wants an Ostrel::table', 'eval { Ostrel::Table::TIEHASH("Ostrel::Table", 5) }; $@ =~ s/ at .*//s; $@',
      'table is not of type Ostrel::table' ],
    [ 'table usage messages', 'join "|", map { eval { $_->(); 1 } ? "none" : ($@ =~ /^(Usage: [^)]*\))/)[0] } '
      . 'sub { Ostrel::Table::get($r->notes) }, sub { Ostrel::Table::FETCH($r->notes) }, '
      . 'sub { Ostrel::Table::unset($r->notes) }, sub { Ostrel::Table::set($r->notes, 1) }, '
      . 'sub { Ostrel::Table::clear() }, sub { Ostrel::Table::add($r->notes, 1) }, '
      . 'sub { Ostrel::Table::do($r->notes) }, sub { Ostrel::Table::new("Ostrel::Table") }, '
      . 'sub { Ostrel::Table::NEXTKEY() }',
      'Usage: get(self, key)|Usage: FETCH(self, key)|Usage: unset(self, sv)|Usage: set(self, key, val)'
      . '|Usage: clear(self)|Usage: Ostrel::Table::add(self, key, sv)|Usage: Ostrel::Table::do(self, cv, ...)'
      . '|Usage: Ostrel::Table::new(pclass, r, nalloc=10)|Usage: Ostrel::Table::NEXTKEY(self, lastkey=Nullsv)' ],
    # notes and the subprocess environment
    [ 'notes key get/set', 'my $o = $r->notes(n1 => "v"); show($o) . "," . $r->notes("N1")', 'undef,v' ],
    [ 'subprocess_env repeated keys', '$r->subprocess_env->add(S => $_) for 1, 2; '
      . 'join ",", $r->subprocess_env("S"), join("|", $r->subprocess_env->get("s"))', '1,1|2' ],
    [ 'cgi_env in list context with a key', 'my %e = $r->cgi_env("IGNORED"); '
      . 'join ",", $e{GATEWAY_INTERFACE}, $e{REQUEST_METHOD}', 'CGI-Perl/1.1,GET' ],
    [ 'fixup: scalar subprocess_env prepares nothing', '$r->notes("fixup_before")', '0' ],
    [ 'fixup: void subprocess_env prepares', '$r->notes("fixup_after")', 'CGI-Perl/1.1' ],
    # cgi_header_out
    [ 'cgi_header_out Content-type', 'my $o = $r->cgi_header_out("Content-type", "text/x-c"); '
      . 'join ",", show($o), $r->content_type, show($r->header_out("Content-type"))', 'undef,text/x-c,undef' ],
    [ 'cgi_header_out Status with a number', '$r->cgi_header_out(Status => "404 Not Here"); '
      . 'my $s = $r->status . "," . $r->status_line; $r->status(200); $r->status_line(undef); $s',
      '404,404 Not Here' ],
    [ 'cgi_header_out Status with a word', '$r->cgi_header_out(Status => "Fine"); '
      . 'my $s = $r->status . "," . $r->status_line; $r->status_line(undef); $s', '200,Fine' ],
    [ 'cgi_header_out Location without DoInternalRedirect',
      '$r->cgi_header_out(Location => "/elsewhere"); my $s = $r->status . "," . $r->header_out("Location"); '
      . '$r->status(200); $r->header_out(Location => undef); $s', '302,/elsewhere' ],
    [ 'cgi_header_out Content-Length replaces', '$r->header_out("Content-Length" => 1); '
      . 'my $o = $r->cgi_header_out("Content-Length" => 2); my $v = $r->header_out("Content-Length"); '
      . '$r->header_out("Content-Length" => undef); "$o,$v"', '1,2' ],
    [ 'cgi_header_out Set-Cookie adds to the error headers',
      '$r->cgi_header_out("Set-Cookie" => $_) for "c=1", "c=2"; join "|", $r->err_headers_out->get("Set-Cookie")',
      'c=1|c=2' ],
    [ 'cgi_header_out matches a prefix', '$r->cgi_header_out("Set-Cookie2" => "v=1"); '
      . 'show($r->err_header_out("Set-Cookie2")) . "," . show($r->header_out("Set-Cookie2"))', 'v=1,undef' ],
    [ 'cgi_header_out merges other keys', '$r->cgi_header_out("X-Cgi" => $_) for "a", "b"; '
      . '$r->err_header_out("X-Cgi")', 'a, b' ],
    [ 'cgi_header_out returns the headers_out value', '$r->header_out("X-Had" => "old"); '
      . 'my $o = $r->cgi_header_out("X-Had" => "new"); $r->header_out("X-Had" => undef); $o', 'old' ],
    [ 'header values with CR or LF are stored', '$r->header_out("X-Bad" => "a\r\nX-Injected: yes"); '
      . '$r->err_header_out("X-Bad2" => "b\nX-Injected: yes"); $r->cgi_header_out("X-Bad3" => "c\rX-Injected: yes"); '
      . 'length $r->header_out("X-Bad")', '18' ],
    # dir_config
    [ 'dir_config "0" at directory level falls to the server', '$r->dir_config("Zero")', '1' ],
    [ 'dir_config from the directory', '$r->dir_config("Both")', 'dir' ],
    [ 'dir_config only at server level', '$r->dir_config("OnlyServer")', 'srv' ],
    [ 'dir_config absent', 'show($r->dir_config("Nope"))', 'undef' ],
    [ 'dir_config whole table', 'my $t = $r->dir_config; join ",", ref($t), join("|", $t->get("List"))',
      'Ostrel::Table,x|y' ],
    [ 'dir_config set at both levels', 'my $o = $r->dir_config(New => "n"); '
      . 'join ",", show($o), $r->dir_config->{New}, $r->server->dir_config("New")', 'undef,n,n' ],
    [ 'Ostrel::Server::dir_config', '$r->server->dir_config("Both")', 'srv' ],
    # pnotes
    [ 'pnotes first and second set', 'my $a = $r->pnotes(k => "v1"); my $b = $r->pnotes(k => "v2"); '
      . 'show($a) . "," . $b . "," . $r->pnotes("k")', 'undef,v1,v2' ],
    [ 'pnotes holds any value', '$r->pnotes(list => [1, 2]); $r->pnotes("list")->[1]', '2' ],
    [ 'pnotes without a key', 'my $h = $r->pnotes; ref($h) . "," . join("|", sort keys %$h)', 'HASH,k|list' ],
);

my $code = <<'PERL';
package My::Tables;
use strict;
use warnings;
our @CASES;
sub show { my $v = shift; defined $v ? $v : 'undef' }
sub fixup {
    my $r = shift;
    my $t = $r->subprocess_env;
    $r->notes(fixup_before => exists $t->{GATEWAY_INTERFACE} ? 1 : 0);
    $r->subprocess_env;
    $r->notes(fixup_after => $r->subprocess_env('GATEWAY_INTERFACE'));
    return -1;
}
sub handler {
    my $r = shift;
    my @out;
    for my $c (@CASES) {
        my $v = eval { $c->[1]->($r) };
        $v = "died: $@" unless defined $v;
        $v =~ s/\n/\\n/g;
        push @out, "$c->[0]=$v";
    }
    $r->status(200);
    $r->send_http_header('text/plain');
    print map { "$_\n" } @out;
    return 0;
}
# pnotes of the previous request are gone.
sub pnotes {
    my $r = shift;
    my $seen = $r->pnotes('seen');
    $r->pnotes(seen => 'yes');
    $r->send_http_header('text/plain');
    print 'seen=', (defined $seen ? $seen : 'undef'), "\n";
    return 0;
}
# A tied table kept beyond its request answers with an error; one used by
# the request's own cleanup handlers still works.
our ($kept, $cleanup_saw);
sub stale {
    my $r = shift;
    my $msg = 'first';
    if ($kept) {
        $msg = eval { my $x = $kept->{'X-Multi'}; 1 } ? 'no error' : $@;
        $msg =~ s/ at .*//s;
    }
    $kept = $r->headers_in;
    my $notes = $r->notes;
    $notes->{k} = $r->uri;
    my $saw = defined $cleanup_saw ? $cleanup_saw : 'undef';
    $r->push_handlers(PerlCleanupHandler => sub { $cleanup_saw = $notes->{k}; 0 });
    $r->send_http_header('text/plain');
    print "$msg\ncleanup saw $saw\n";
    return 0;
}
# An internal redirect through a CGI Location header.
sub redirect {
    my $r = shift;
    # Made at run time: code that names the variable would create it when
    # compiled, for the other handlers too.
    { no strict 'refs'; ${'Ostrel::DoInternalRedirect'} = 0; }
    $r->cgi_header_out(Location => '/tables/target');
    print "dropped output\n";
    return 0;
}
sub target {
    my $r = shift;
    $r->send_http_header('text/plain');
    print "target method=", $r->method, " prev=", ($r->prev ? $r->prev->uri : 'none'), "\n";
    return 0;
}
PERL
for my $c (@cases) {
    $code .= "push \@CASES, [ q\x00$c->[0]\x00, sub { my \$r = shift; $c->[1] } ];\n";
}
$code .= "1;\n";

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/tables.pl
PerlSetVar Zero 1
PerlSetVar Both srv
PerlSetVar OnlyServer srv
<Location /tables>
  SetHandler perl-script
  PerlHandler My::Tables
  PerlFixupHandler My::Tables::fixup
  PerlSetVar Zero 0
  PerlSetVar Both dir
  PerlAddVar List x
  PerlAddVar List y
</Location>
<Location /tables/pnotes>
  PerlHandler My::Tables::pnotes
</Location>
<Location /tables/stale>
  PerlHandler My::Tables::stale
</Location>
<Location /tables/redirect>
  PerlHandler My::Tables::redirect
</Location>
<Location /tables/target>
  PerlHandler My::Tables::target
</Location>
CONF
    files => { 'conf/tables.pl' => $code },
);

my $res = $srv->get('/tables/all', { 'X-Multi' => [ 'a', 'b' ] });
is($res->{status}, 200, 'the handler answers 200') or diag $srv->error_log;
my %got = map { /^(.*?)=(.*)$/ ? ($1 => $2) : () } split /\n/, $res->{content};
subtest 'table cases' => sub {
    for my $c (@cases) {
        is($got{ $c->[0] }, $c->[2], $c->[0]);
    }
};

subtest 'what the client receives' => sub {
    my $raw = $srv->raw("GET /tables/all HTTP/1.0\r\n\r\n");
    my ($head) = split /\r\n\r\n/, $raw, 2;
    my @cookies = $head =~ /^Set-Cookie: (.*?)\r?$/mg;
    is_deeply(\@cookies, [ 'a=1', 'b=2', 'c=1', 'c=2' ],
              'every Set-Cookie entry goes out, in order');
    like($head, qr/^Content-Type: text\/plain/m, 'send_http_header sets the type');
    like($head, qr/^X-Cgi: a, b\r?$/m, 'merged header');
    unlike($head, qr/^Location:/m, 'removed header');
    unlike($head, qr/X-Injected|X-Bad/, 'a header value with CR or LF never goes out');
    like($srv->error_log, qr/dropped header X-Bad2? with CR or LF/, 'the server logs the drop');
};

subtest 'pnotes live for one request' => sub {
    is($srv->get('/tables/pnotes')->{content}, "seen=undef\n", 'first request');
    is($srv->get('/tables/pnotes')->{content}, "seen=undef\n", 'the next one starts empty');
};

subtest 'a tied table kept beyond its request' => sub {
    is($srv->get('/tables/stale/1')->{content}, "first\ncleanup saw undef\n", 'first request');
    is($srv->get('/tables/stale/2')->{content},
       "Ostrel::Table used after the end of its request\ncleanup saw /tables/stale/1\n",
       'the next request gets an error; the cleanup handler saw the table');
    ok($srv->alive, 'the server is up');
};

subtest 'a Location header with DoInternalRedirect' => sub {
    my $r = $srv->request('POST', '/tables/redirect', { content => 'x=1' });
    is($r->{status}, 200, 'the status stays 200');
    is($r->{content}, "target method=GET prev=/tables/redirect\n",
       'the target answers as GET; the rest of the output is dropped');
};

is($srv->stop, 0, 'stops');
done_testing;
