# Perl handlers: every form a handler can be named in, the mapping of their
# return values and errors to statuses, the dispatch handler and handlers
# pushed at run time.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $startup = <<'PERL';
package My::Forms;
use Ostrel::Constants qw(:common);
sub run {
    my @args = @_;
    my $r = $args[0];
    $r->send_http_header('text/plain');
    $r->print("plain args=", scalar(@args), " ref=", ref($r), "\n");
    return OK;
}
package My::Meth;
use Ostrel::Constants qw(:common);
sub handler ($$) {
    my ($class, $r) = @_;
    $r->send_http_header('text/plain');
    $r->print("method class=$class ref=", ref($r), "\n");
    return OK;
}
package My::Attr;
sub handler : method {
    my ($class, $r) = @_;
    $r->send_http_header('text/plain');
    $r->print("attr class=$class\n");
    return 0;
}
package My::Class;
sub new { return bless { name => $_[1] }, $_[0] }
sub run {
    my ($self, $r) = @_;
    $r->send_http_header('text/plain');
    $r->print("obj self=", (ref($self) || $self), " name=", (ref($self) ? $self->{name} : '-'),
              " r=", ref($r), "\n");
    return 0;
}
package My;
our $obj = My::Class->new('kept');
package My::Ret;
sub handler {
    my $r = shift;
    my ($n) = $r->uri =~ m{/ret/(-?\d+)$};
    $n = -1 unless defined $n;
    if ($n != -1 && $n != 600) {
        $r->send_http_header('text/plain');
        $r->print("returned $n\n");
    }
    return $n;
}
package My::Die;
sub handler {
    my $r = shift;
    my ($how) = $r->uri =~ m{/die/(\w+)$};
    die "404\n" if $how eq 'status';
    die "oops" if $how eq 'plain';
    Ostrel::exit(0) if $how eq 'exit';
    exit(403) if $how eq 'exit403';
    return 0;
}
package My::Notes;
sub handler {
    my $r = shift;
    my $notes = $r->notes('error-notes');
    warn "error-notes: $notes\n" if defined $notes;
    return 0;
}
package My::Dispatch;
sub dispatch {
    my ($r, $handler) = @_;
    $r->send_http_header('text/plain');
    $r->print("dispatched ", (ref($handler) || $handler), "\n");
    return 0;
}
package My::Push;
our $calls = 0;
sub fixup {
    my $r = shift;
    $r->push_handlers(PerlHandler => \&first);
    $r->push_handlers(PerlHandler => \&second);
    return 0;
}
sub first {
    my $r = shift;
    ++$calls;
    $r->header_out(Location => "http://example.invalid/moved");
    return 302;
}
sub second { warn "second pushed handler ran\n"; return 0 }
package My::ErrDoc;
sub handler {
    my $r = shift;
    $r->send_http_header('text/html');
    $r->print("custom error page for ", $r->uri, "\n");
    return 404;
}
package My::Inspect;
sub handler {
    my $r = shift;
    $r->send_http_header('text/plain');
    my $list = $r->get_handlers('PerlHandler');
    $r->print("handlers=", join(',', map { ref($_) ? 'CODE' : $_ } @$list), "\n");
    $r->print("lazy loaded=", ($INC{'My/Lazy.pm'} ? 1 : 0), "\n");
    return 0;
}
1;
PERL

my $lazy = <<'PERL';
package My::Lazy;
use strict;
use warnings;
our $loads;
$loads++;
our $calls = 0;
sub handler {
    my $r = shift;
    ++$calls;
    $r->send_http_header('text/plain');
    $r->print("lazy loads=$loads calls=$calls\n");
    return 0;
}
1;
PERL

my $conf = OstrelTest::base_conf() . <<'CONF';
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/startup.pl
<Location /form>
  SetHandler perl-script
</Location>
<Location /form/plain>
  PerlHandler My::Forms::run
</Location>
<Location /form/method>
  PerlHandler My::Meth
</Location>
<Location /form/attr>
  PerlHandler My::Attr
</Location>
<Location /form/obj>
  PerlHandler $My::obj->run
</Location>
<Location /form/arrow>
  PerlHandler My::Class->run
</Location>
<Location /form/anon>
  PerlHandler "sub { return 403 }"
</Location>
<Location /form/lazy>
  PerlHandler My::Lazy
</Location>
<Location /form/nothing>
  PerlHandler My::Nothing::here
</Location>
<Location /form/inspect>
  PerlHandler My::Inspect My::Lazy
</Location>
<Location /ret>
  SetHandler perl-script
  PerlHandler My::Ret
</Location>
<Location /declined>
  PerlAccessHandler My::Ret
</Location>
<Location /die>
  SetHandler perl-script
  PerlHandler My::Die
  PerlLogHandler My::Notes
</Location>
<Location /dispatch>
  SetHandler perl-script
  PerlDispatchHandler My::Dispatch::dispatch
  PerlHandler Some::Handler::name
</Location>
<Location /nodispatch>
  SetHandler perl-script
  PerlDispatchHandler My::Dispatch::missing
  PerlHandler My::Forms::run
</Location>
ErrorDocument 404 /errdoc
<Location /errdoc>
  SetHandler perl-script
  PerlHandler My::ErrDoc
</Location>
<Location /push>
  SetHandler perl-script
  PerlFixupHandler My::Push::fixup
</Location>
CONF

my $srv = OstrelTest->new(
    conf  => $conf,
    files => {
        'conf/startup.pl'      => $startup,
        'lib/perl/My/Lazy.pm'  => $lazy,
        'htdocs/declined/file.txt' => "the file itself\n",
    },
);

subtest 'handler forms' => sub {
    for my $case (
        [ '/form/plain',  200, qr/^plain args=1 ref=Ostrel$/m,       'Pkg::sub gets only the request' ],
        [ '/form/method', 200, qr/^method class=My::Meth ref=Ostrel$/m, 'prototype $$ is a method handler' ],
        [ '/form/attr',   200, qr/^attr class=My::Attr$/m,           'the method attribute' ],
        [ '/form/obj',    200, qr/^obj self=My::Class name=kept r=Ostrel$/m, '$obj->method' ],
        [ '/form/arrow',  200, qr/^obj self=My::Class name=- r=Ostrel$/m, 'Class->method' ],
    ) {
        my ($path, $status, $re, $name) = @$case;
        my $res = $srv->get($path);
        is($res->{status}, $status, "$name: status");
        like($res->{content}, $re, "$name: called as expected");
    }
    is($srv->get('/form/anon')->{status}, 403, 'sub { ... } text: its status') for 1 .. 2;
};

subtest 'a handler module loaded on first request' => sub {
    my $first = $srv->get('/form/inspect')->{content};
    like($first, qr/^handlers=My::Inspect::handler,My::Lazy$/m,
         'an entry is rewritten when it is first resolved, not before');
    like($first, qr/^lazy loaded=0$/m, 'not loaded before its first call');
    like($first, qr/^lazy loads=1 calls=1$/m, 'loaded and called');
    like($srv->get('/form/lazy')->{content}, qr/^lazy loads=1 calls=2$/m, 'loaded once');
    like($srv->get('/form/inspect')->{content},
         qr/^handlers=My::Inspect::handler,My::Lazy::handler$/m,
         'list entries rewritten to end in ::handler');
};

subtest 'return values' => sub {
    for my $n (1, 200, 601, 0) {
        my $res = $srv->get("/ret/$n");
        is($res->{status}, 200, "return $n gives OK");
        like($res->{content}, qr/^returned $n$/m, "return $n: handler output sent");
    }
    my $res = $srv->get('/declined/file.txt');
    is($res->{status}, 200, 'an access handler returning -1: DECLINED, the server goes on');
    is($res->{content}, "the file itself\n", 'and serves the file');
    is($srv->get('/ret/-1')->{status}, 500,
       'a content handler returning -1 declines: nothing else serves perl-script');
    is($srv->get('/ret/600')->{status}, 500, 'return 600 is a status of its own, not OK');
};

subtest 'errors' => sub {
    is($srv->get('/die/status')->{status}, 404, 'die "404\n" gives 404');
    my $res = $srv->get('/die/plain');
    is($res->{status}, 500, 'a plain die gives 500');
    ok($srv->wait_for_log(qr/oops at \S+ line \d+/), 'the error text is in the log');
    ok($srv->wait_for_log(qr/error-notes: oops at /), 'and in the notes entry error-notes');
    is($srv->get('/form/plain')->{status}, 200, 'the server goes on');
    is($srv->get('/die/exit')->{status}, 200, 'Ostrel::exit(0) ends the handler with OK');
    is($srv->get('/die/exit403')->{status}, 403, 'exit(403) through CORE::GLOBAL::exit');
    is($srv->get('/form/nothing')->{status}, 500, 'a name that names nothing: 500');
    ok($srv->wait_for_log(qr/Undefined subroutine &My::Nothing::here::handler/),
       "Perl's own error text in the log");
};

subtest 'dispatch handler' => sub {
    my $res = $srv->get('/dispatch/x');
    is($res->{status}, 200, 'status');
    like($res->{content}, qr/^dispatched Some::Handler::name$/m,
         'the handler entry is handed to the dispatcher unresolved');
    $res = $srv->get('/nodispatch/x');
    like($res->{content}, qr/^plain args=1/m, 'a missing dispatcher: handlers run normally');
    ok($srv->wait_for_log(qr/unable to fetch PerlDispatchHandler `My::Dispatch::missing'/),
       'and the missing dispatcher is reported');
};

subtest 'pushed handlers' => sub {
    for my $round (1 .. 2) {
        my $res = $srv->get('/push/x');
        is($res->{status}, 302, "round $round: the pushed handler's 302 ends the phase");
        is($res->{headers}{location}, 'http://example.invalid/moved', "round $round: Location");
    }
    $srv->get('/form/plain');
    unlike($srv->error_log, qr/second pushed handler ran/, 'the entry after the 302 never ran');
};

subtest 'error document served by a Perl handler' => sub {
    my $res = $srv->get('/no/such/file');
    is($res->{status}, 404, 'the original status');
    is($res->{content}, "custom error page for /errdoc\n", 'the Perl error page, whole');
};

is($srv->stop, 0, 'server stops cleanly');
done_testing;
