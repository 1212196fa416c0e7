# The request class's handler-stack and interpreter-control methods: lists
# replaced or emptied for one request (and back for the next), handlers
# pushed in the content phase, cleanup code registered at run time (one
# that dies is logged and the rest still run), perl_hook's answers,
# start-up definitions and modules, the handle methods of a tied STDOUT,
# as_string, chdir_file, gensym, and the usage message of each method.
use strict;
use warnings;
use Test::More;
use OstrelTest;
use POSIX ();

my $code = <<'PERL';
package My::Stack;
use strict;
use warnings;
use Cwd ();
use Ostrel ();
our (@CASES, @USAGE, $ROOT);
# The server root, asked of the class while the configuration is read.
($ROOT = Ostrel->server_root_relative('')) =~ s{/+\z}{};
sub show { my $v = shift; defined $v ? $v : 'undef' }

# /stack/...: the configured content handler.
sub configured {
    my $r = shift;
    $r->send_http_header('text/plain');
    print "configured\n";
    print "trans=", show($r->notes('trans')), "\n";
    print "fixup=", show($r->notes('fixup')), "\n";
    # ?push: a handler pushed in the content phase runs after this one.
    if (($r->args // '') eq 'push') {
        $r->push_handlers(PerlHandler => \&second);
        print "listed=", join(',', map { ref $_ ? 'CODE' : $_ } @{ $r->get_handlers('PerlHandler') }),
            "\n";
    }
    return 0;
}
sub second { print "second\n"; return 0 }

# PerlPostReadRequestHandler: ?trans makes "mine" the translation handler
# of this request only.
sub post_read {
    my $r = shift;
    my $q = $r->args // '';
    $r->set_handlers(PerlTransHandler => [\&mine]) if $q eq 'trans';
    return -1;
}
sub mine { my $r = shift; $r->notes(trans => 'mine'); return -1 }

# PerlFixupHandler: ?off empties the content list, ?replace replaces it.
sub fixup {
    my $r = shift;
    my $q = $r->args // '';
    if ($q eq 'off') {
        $r->set_handlers(PerlHandler => undef);
        $r->push_handlers(PerlHandler => sub {
            my $r = shift;
            $r->send_http_header('text/plain');
            print "pushed only, configured=", scalar @{ $r->get_handlers('PerlHandler') } - 1, "\n";
            return 0;
        });
    } elsif ($q eq 'replace') {
        $r->set_handlers(PerlHandler => [sub {
            my $r = shift;
            $r->send_http_header('text/plain');
            print "replacement\n";
            return 0;
        }]);
    } elsif ($q eq 'done') {
        $r->set_handlers(PerlHandler => -2);
        $r->set_handlers(PerlHandler => [ 'My::Stack::replacement_by_name' ]);
    }
    $r->notes(fixup => 'ran');
    return 0;
}
sub replacement_by_name {
    my $r = shift;
    $r->send_http_header('text/plain');
    print "by name\n";
    return 0;
}

# /cleanup: three cleanups, the middle one dies.
sub cleanup {
    my $r = shift;
    my $file = "$ROOT/logs/cleanups";
    unlink $file;
    my $note = sub { my $w = shift; sub { open my $fh, '>>', $file or die; print $fh "$w\n"; 0 } };
    $r->register_cleanup($note->('one'));
    $r->register_cleanup(sub { die "cleanup two failed\n" });
    $r->post_connection($note->('three'));
    $r->send_http_header('text/plain');
    print "registered\n";
    return 0;
}

# PerlCleanupHandler of /cleanup: runs before the registered code, and
# what it registers runs with it.
sub cleanup_handler {
    my $r = shift;
    my $file = "$ROOT/logs/cleanups";
    open my $fh, '>>', $file or die;
    print $fh "cleanup handler\n";
    close $fh;
    $r->register_cleanup(sub { open my $fh, '>>', $file or die; print $fh "late\n"; 0 });
    return 0;
}

# /open: STDOUT re-opened on a file, untied.
sub reopen {
    my $r = shift;
    $r->send_http_header('text/plain');
    my $ok = $r->OPEN('>', "$ROOT/logs/opened");
    print "into the file\n";
    require IO::Handle;
    STDOUT->flush;
    $r->print("open=$ok tied=", (tied(*STDOUT) ? 1 : 0), "\n");
    return 0;
}

sub cases {
    my $r = shift;
    my @out;
    for my $c (@CASES) {
        my $v = eval { $c->[1]->($r) };
        $v = "died: $@" unless defined $v;
        $v =~ s/\n/\\n/g;
        push @out, "$c->[0]=$v";
    }
    for my $u (@USAGE) {
        my $ok = eval { $u->[1]->($r); 1 };
        my $err = $ok ? 'no error' : $@;
        $err =~ s/ at \S+ line \d+\.\n\z//;
        push @out, "$u->[0]=$err";
    }
    $r->send_http_header('text/plain');
    print map { "$_\n" } @out;
    return 0;
}
PERL

# [ name, Perl code run with $r, expected ]
my @cases = (
    [ 'perl_hook ChildExit', 'Ostrel::perl_hook("ChildExit")', '0' ],
    [ 'perl_hook Authen', 'Ostrel::perl_hook("Authen")', '1' ],
    [ 'perl_hook TableApi', 'Ostrel::perl_hook("TableApi")', '1' ],
    [ 'perl_hook UriApi', 'Ostrel::perl_hook("UriApi") == (defined &Ostrel::URI::bootstrap ? 1 : 0) ? "ok" : "no"', 'ok' ],
    [ 'perl_hook NoSuchApi', 'Ostrel::perl_hook("NoSuchApi")', '0' ],
    [ 'perl_hook Nonsense', 'Ostrel::perl_hook("Nonsense")', '-1' ],
    [ 'get_handlers of a label without a list', 'show($r->get_handlers("PerlInitHandler"))', 'undef' ],
    [ 'get_handlers of the content phase', 'join ",", @{ $r->get_handlers("PerlHandler") }', 'My::Stack::cases' ],
    [ 'set_handlers with a string',
      'eval { $r->set_handlers(PerlLogHandler => "My::X") }; $@ =~ /^Can\'t set_handler with that value/ ? 1 : $@', '1' ],
    [ 'set_handlers on an unknown label drops its pushed list',
      '$r->push_handlers(PerlNoSuch => sub {}); $r->set_handlers(PerlNoSuch => undef); '
      . 'exists $Ostrel::PerlStackedHandlers{PerlNoSuch} ? "kept" : "dropped"', 'dropped' ],
    [ 'can_stack_handlers', 'Ostrel->can_stack_handlers . $r->can_stack_handlers', '11' ],
    [ 'define', 'Ostrel::define(undef, "STACKTEST") . Ostrel::define(undef, "NOPE")', '10' ],
    [ 'module of a Perl module', 'Ostrel->module("Cwd") . Ostrel->module("No::Such::Mod")', '10' ],
    [ 'module of a linked module', 'Ostrel->module("core.c") . Ostrel->module("mod_nope.c")', '10' ],
    [ 'set_opmask', 'eval { $r->set_opmask("x") }; $@ =~ /^Can\'t override Opmask/ ? 1 : $@', '1' ],
    [ 'taint without taint checks does nothing', 'my $x = "a"; Ostrel::taint(undef, $x); Ostrel::untaint(undef, $x); $x', 'a' ],
    [ 'CLOSE returns an empty list', 'my @b = $r->CLOSE(1); scalar(@b)', '0' ],
    [ 'BINMODE is true, as binmode', 'my @a = $r->BINMODE; "@a"', '1' ],
    [ 'TIEHANDLE blesses into Ostrel', 'my $o = Ostrel::TIEHANDLE("My::Class", $r); ref($o) . "," . ($$o == $$r ? 1 : 0)', 'Ostrel,1' ],
    [ 'TIEHANDLE without a request', 'my $o = Ostrel->TIEHANDLE; ${ $o } == ${ Ostrel->request } ? 1 : 0', '1' ],
    [ 'FILENO is standard output', '$r->FILENO', '1' ],
    [ 'as_string', 'my $s = $r->as_string; $s =~ s/\n/|/g; '
      . '($s =~ m{^GET /stack/cases HTTP/1\.0\|} ? "line," : "") . ($s =~ /\|X-Stack: yes\|/ ? "header," : "")'
      . ' . ($s =~ /\|\|HTTP\/1\.0 200 OK\|/ ? "status" : $s)', 'line,header,status' ],
    [ 'chdir_file', '$r->chdir_file("$ROOT/htdocs/sub/page.html"); Cwd::getcwd() eq "$ROOT/htdocs/sub" ? 1 : Cwd::getcwd()', '1' ],
    [ 'gensym', 'my $g = Ostrel::gensym(); ref($g) . "," . (*$g{PACKAGE})', 'GLOB,Ostrel::Symbol' ],
    [ 'gensym in a package', 'my $g = Ostrel::gensym("My::Pkg"); *$g{PACKAGE}', 'My::Pkg' ],
    [ 'seqno counts requests', 'Ostrel::seqno(undef, 0) > 0 ? 1 : 0', '1' ],
    [ 'add_version_component', 'Ostrel::add_version_component("StackTest/1.0"); 1', '1' ],
);

# [ Perl code that must croak, the usage message ]
my @usage = (
    [ 'Ostrel->add_version_component("x")', 'Usage: Ostrel::add_version_component(name)' ],
    [ 'Ostrel->perl_hook("Authen")',        'Usage: Ostrel::perl_hook(name)' ],
    [ 'Ostrel::get_handlers($r)',           'Usage: Ostrel::get_handlers(r, hook)' ],
    [ 'Ostrel::set_handlers($r, "PerlHandler")', 'Usage: Ostrel::set_handlers(r, hook, sv)' ],
    [ 'Ostrel::push_handlers($r, "PerlHandler")', 'Usage: Ostrel::push_handlers(self, hook, cv)' ],
    [ 'Ostrel::can_stack_handlers()',       'Usage: Ostrel::can_stack_handlers(self)' ],
    [ 'Ostrel::register_cleanup($r)',       'Usage: register_cleanup(r, sv)' ],
    [ 'Ostrel::post_connection($r, 1, 2)',  'Usage: post_connection(r, sv)' ],
    [ 'Ostrel::clear_rgy_endav()',          'Usage: Ostrel::clear_rgy_endav(r, sv=OSTREL_REGISTRY_CURSTASH)' ],
    [ 'Ostrel::define(1)',                  'Usage: Ostrel::define(sv, name)' ],
    [ 'Ostrel::module(1)',                  'Usage: Ostrel::module(sv, name)' ],
    [ 'Ostrel::set_opmask($r)',             'Usage: Ostrel::set_opmask(r, sv)' ],
    [ 'Ostrel::TIEHANDLE()',                'Usage: Ostrel::TIEHANDLE(classname, r=NULL)' ],
    [ 'Ostrel::OPEN($r)',                   'Usage: Ostrel::OPEN(self, arg1, arg2=Nullsv)' ],
    [ 'Ostrel::FILENO()',                   'Usage: Ostrel::FILENO(r)' ],
    [ 'Ostrel::as_string()',                'Usage: Ostrel::as_string(r)' ],
    [ 'Ostrel::chdir_file()',               'Usage: Ostrel::chdir_file(r, file=r->filename)' ],
    [ 'Ostrel::gensym(1, 2)',               'Usage: Ostrel::gensym(pack="Ostrel::Symbol")' ],
    [ 'Ostrel::sent_header()',              'Usage: Ostrel::sent_header(r, val=0)' ],
    [ 'Ostrel::current_callback()',         'Usage: Ostrel::current_callback(r)' ],
);

for my $c (@cases) {
    $code .= "push \@CASES, [ q\x00$c->[0]\x00, sub { my \$r = shift; $c->[1] } ];\n";
}
for my $u (@usage) {
    $code .= "push \@USAGE, [ q\x00$u->[0]\x00, sub { my \$r = shift; $u->[0] } ];\n";
}
$code .= "1;\n";

my $srv = OstrelTest->new(
    args => [ '-D', 'STACKTEST' ],
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/stack.pl
PerlPostReadRequestHandler My::Stack::post_read
<Location /stack>
  SetHandler perl-script
  PerlHandler My::Stack::configured
  PerlFixupHandler My::Stack::fixup
</Location>
<Location /stack/cases>
  PerlHandler My::Stack::cases
</Location>
<Location /cleanup>
  SetHandler perl-script
  PerlHandler My::Stack::cleanup
  PerlCleanupHandler My::Stack::cleanup_handler
</Location>
<Location /open>
  SetHandler perl-script
  PerlHandler My::Stack::reopen
</Location>
CONF
    files => {
        'conf/stack.pl' => $code,
        'htdocs/sub/page.html' => "page\n",
    },
);

sub body_of {
    my ($raw) = @_;
    my ($head, $body) = split /\r\n\r\n/, $raw // '', 2;
    return $body // '';
}

subtest 'set_handlers for one request' => sub {
    my $off = body_of($srv->raw("GET /stack/x?off HTTP/1.0\r\n\r\n"));
    is($off, "pushed only, configured=0\n", 'an emptied list runs none of its handlers');
    like(body_of($srv->raw("GET /stack/x HTTP/1.0\r\n\r\n")), qr/^configured\n/,
         'the next request runs them again');
    is(body_of($srv->raw("GET /stack/x?replace HTTP/1.0\r\n\r\n")), "replacement\n",
       'a replaced list runs the new handlers');
    like(body_of($srv->raw("GET /stack/x HTTP/1.0\r\n\r\n")), qr/^configured\n/,
         'and the next request the configured ones');
    is(body_of($srv->raw("GET /stack/x?done HTTP/1.0\r\n\r\n")), "by name\n",
       'DONE empties, a list by name replaces');
    like(body_of($srv->raw("GET /stack/x?trans HTTP/1.0\r\n\r\n")), qr/^trans=mine$/m,
         'a translation handler set where none was configured runs');
    my $plain = body_of($srv->raw("GET /stack/x HTTP/1.0\r\n\r\n"));
    like($plain, qr/^trans=undef$/m, 'only for that request');
    like($plain, qr/^fixup=ran$/m, 'the fix-up still runs');
};

subtest 'set_handlers under concurrent requests' => sub {
    # Requests that change their lists run beside requests that do not;
    # each must see only its own change.
    my %want = (
        off     => qr/^pushed only, configured=0\n\z/,
        replace => qr/^replacement\n\z/,
        trans   => qr/^configured\ntrans=mine\n/,
        plain   => qr/^configured\ntrans=undef\nfixup=ran\n\z/,
    );
    my @kinds = sort keys %want;
    my @kids;
    for my $c (0 .. 7) {
        pipe(my $rd, my $wr) or die "pipe: $!";
        my $pid = fork() // die "fork: $!";
        if ($pid == 0) {
            close $rd;
            my $bad = 0;
            for my $i (0 .. 11) {
                my $kind = $kinds[($c + $i) % @kinds];
                my $q = $kind eq 'plain' ? '' : "?$kind";
                my $body = body_of($srv->raw("GET /stack/x$q HTTP/1.0\r\n\r\n"));
                $bad++ unless $body =~ $want{$kind};
            }
            print {$wr} "$bad\n";
            close $wr;
            POSIX::_exit(0);
        }
        close $wr;
        push @kids, [ $pid, $rd ];
    }
    my $bad = 0;
    for my $k (@kids) {
        my $line = readline $k->[1];
        $bad += defined $line ? $line : 12;
        waitpid $k->[0], 0;
    }
    is($bad, 0, '96 mixed requests, each answered by its own handlers');
};

subtest 'push_handlers in the content phase' => sub {
    is(body_of($srv->raw("GET /stack/x?push HTTP/1.0\r\n\r\n")),
       "configured\ntrans=undef\nfixup=ran\nlisted=My::Stack::configured,CODE\nsecond\n",
       'the pushed handler runs after the configured one and is listed after it');
};

subtest 'methods and usage messages' => sub {
    my $body = body_of($srv->raw("GET /stack/cases HTTP/1.0\r\nX-Stack: yes\r\n\r\n"));
    my %got = map { /^(.*?)=(.*)$/ ? ($1 => $2) : () } split /\n/, $body;
    for my $c (@cases) {
        is($got{ $c->[0] }, $c->[2], $c->[0]);
    }
    for my $u (@usage) {
        is($got{ $u->[0] }, $u->[1], $u->[0]);
    }
};

subtest 'runtime cleanups' => sub {
    is(body_of($srv->raw("GET /cleanup HTTP/1.0\r\n\r\n")), "registered\n", 'registered');
    my $file = $srv->root . '/logs/cleanups';
    my $deadline = time + 5;
    select undef, undef, undef, 0.05 until (-s $file && OstrelTest::slurp($file) =~ /late/)
        || time > $deadline;
    is(OstrelTest::slurp($file), "cleanup handler\none\nthree\nlate\n",
       'after the cleanup handlers, every cleanup ran but the one that died');
    ok($srv->wait_for_log(qr/cleanup two failed/), 'the failing one is logged');
    is(body_of($srv->raw("GET /cleanup HTTP/1.0\r\n\r\n")), "registered\n",
       'the server goes on');
};

subtest 'OPEN re-opens STDOUT, untied' => sub {
    my $body = body_of($srv->raw("GET /open HTTP/1.0\r\n\r\n"));
    is($body, "open=1 tied=0\n", 'the handler saw the handle opened and untied');
    is(OstrelTest::slurp($srv->root . '/logs/opened'), "into the file\n", 'print went to the file');
    like(body_of($srv->raw("GET /stack/x HTTP/1.0\r\n\r\n")), qr/^configured\n/,
         'the next request prints to its client again');
};

is($srv->stop, 0, 'stops');
done_testing;
