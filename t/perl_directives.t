# Directives declared in Perl (Ostrel::Directives): the directive kinds,
# DECLINE_CMD, prototypes (empty, and a container reading its lines
# through a tied handle), the configuration objects (DIR_CREATE,
# SERVER_CREATE, DIR_MERGE or none), Ostrel::ModuleConfig::get and the
# Ostrel::CmdParms methods, <IfModule>, errors at declaration and in the
# subs, and restarts that declare the directives again.
use strict;
use warnings;
use Test::More;
use HTTP::Tiny;
use POSIX ();
use Time::HiRes qw(sleep);
use OstrelTest;

my $greeting = <<'PERL';
package My::Greeting;
use strict;
use warnings;
use Ostrel::Directives;
Ostrel::Directives->declare(__PACKAGE__,
    { name => 'Greeting', args_how => 'TAKE1', req_override => 'OR_ALL',
      errmsg => 'Greeting TEXT', cmd_data => 'free text for $parms->info' },
    { name => 'GreetFlag', args_how => 'FLAG' },
    { name => 'GreetPair', args_how => 'TAKE2' },
    { name => 'GreetWords', args_how => 'ITERATE' },
    { name => 'GreetNothing', func => 'nothing', args_how => 'NO_ARGS' },
    { name => 'GreetEmpty', func => 'empty', args_how => 'TAKE1' },
    { name => 'GreetServer', args_how => 'TAKE1', req_override => 'RSRC_CONF' },
    { name => 'GreetDie', args_how => 'RAW_ARGS' },
    { name => 'GreetProbe', args_how => 'RAW_ARGS' },
    { name => 'GreetTail', args_how => 'NO_ARGS' },
    { name => 'Shared', args_how => 'TAKE1' },
    { name => '<GreetingList', func => 'GreetingList', args_how => 'RAW_ARGS' },
);
our $creates = 0;
sub DIR_CREATE { my ($class, $parms) = @_; $creates++;
                 return bless { created => $creates, path => $parms->path // 'server' }, $class }
sub SERVER_CREATE { my ($class) = @_; return bless { server => 1 }, $class }
sub SERVER_MERGE { my ($base, $add) = @_; return bless { %$base, %$add, merged => 'yes' }, ref $base }
sub Greeting { my ($cfg, $parms, $text) = @_; $cfg->{text} = $text; $cfg->{info} = $parms->info;
               $cfg->{override} = $parms->override; $cfg->{hits}++; return 'ignored' }
sub GreetFlag { my ($cfg, $parms, $flag) = @_; $cfg->{flag} = $flag; $cfg->{hits}++; return }
sub GreetPair { my ($cfg, $parms, @w) = @_; $cfg->{pair} = join '+', @w; $cfg->{hits}++; return }
sub GreetWords { my ($cfg, $parms, $w) = @_; push @{ $cfg->{words} }, $w; return }
sub nothing { my ($cfg, $parms, @rest) = @_; $cfg->{nothing} = scalar @rest; return }
our $empty_args;
sub empty() { $empty_args = scalar @_; return }
our $kept;
sub GreetProbe {
    my ($cfg, $parms, $arg) = @_;
    my @probe;
    push @probe, ref $parms->cmd, ref $parms->server, $parms->limited;
    for my $code (sub { Ostrel::CmdParms::info() }, sub { Ostrel::CmdParms::info('x') },
                  sub { Ostrel::CmdParms::READ() }, sub { Ostrel::ModuleConfig::get(bless {}, 'Foo') }) {
        eval { $code->() };
        (my $e = $@) =~ s/ at .*//s;
        push @probe, $e;
    }
    $cfg->{probe} = \@probe;
    $kept = $parms;
    return;
}
sub GreetTail {
    my ($cfg, $parms) = @_;
    my @got;
    while ($parms->getline(my $buf)) { push @got, $buf }
    push @got, 'end=' . $parms->getline(my $none);
    $cfg->{tail} = \@got;
    eval { $kept->info };
    ($cfg->{kept} = $@) =~ s/ at .*//s;
    return;
}
sub GreetServer { my ($cfg, $parms, $v) = @_;
                  Ostrel::ModuleConfig::get($parms->server)->{greet} = $v; return }
sub GreetDie { die "greeting refused\n" if $_[2] eq 'now'; return }
sub Shared { my ($cfg, $parms, $v) = @_; $cfg->{shared} = "greeting:$v"; return }
sub GreetingList($$$*) {
    my ($cfg, $parms, $arg, $fh) = @_;
    my $c = getc($fh);
    read($fh, my $buf, 100);
    push @{ $cfg->{list} }, "getc=$c", "read=$buf";
    while (defined(my $line = <$fh>)) {
        last if $line =~ m{^</GreetingList>}i;
        push @{ $cfg->{list} }, $line;
    }
    return;
}
sub show {
    my ($r, $cfg) = @_;
    $r->send_http_header('text/plain');
    for my $k (sort keys %{ $cfg || {} }) {
        my $v = $cfg->{$k};
        $r->print("$k=", (ref $v ? join('|', @$v) : $v), "\n");
    }
    $r->print("empty_args=$empty_args\n") if defined $empty_args;
    return 0;
}
sub handler { my $r = shift; return show($r, Ostrel::ModuleConfig::get($r)) }
sub server { my $r = shift; return show($r, Ostrel::ModuleConfig->get($r->server)) }
sub other {
    my $r = shift;
    $r->send_http_header('text/plain');
    $r->print(defined(Ostrel::ModuleConfig::get($r, 'No::Such::Package')) ? "defined\n" : "undef\n");
    my $o = Ostrel::ModuleConfig::get($r, 'My::Other');
    $r->print('other=', ($o ? join(',', map { "$_:$o->{$_}" } sort keys %$o) : 'none'), "\n");
    $r->print('greeting_shared=', (Ostrel::ModuleConfig::get($r)->{shared} // 'none'), "\n");
    return 0;
}
1;
PERL

my $other = <<'PERL';
package My::Other;
use strict;
use warnings;
use Ostrel::Directives;
use Ostrel::Constants qw(DECLINE_CMD);
Ostrel::Directives->declare(__PACKAGE__, { name => 'Shared' }, { name => 'Merged', args_how => 'ITERATE' });
sub Shared { my ($cfg, $parms, $v) = @_; return DECLINE_CMD if $v eq 'pass'; $cfg->{shared} = "other:$v"; return 1 }
sub Merged { my ($cfg, $parms, $v) = @_; push @{ $cfg->{m} }, $v; return }
sub DIR_MERGE { my ($base, $add) = @_; return bless { %$base, %$add, m => join('/', @{ $base->{m} || [] }, @{ $add->{m} || [] }) }, ref $base }
1;
PERL

my $late = <<'PERL';
package My::Late;
use strict;
use warnings;
use Ostrel::Directives;
Ostrel::Directives->declare(__PACKAGE__, { name => 'LateGreeting' });
sub LateGreeting { my ($cfg, $parms, $v) = @_; $cfg->{late} = $v; return }
sub handler { my $r = shift; $r->send_http_header('text/plain');
              $r->print('late=', Ostrel::ModuleConfig::get($r)->{late}, "\n"); 0 }
1;
PERL

my $files = {
    'lib/perl/My/Late.pm'     => $late,
    'lib/perl/My/Greeting.pm' => $greeting,
    'lib/perl/My/Other.pm'    => $other,
    'htdocs/ht/.access'       => "Greeting from-the-file\nMerged h\n",
    'htdocs/ht/x.txt'         => "x\n",
};

my $body = <<'CONF';
PerlModule My::Greeting My::Other
<IfModule My::Greeting>
  Greeting top
  GreetServer main
  Merged a
</IfModule>
<IfModule !My::Greeting>
  NotADirective
</IfModule>
<Location /g>
  SetHandler perl-script
  PerlHandler My::Greeting
  Greeting "in g"
  GreetFlag On
  GreetPair one two
  GreetWords w1 w2 w3
  GreetNothing
  GreetEmpty x
  <Limit GET>
    GreetProbe now
  </Limit>
  <GreetingList x>
  abc
  first

  third
  </GreetingList>
</Location>
<Location /off>
  SetHandler perl-script
  PerlHandler My::Greeting
  GreetFlag Off
</Location>
<Location /inherit>
  SetHandler perl-script
  PerlHandler My::Greeting
</Location>
<Location /server>
  SetHandler perl-script
  PerlHandler My::Greeting::server
</Location>
<Location /other>
  SetHandler perl-script
  PerlHandler My::Greeting::other
  Shared pass
  Merged b c
</Location>

<Perl>
# the module loads before the sections that use its directive
@PerlModule = ('My::Late');
$Location{'/late'} = { SetHandler => 'perl-script', PerlHandler => 'My::Late',
                       LateGreeting => 'works' };
</Perl>
Listen 127.0.0.1:{{PORT2}}
<VirtualHost 127.0.0.1:{{PORT2}}>
  ServerName second.test
  GreetServer second
  <Location /server>
    SetHandler perl-script
    PerlHandler My::Greeting::server
  </Location>
</VirtualHost>
AccessFileName .access
<Directory {{ROOT}}/htdocs/ht>
  AllowOverride All
  SetHandler perl-script
  PerlHandler My::Greeting
</Directory>
<Location /mine>
  SetHandler perl-script
  PerlHandler My::Greeting::other
  Shared mine
</Location>
GreetTail
line one
  line two
CONF

my $conf = OstrelTest::base_conf() . "LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so\n" . $body;

sub vars_of {
    my %v;
    for (split /\n/, $_[0] // '') { my ($k, $v) = split /=/, $_, 2; $v{$k} = $v }
    return \%v;
}

my $srv = OstrelTest->new(conf => $conf, files => $files);
my $log = sub { $srv->error_log . $srv->stderr_output };

subtest 'directive kinds and the configuration object' => sub {
    my $res = $srv->get('/g');
    is($res->{status}, 200, 'a handler under the declared directives') or diag($log->());
    my $v = vars_of($res->{content});
    is($v->{text}, 'in g', 'TAKE1');
    is($v->{info}, 'free text for $parms->info', '$parms->info is cmd_data');
    is($v->{flag}, '1', 'FLAG On passes "1"');
    is($v->{pair}, 'one+two', 'TAKE2');
    is($v->{words}, 'w1|w2|w3', 'ITERATE calls the sub once per word');
    is($v->{nothing}, '0', 'NO_ARGS passes only the object and the parameters');
    is($v->{list}, 'getc=32|read=abc|first||third',
       'a container reads its lines through the tied handle (GETC, READ, READLINE)');
    is($v->{path}, '/g', 'DIR_CREATE got the parameters ($parms->path)');
    is($v->{override} & 0x1F, 0x1F, '$parms->override');
    is($v->{hits}, 3, 'DIR_CREATE made the object once; every directive of the section got it');
    is($v->{empty_args}, 0, 'a sub with an empty prototype gets no arguments');
    is($v->{probe}, join('|', 'Ostrel::Command', 'Ostrel::Server', 1 << 0,    # M_GET
                         'Usage: Ostrel::CmdParms::info(parms)',
                         'parms is not of type Ostrel::CmdParms',
                         'Usage: READ(parms, buff=Nullsv, len=MAX_STRING_LEN)',
                         'Argument is not an Ostrel or Ostrel::Server object'),
       'CmdParms cmd, server and limited; the methods check their arguments');
    my $t = vars_of($srv->get('/inherit')->{content});
    is($t->{tail}, 'line one|line two|end=0', 'getline reads the following lines, 0 at the end of the file');
    is($t->{kept}, 'Ostrel::CmdParms object used after its directive was processed',
       'a CmdParms object kept past its directive croaks');
    is(vars_of($srv->get('/off')->{content})->{flag}, '0', 'FLAG Off passes "0"');
};

subtest 'merging and ModuleConfig::get' => sub {
    my $v = vars_of($srv->get('/inherit')->{content});
    is($v->{text}, 'top', 'a section without the directives sees the server level object');
    $v = vars_of($srv->get('/g')->{content});
    is($v->{text}, 'in g', 'without DIR_MERGE the section\'s own object is used');
    like($srv->get('/other')->{content}, qr/^other=m:a\/b\/c\b/m, 'DIR_MERGE merges the objects');
    like($srv->get('/other')->{content}, qr/^undef$/m, 'get for a package that does not exist is undef');
    for (1 .. 3) {
        my $v = vars_of($srv->get('/ht/x.txt')->{content});
        is($v->{text}, 'from-the-file', "a per-directory file holds a Perl directive (request $_)");
    }
    # Merges (DIR_MERGE) and per-directory files in several threads at once.
    my @kids;
    for my $k (1 .. 4) {
        my $pid = fork() // die "fork: $!";
        if (!$pid) {
            my $bad = 0;
            for my $i (1 .. 25) {
                my $o = $srv->get('/other')->{content} // '';
                my $h = $srv->get('/ht/x.txt')->{content} // '';
                $bad++ unless $o =~ /^other=m:a\/b\/c\b/m && $h =~ /^text=from-the-file$/m;
            }
            POSIX::_exit($bad ? 1 : 0);
        }
        push @kids, $pid;
    }
    my $failed = 0;
    for (@kids) { waitpid $_, 0; $failed++ if $? }
    is($failed, 0, '100 requests from four clients at once, all merged right');
    my $vh = HTTP::Tiny->new(timeout => 10)->get('http://127.0.0.1:' . $srv->port2 . '/server');
    my $vv = vars_of($vh->{content});
    is("$vv->{greet}/$vv->{merged}", 'second/yes', 'SERVER_MERGE merges a virtual host over the main server');
    is(vars_of($srv->get('/server')->{content})->{greet}, 'main',
       'get with a server object returns what SERVER_CREATE made');
};

subtest 'a <Perl> section loading a module and using its directive' => sub {
    is($srv->get('/late')->{content}, "late=works\n", 'PerlModule goes first');
};

subtest 'DECLINE_CMD and prototypes' => sub {
    like($srv->get('/other')->{content}, qr/^greeting_shared=greeting:pass$/m,
         'a line the last loaded package declines goes to the next one');
    like($srv->get('/mine')->{content}, qr/^other=.*shared:other:mine/m,
         'a line it takes stays with it (any other return value is success)');
    like($srv->get('/mine')->{content}, qr/^greeting_shared=none$/m, 'and goes no further');
    unlike($log->(), qr/NotADirective/, '<IfModule My::Greeting> holds');
};

subtest 'restart declares the directives again' => sub {
    for (1 .. 2) {
        $srv->signal('HUP');
        sleep 0.3;
    }
    my $ok;
    for (1 .. 100) {
        my $res = $srv->get('/g');
        $ok = $res->{status} == 200 && vars_of($res->{content})->{text} eq 'in g';
        last if $ok;
        sleep 0.05;
    }
    ok($ok, 'after two restarts') or diag($log->());
    ok($srv->alive, 'still running');
    is($srv->stop, 0, 'stops');
};

package OstrelTest::Linked {
    our @ISA = ('OstrelTest');
    sub binary { File::Spec->catfile(OstrelTest::build_dir(), 'bin', 'ostrel-perl') }
    sub command {
        my ($self, @extra) = @_;
        return (binary(), '-f', $self->conf_file, '-d', $self->root, @extra);
    }
    sub start {
        my ($self) = @_;
        no warnings 'redefine';
        local *OstrelTest::binary = \&binary;
        return $self->SUPER::start;
    }
}

subtest 'linked module: the interpreter keeps the package across restarts' => sub {
    my $linked = OstrelTest::Linked->new(conf => OstrelTest::base_conf() . $body, files => $files);
    my $v = vars_of($linked->get('/g')->{content});
    is($v->{text}, 'in g', 'answers');
    my $before = $v->{created};
    $linked->signal('HUP');
    for (1 .. 100) {
        sleep 0.05;
        $v = vars_of($linked->get('/g')->{content});
        last if ($v->{created} // 0) > $before;
    }
    cmp_ok($v->{created} // 0, '>', $before, 'the configuration was read again (DIR_CREATE ran)');
    is($v->{text}, 'in g', 'the directives are known after the restart');
    like($linked->get('/other')->{content}, qr/^other=m:a\/b\/c\b/m, 'and merge as before');
    ok($linked->alive, 'still running') or diag($linked->stderr_output);
    is($linked->stop, 0, 'stops');
};

# A restart of the linked module knows the directives of the packages its
# new configuration loads, and no others: the configuration a cold start
# refuses is refused by a restart too.
subtest 'linked module: a restart knows exactly what its configuration declares' => sub {
    my $decl = sub {
        my ($pkg, $name) = @_;
        return "package $pkg;\nuse Ostrel::Directives;\nOstrel::Directives->declare(__PACKAGE__,"
            . " { name => '$name', args_how => 'TAKE1' });\nsub $name { \$_[0]{v} = \$_[2]; return }\n"
            . "sub handler { my \$r = shift; my \$c = Ostrel::ModuleConfig::get(\$r) || {};"
            . " \$r->send_http_header('text/plain'); \$r->print(\"v=\", \$c->{v} // '', \"\\n\"); 0 }\n1;\n";
    };
    my %files = (
        'lib/perl/My/DeclA.pm' => $decl->('My::DeclA', 'DeclAWord'),
        'lib/perl/My/DeclB.pm' => $decl->('My::DeclB', 'DeclBWord'),
        'lib/perl/My/Loader.pm' => "package My::Loader;\nuse My::DeclB;\n1;\n",
    );
    my $head = OstrelTest::base_conf() . "PerlModule My::DeclA\n";
    my $both = $head . "PerlModule My::Loader\n<Location /a>\nSetHandler perl-script\n"
        . "PerlHandler My::DeclA\nDeclAWord one\n</Location>\n<Location /b>\nSetHandler perl-script\n"
        . "PerlHandler My::DeclB\nDeclBWord two\n</Location>\n";
    my $linked = OstrelTest::Linked->new(conf => $both, files => \%files);
    is($linked->get('/b')->{content}, "v=two\n", 'a package loaded by another module declares');

    my $restarted = sub {
        my ($want) = @_;
        for (1 .. 100) {
            sleep 0.05;
            return 1 if $want->();
        }
        return 0;
    };
    # the same configuration again: the package loaded through My::Loader
    # is asked for by its loader, already loaded or not
    my $before = $linked->error_log;
    $linked->signal('HUP');
    ok($restarted->(sub { ($linked->error_log =~ tr/\n//) > ($before =~ tr/\n//) + 1 }),
       'restarted') or diag $linked->error_log;
    is($linked->get('/b')->{content}, "v=two\n", 'its directive is known after the restart');

    # without the loader, DeclBWord is no directive of the configuration
    $linked->write_conf($head . "<Location /b>\nDeclBWord two\n</Location>\n");
    $linked->signal('HUP');
    ok($restarted->(sub { ($linked->error_log . $linked->stderr_output) =~ /DeclBWord/ ? 1 : 0 }),
       'the restart refuses the directive of a package the configuration no longer loads')
        or diag $linked->error_log . $linked->stderr_output;
    like($linked->error_log . $linked->stderr_output, qr/Invalid command 'DeclBWord'/,
         'as a cold start does');
    $linked->stop;
};

sub check_conf {
    my ($text, %files) = @_;
    my $t = OstrelTest->new(conf => OstrelTest::base_conf()
        . "LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so\n" . $text,
        files => { %$files, %files }, start => 0);
    my ($rc, $out) = $t->run_command($t->command('-t'));
    return ($rc, $out, $t->conf_file);
}

subtest 'errors' => sub {
    my $lines = () = OstrelTest::base_conf() =~ /\n/g;
    my $n = $lines + 3;
    my ($rc, $out, $file) = check_conf("PerlModule My::Greeting\nGreetDie now\n");
    is($rc, 1, 'a sub that dies stops the configuration');
    like($out, qr/^\Q$file\E:$n: greeting refused$/m, 'with the file and line of the directive');

    ($rc, $out) = check_conf("PerlModule My::Greeting\nGreeting\n");
    like($out, qr/Greeting takes one argument, Greeting TEXT/, 'errmsg is the usage text');

    ($rc, $out) = check_conf("PerlModule My::Greeting\n<Location /x>\nGreetServer here\n</Location>\n");
    like($out, qr/GreetServer not allowed here/, 'req_override RSRC_CONF is enforced');

    my @bad = (
        [ "{ name => 'DocumentRoot' }", qr/directive `DocumentRoot' is already defined by module/,
          'a name a compiled module defines' ],
        [ "{ name => 'X1', args_how => 'TAKE7' }", qr/unknown args_how `TAKE7'/, 'an unknown args_how' ],
        [ "{ name => 'X2', req_override => 'OR_NOWHERE' }", qr/unknown req_override `OR_NOWHERE'/,
          'an unknown req_override' ],
        [ "'X3'", qr/must be given as a hash reference/, 'a declaration that is not a hash' ],
    );
    for my $case (@bad) {
        my ($decl, $re, $name) = @$case;
        ($rc, $out, $file) = check_conf("PerlModule My::Bad\n",
            'lib/perl/My/Bad.pm' => "package My::Bad;\nuse Ostrel::Directives;\n"
                . "Ostrel::Directives->declare(__PACKAGE__, $decl);\n1;\n");
        is($rc, 1, "$name: -t exits 1");
        like($out, $re, "$name: the reason");
        like($out, qr/^\Q$file\E:\d+: .*at .*My\/Bad\.pm line 3/m, "$name: at the declaration");
    }
    ($rc, $out) = check_conf("Greeting early\nPerlModule My::Greeting\n");
    like($out, qr/Invalid command 'Greeting'/, 'a directive before its PerlModule line is unknown');
};

# conf/ostrel.conf as `make run` serves it: its Perl-defined directive and
# its <Perl> section.
subtest 'the example configuration' => sub {
    my $repo = OstrelTest::repo_dir();
    my $text = OstrelTest::slurp("$repo/conf/ostrel.conf");
    $text =~ s/^Listen .*$/Listen 127.0.0.1:{{PORT}}/m;
    $text =~ s/^LoadModule perl_module \S+/LoadModule perl_module {{BUILD}}\/modules\/mod_tolvane.so/m;
    $text =~ s/^DocumentRoot \S+/DocumentRoot $repo\/htdocs/m;
    $text =~ s/^PerlRequire (\S+)/PerlRequire $repo\/$1/m;
    my $ex = OstrelTest->new(conf => $text);
    is($ex->get('/greeting')->{content}, "Hello from a directive defined in Perl\n",
       '/greeting: the text of its Greeting line');
    like($ex->get('/perl-section')->{content}, qr/^Hello from a <Perl> section \(Perl [\d.]+\)$/,
         '/perl-section: made by the <Perl> section');
    is($ex->stop, 0, 'stops');
};

done_testing;
