# The per-request setup and cleanup: PERL5LIB from PerlSetEnv on @INC at
# every request, the request counter and thread id set once per request,
# and what the cleanup puts back after a request whose only Perl code ran
# in an early phase: cleanup handlers, @INC, %@, the pushed handlers.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/setup.pl
PerlTransHandler My::Setup::trans
PerlCleanupHandler My::Setup::cleanup
<Location /lib>
  SetHandler perl-script
  PerlSetEnv PERL5LIB /nonexistent/a:/nonexistent/b
  PerlFixupHandler My::Setup::fixup
  PerlHandler My::Setup::lib
</Location>
<Location /state>
  SetHandler perl-script
  PerlHandler My::Setup::state
</Location>
ErrorDocument 404 /errdoc
<Location /errdoc>
  SetHandler perl-script
  PerlHandler My::Setup::errdoc
</Location>
<Location /after>
  SetHandler perl-script
  PerlHeaderParserHandler My::Setup::early
  PerlHandler My::Setup::after
</Location>
<Location /die>
  SetHandler perl-script
  PerlHandler My::Setup::die
</Location>
CONF
    files => {
        'htdocs/static.txt' => "static\n",
        'conf/setup.pl'     => <<'PERL',
use Ostrel ();
package My::Setup;
use strict;
use warnings;

sub trans {
    my $r = shift;
    # Only for the static file: its request runs no other Perl code.
    push @INC, '/nonexistent/from-trans' if $r->uri eq '/static.txt';
    return -1;
}

sub cleanup {
    my $r = shift;
    warn "cleanup ran for " . $r->uri . "\n";
    return 0;
}

our @seen;
sub fixup {
    @seen = (Ostrel->seqno, $Ostrel::CurrentThreadId);
    return 0;
}

sub lib {
    my $r = shift;
    my @front = grep { m{^/nonexistent/} } @INC[0 .. 2];
    $r->send_http_header('text/plain');
    $r->print("front=@front\n",
              "same_seqno=", (Ostrel->seqno == $seen[0] ? 1 : 0), "\n",
              "same_thread=", ($Ostrel::CurrentThreadId eq $seen[1] ? 1 : 0), "\n",
              "seqno=", Ostrel->seqno, "\n");
    return 0;
}

sub state {
    my $r = shift;
    my $trans_inc = grep { $_ eq '/nonexistent/from-trans' } @INC;
    my $errors = keys %@;
    # Pushed for a phase that has passed: it must not run in a later request.
    $r->push_handlers(PerlFixupHandler => sub { warn "stale pushed fixup ran\n"; 0 });
    $r->send_http_header('text/plain');
    $r->print("trans_inc=$trans_inc\nerrors=$errors\n");
    return 0;
}

sub die { die "planned failure\n" }

# An error document: its STDOUT is tied to the redirect's record.
sub errdoc {
    my $r = shift;
    $r->send_http_header('text/plain');
    print "no such page\n";
    return 0;
}

# Prints before the content phase ties STDOUT again.
our $early;
sub early {
    $early = eval { print STDOUT ''; 'printed' } // "error=$@";
    return -1;
}

sub after {
    my $r = shift;
    $r->send_http_header('text/plain');
    print "early=$early\n";
    return 0;
}
1;
PERL
    },
);

subtest 'PERL5LIB of PerlSetEnv' => sub {
    my $first = $srv->get('/lib')->{content};
    my $second = $srv->get('/lib')->{content};
    like($first, qr{^front=/nonexistent/b /nonexistent/a$}m, 'first request: at the front of @INC');
    like($second, qr{^front=/nonexistent/b /nonexistent/a$}m, 'next request: there again');
    like($first, qr/^same_seqno=1$/m, 'two handlers of one request see one seqno');
    like($first, qr/^same_thread=1$/m, '... and one $Ostrel::CurrentThreadId');
    my ($n1) = $first =~ /^seqno=(\d+)$/m;
    my ($n2) = $second =~ /^seqno=(\d+)$/m;
    cmp_ok($n2, '>', $n1, 'the request counter grows per request');
};

subtest 'cleanup after a request with only an early Perl phase' => sub {
    is($srv->get('/static.txt')->{content}, "static\n", 'the static file is served');
    ok($srv->wait_for_log(qr{^cleanup ran for /static\.txt$}m),
       'its cleanup handler ran');
    is($srv->get('/die')->{status}, 500, 'a handler that dies');
    my $c = $srv->get('/state')->{content};
    like($c, qr/^trans_inc=0$/m, '@INC of the snapshot again');
    like($c, qr/^errors=0$/m, '%@ is empty in the next request');
    is($srv->get('/state')->{status}, 200, 'the next request');
    ok($srv->wait_for_log(qr{^cleanup ran for /state$}m), 'its cleanup ran');
    unlike($srv->error_log, qr/stale pushed fixup ran/,
           'a handler pushed for a passed phase is dropped at the end of the request');
};

subtest 'STDOUT between requests' => sub {
    my $res = $srv->get('/missing.html');
    is($res->{status}, 404, 'a missing page');
    is($res->{content}, "no such page\n", '... answered by a Perl error document');
    is($srv->get('/after')->{content}, "early=printed\n",
       'the next request prints to STDOUT before its content phase without an error');
};

is($srv->stop, 0, 'stops');
done_testing;
