# Request objects as Perl code sees them: Ostrel->request, the values a
# method accepts as its request (objects, subclasses, hash-based objects,
# class names, undef), tied tables, and STDOUT tied to the request.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/objects.pl
<Location /obj>
  SetHandler perl-script
  PerlHandler My::Obj
</Location>
CONF
    files => { 'conf/objects.pl' => <<'PERL' },
use Ostrel ();
package My::Sub;
our @ISA = ('Ostrel');
package My::Obj;
use strict;
use warnings;
our $at_startup = eval { Ostrel->uri; 1 } ? 'no error' : $@;
our $request_at_startup = defined(Ostrel->request) ? 'defined' : 'undef';
sub show { my $v = shift; defined $v ? $v : 'undef' }
sub handler {
    my $r = shift;
    my @out;
    my $cur = Ostrel->request;
    push @out, "request_uri=" . $cur->uri;
    push @out, "request_same_record=" . (${$cur} == ${$r} ? 1 : 0);
    push @out, "class_call=" . Ostrel->uri;
    my $sub = bless \(my $addr = $$r), 'My::Sub';
    push @out, "subclass=" . show($sub->uri);
    my $other = bless \(my $addr2 = $$r), 'Unrelated';
    push @out, "unrelated=" . show(Ostrel::uri($other));
    push @out, "literal_undef=" . show(Ostrel::uri(undef));
    my $undef_var;
    push @out, "undef_variable=" . show(Ostrel::uri($undef_var));
    push @out, "hash_r=" . show(Ostrel::uri({ _r => $r, r => 'ignored' }));
    push @out, "hash_nested=" . show(Ostrel::uri({ r => { _r => $r } }));
    push @out, "hash_undef=" . show(Ostrel::uri({ _r => undef }));
    my $err = eval { Ostrel::uri(bless {}, 'My::NoR'); 1 } ? 'none' : $@;
    push @out, "hash_no_r=$err";
    chomp @out;
    my $notes = $r->notes;
    $notes->{Color} = 'blue';
    push @out, "tied_class=" . ref($notes);
    push @out, "tied_store=" . show($r->notes('color'));
    push @out, "tied_keys=" . join(',', grep { /^Color$/ } keys %$notes);
    push @out, "startup_error=$at_startup";
    push @out, "startup_request=$request_at_startup";
    $r->send_http_header('text/plain');
    print join("\n", @out), "\n";
    printf "printf=%03d\n", 7;
    return 0;
}
1;
PERL
);

my $c = $srv->get('/obj/page')->{content};
for my $case (
    [ 'request_uri=/obj/page',         'Ostrel->request is the current request' ],
    [ 'request_same_record=1',         'a new object for the same record' ],
    [ 'class_call=/obj/page',          'a class call acts on the current request' ],
    [ 'subclass=/obj/page',            'an object of a subclass of Ostrel' ],
    [ 'unrelated=undef',               'an object of an unrelated class gives no record' ],
    [ 'literal_undef=undef',           'the literal undef gives no record' ],
    [ 'undef_variable=/obj/page',      'an undefined variable means the current request' ],
    [ 'hash_r=/obj/page',              'a hash with _r (before r)' ],
    [ 'hash_nested=/obj/page',         'nested hashes are followed' ],
    [ 'hash_undef=/obj/page',          '_r holding undef: the current request' ],
    [ 'tied_class=Ostrel::Table',      'whole tables are tied hashes' ],
    [ 'tied_store=blue',               'a store through the tie reaches the table' ],
    [ 'tied_keys=Color',               'keys of the tied table' ],
    [ 'startup_request=undef',         'Ostrel->request before any request is undef' ],
    [ 'printf=007',                    'printf to STDOUT reaches the client' ],
) {
    like($c, qr/^\Q$case->[0]\E$/m, $case->[1]);
}
like($c, qr/^hash_no_r=method `uri' invoked by a `My::NoR' object with no `r' key!/m,
     'a hash without r or _r: the error names the method and the class');
like($c, qr/^startup_error=Ostrel->uri called without setting Ostrel->request!/m,
     'a class call without a current request');
is($srv->stop, 0, 'stops');
done_testing;
