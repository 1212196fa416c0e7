# <Perl> sections: Perl code in the configuration file whose package
# variables become directives (scalars, arrays, section hashes, PerlConfig
# text), SaveConfig and StrictPerlSections, virtual hosts made in Perl,
# the self-boot of PerlModule, POD in the configuration, errors with the
# file and line of the Perl code, and a restart running edited code.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(sleep);
use OstrelTest;

my $show = <<'PERL';
package My::Show;
use strict;
use warnings;
sub handler {
    my $r = shift;
    my $t = $r->dir_config;
    my %seen;
    my @keys = grep { !$seen{$_}++ } sort keys %$t;
    $r->send_http_header('text/plain');
    $r->print(map { "$_=" . join(',', $t->get($_)) . "\n" } @keys);
    return 0;
}
1;
PERL
my $plain = "package My::Plain;\nsub handler { my \$r = shift; \$r->send_http_header('text/plain'); \$r->print('plain ', __PACKAGE__, \"\\n\"); 0 }\n1;\n";
(my $plain2 = $plain) =~ s/My::Plain/My::Plain2/g;

my $conf = OstrelTest::base_conf() . <<'CONF';
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
NameVirtualHost 127.0.0.1:{{PORT}}
<VirtualHost 127.0.0.1:{{PORT}}>
  ServerName main.test
</VirtualHost>
<Perl>
# scalars: a false value gives no line
$PerlSetVar = 'Scalar yes';
$ServerAdmin = '';
$DefaultType = 0;
$User = scalar getpwuid($>);
# arrays: values per line by the directive's kind, an inner array one line
@PerlModule = ('My::Show', 'My::Plain');
@PerlSetVar = (Foo => 1, Bar => 2);
@PerlAddVar = (['List', 'x', 'y']);
@NoSuchDirective = (1);
push @PerlSetVar, ConfName => $0;
push @PerlSetVar, TopServer => ${$Ostrel::__SERVER};
$Location{'/show'} = { SetHandler => 'perl-script', PerlHandler => 'My::Show' };
$Location{'~ ^/re/[0-9]+$'} = { SetHandler => 'perl-script', PerlHandler => 'My::Plain' };
$Location{'/two'} = [
    { SetHandler => 'perl-script', PerlHandler => 'My::Show', PerlSetVar => ['First', 1] },
    { PerlSetVar => ['Second', 2] },
];
$LocationMatch{'^/m[a-z]+tch$'} = { SetHandler => 'perl-script', PerlHandler => 'My::Plain' };
$Directory{'htdocs/d'} = {
    Files => { '*.pl' => { SetHandler => 'perl-script', PerlHandler => 'My::Plain' } },
};
# keys in insertion order: the last of these overlapping locations wins
for my $loc (qw(/o /or /ord /orde /order /ordered)) {
    $Location{$loc} = { SetHandler => 'perl-script', PerlHandler => 'My::Show',
                        PerlSetVar => ['Ord', $loc] };
}
# keys of several words: the first word is the path, so these are three
# sections of /io, merged in the order they were written
for my $n (1 .. 3) {
    $Location{"/io $n"} = { SetHandler => 'perl-script', PerlHandler => 'My::Show',
                            PerlAddVar => ['Io', $n], PerlSetVar => ['IoLast', $n] };
}
$Location{'"/quoted io" x'} = { SetHandler => 'perl-script', PerlHandler => 'My::Plain' };
# the Match forms of Directory and Files compare without regard to case,
# a tilde pattern of theirs with it
$DirectoryMatch{'/htdocs/ci[a-c]/?$'} = { SetHandler => 'perl-script', PerlHandler => 'My::Plain' };
$FilesMatch{'\.PLX$'} = { SetHandler => 'perl-script', PerlHandler => 'My::Plain' };
$DirectoryMatch{'~ /htdocs/CS/?$'} = { SetHandler => 'perl-script', PerlHandler => 'My::Plain' };
$Location{'/lim'} = { SetHandler => 'perl-script', PerlHandler => 'My::Plain',
                      Limit => { METHODS => 'POST', Deny => 'from all' } };
$Location{'/nolimit'} = { SetHandler => 'perl-script', PerlHandler => 'My::Plain',
                          Limit => { Deny => 'from all' } };
$Location{'/badline'} = { SetHandler => 'perl-script', PerlHandler => 'My::Show',
                          NoSuchThing => 'here', PerlSetVar => 'After ok' };
$VirtualHost{'127.0.0.1:{{PORT}}'} = {
    ServerName => 'perl.test',
    Location => { '/' => { SetHandler => 'perl-script', PerlHandler => 'My::Show',
                           PerlSetVar => ['Host', 'perl.test'] } },
};
</PERL>
<Location /vh-section>
  SetHandler perl-script
  PerlHandler My::Show
</Location>
<VirtualHost 127.0.0.1:{{PORT}}>
  ServerName inner.test
  <Perl>
    push @PerlSetVar, InnerServer => ${$Ostrel::__SERVER};
    $Location{'/'} = { SetHandler => 'perl-script', PerlHandler => 'My::Show' };
  </Perl>
</VirtualHost>
<Perl>
# a virtual host that cannot be made: the rest of the hash is skipped
$VirtualHost{'300.1.1.1:x'} = { ServerName => 'bad.test' };
$VirtualHost{'127.0.0.1:{{PORT}}'} = {
    ServerName => 'skipped.test',
    Location => { '/' => { SetHandler => 'perl-script', PerlHandler => 'My::Show' } },
};
</Perl>
<Perl>
$Ostrel::Server::SaveConfig = 1;
$PerlAddVar = 'Saved x';
</Perl>
<Perl>
</Perl>
<Perl>
$Ostrel::Server::SaveConfig = 0;
</Perl>
<Perl>
</Perl>
<Perl>
$PerlConfig = "PerlSetVar Zero 10";
@PerlConfig = ("PerlSetVar Cfg1 a\nPerlSetVar Cfg2 b\n", "PerlSetVar Cfg3 c");
</Perl>

=pod

NotADirective in POD text

=over to ostrel

PerlSetVar InPod yes

=back

NotADirective again

=cut

<Perl>
$PerlModule = 'My::Plain2';
$Location{'/tail'} = { SetHandler => 'perl-script', PerlHandler => 'My::Plain2' };
CONF

my $srv = OstrelTest->new(
    conf  => $conf,
    files => {
        'lib/perl/My/Show.pm'   => $show,
        'lib/perl/My/Plain.pm'  => $plain,
        'lib/perl/My/Plain2.pm' => $plain2,
        'htdocs/d/x.pl'         => "print 'not run';\n",
        'htdocs/d/x.txt'        => "static text\n",
        'htdocs/CIB/f.txt'      => "static\n",
        'htdocs/t/f.plx'        => "static\n",
        'htdocs/cs/f.txt'       => "static\n",
        'htdocs/CS/f.txt'       => "static\n",
    },
);

sub vars_of {
    my ($body) = @_;
    my %v;
    for (split /\n/, $body // '') { my ($k, $v) = split /=/, $_, 2; $v{$k} = $v }
    return \%v;
}

sub via_host {
    my ($host, $path) = @_;
    my ($raw) = $srv->raw("GET $path HTTP/1.1\r\nHost: $host\r\nConnection: close\r\n\r\n");
    my ($status) = $raw =~ m{^HTTP/1\.[01] (\d{3})};
    my (undef, $body) = split /\r\n\r\n/, $raw, 2;
    return ($status // 0, $body // '');
}

my $log = sub { $srv->error_log . $srv->stderr_output };

subtest 'scalars and arrays become directives' => sub {
    my $res = $srv->get('/show');
    is($res->{status}, 200, '%Location made /show') or diag($log->());
    my $v = vars_of($res->{content});
    is($v->{Scalar}, 'yes', 'a scalar gives one line');
    is($v->{Foo}, '1', 'a TAKE2 array: two values per line (Foo)');
    is($v->{Bar}, '2', 'a TAKE2 array: two values per line (Bar)');
    is($v->{List}, 'x,y', 'an inner array reference gives one line of its elements');
    is($v->{ConfName}, $srv->conf_file, '$0 is the configuration file');
    is($v->{Zero}, '10', 'PerlConfig text ending in 0 keeps it');
    is(join(',', map { $v->{"Cfg$_"} // '' } 1 .. 3), 'a,b,c', 'PerlConfig array elements');
    is($v->{Saved}, 'x,x,x', 'SaveConfig applies the variables again in later sections');
    is($v->{InPod}, 'yes', 'lines after =over to ostrel are configuration');
    unlike($log->(), qr/ServerAdmin|DefaultType|NotADirective/,
           'scalars 0 and "" give no line; POD text is skipped');
    like($log->(), qr/command_rec for directive `NoSuchDirective' not found!/,
         'an array named like no directive is reported');
    is($srv->get('/tail')->{content}, "plain My::Plain2\n",
       'a section without a closing line runs to the end of the file');
};

subtest 'section hashes' => sub {
    is($srv->get('/re/12')->{content}, "plain My::Plain\n", 'a tilde Location key is a pattern');
    is($srv->get('/re/x')->{status}, 404, 'the pattern does not match other paths');
    is($srv->get('/match')->{content}, "plain My::Plain\n", '%LocationMatch');
    my $v = vars_of($srv->get('/two')->{content});
    is("$v->{First}/$v->{Second}", '1/2', 'an array of two hashes configures the location twice');
    is($srv->get('/d/x.pl')->{content}, "plain My::Plain\n", 'Files nested in a Directory body');
    is($srv->get('/d/x.txt')->{content}, "static text\n", 'other files of the directory are static');
    is(vars_of($srv->get('/ordered')->{content})->{Ord}, '/ordered',
       'Tie::IxHash keeps the order the sections were written in');
    my $io = vars_of($srv->get('/io')->{content});
    is(join(',', sort split /,/, $io->{Io} // ''), '1,2,3',
       'keys of several words: sections of their first word, all merged');
    is((split /,/, $io->{IoLast} // '')[0], '3', 'in the order they were written: the last one wins');
    is($srv->get('/quoted%20io')->{content}, "plain My::Plain\n", 'a quoted first word');
    is($srv->get('/CIB/f.txt')->{content}, "plain My::Plain\n", '%DirectoryMatch ignores case');
    is($srv->get('/t/f.plx')->{content}, "plain My::Plain\n", '%FilesMatch ignores case');
    is($srv->get('/CS/f.txt')->{content}, "plain My::Plain\n", 'a tilde pattern matches its case');
    is($srv->get('/cs/f.txt')->{content}, "static\n", 'and only its case');
    is($srv->get('/lim')->{status}, 200, 'Limit METHODS POST leaves GET alone');
    is($srv->request('POST', '/lim', { content => 'x' })->{status}, 403, 'and denies POST');
    is($srv->request('POST', '/nolimit', { content => 'x' })->{status}, 200,
       'a Limit body without METHODS is ignored');
    like($log->(), qr/<Perl>: .*NoSuchThing/, 'a bad line in a section body is logged');
    is(vars_of($srv->get('/badline')->{content})->{After}, 'ok', 'and the rest of the body applies');
};

subtest 'virtual hosts' => sub {
    my ($status, $body) = via_host('perl.test', '/anything');
    is($status, 200, '%VirtualHost answers by Host header');
    is(vars_of($body)->{Host}, 'perl.test', 'with its own Location');
    ($status, $body) = via_host('main.test', '/anything');
    is($status, 404, 'the other host does not have it');
    ($status) = via_host('skipped.test', '/anything');
    is($status, 404, 'a bad address in %VirtualHost skips the rest of the hash');
    like($log->(), qr/<Perl>: Invalid port in "300\.1\.1\.1:x"/, 'and is logged');
    ($status, $body) = via_host('inner.test', '/');
    my $v = vars_of($body);
    ok($v->{InnerServer} && $v->{TopServer} && $v->{InnerServer} ne $v->{TopServer},
       'code in a virtual host sees that host as $Ostrel::__SERVER');
};

subtest 'PerlModule from a section' => sub {
    is($srv->get('/show')->{status}, 200, 'modules of @PerlModule load');
    is($srv->stop, 0, 'stops');
};

# -t: the configuration checked, Perl errors with the file and line.
sub check_conf {
    my ($body, %opt) = @_;
    my $t = OstrelTest->new(conf => OstrelTest::base_conf()
        . "LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so\n" . $body, start => 0);
    my ($rc, $out) = $t->run_command($t->command('-t'));
    return ($rc, $out, $t->conf_file);
}

subtest 'errors' => sub {
    my $lines = () = OstrelTest::base_conf() =~ /\n/g;
    my $first = $lines + 2;    # the line after LoadModule
    my @cases = (
        [ "<Perl>\nmy \$x = ;\n</Perl>\n", $first + 1, qr/syntax error/, 'a syntax error' ],
        [ "<Perl>\n1;\ndie 'boom' if 1;\n</Perl>\n", $first + 2, qr/: boom$/m, 'a die' ],
        [ "<Perl>\n\$Ostrel::Server::StrictPerlSections = 1;\n\$PerlSetVar = 'one';\n</Perl>\n",
          $first, qr/<Perl>: PerlSetVar takes two arguments/, 'a bad line under Strict' ],
        [ "<Perl>\n\$Location{'/bad'} = 'text';\n</Perl>\n", $first,
          qr/value of `\/bad' is not a HASH or ARRAY reference!/, 'a container of the wrong kind' ],
        [ "<Perl>\n\$Location{'/bad'} = ['text'];\n</Perl>\n", $first,
          qr/not a HASH reference!/, 'an array of other than hashes' ],
        [ "<Perl>\nmy \$h = {}; \$h->{Files} = { x => \$h };\n\$Directory{'/'} = \$h;\n</Perl>\n",
          $first, qr/sections nested deeper than 16/, 'a body that holds itself' ],
        [ "</Perl>\n", $first, qr/<\/Perl> outside of any <Perl> section/, 'a stray </Perl>' ],
        [ "=pod something\n", $first, qr/Unknown =back format/, 'a =pod line with other words' ],
    );
    for my $case (@cases) {
        my ($body, $line, $re, $name) = @$case;
        my ($rc, $out, $file) = check_conf($body);
        is($rc, 1, "$name: -t exits 1");
        like($out, qr/^\Q$file\E:$line: /m, "$name: FILE:LINE of the Perl code") or diag($out);
        like($out, $re, "$name: the reason");
    }
    # Without Strict a real start only logs a bad line (the virtual-host case
    # above); a check still fails on it, at the section's line.
    my ($rc, $out, $file) = check_conf("<Perl>\n\$PerlSetEnv = 'one';\n"
        . "\$VirtualHost{'300.1.1.1:x'} = { ServerName => 'x' };\n"
        . "\$PerlSetVar = 'Long ' . ('y' x 9000);\n</Perl>\n");
    is($rc, 1, 'without Strict -t still fails on a bad line') or diag($out);
    # which bad line is met first follows the package's hash order
    like($out, qr/^\Q$file\E:$first: <Perl>: /m, 'with FILE:LINE of the section');
    like($out, qr/<Perl>: PerlSetEnv takes two arguments/, 'logged as <Perl>: message');
    like($out, qr/<Perl>: .*300\.1\.1\.1/, 'a virtual host with a bad address is logged');
    like($out, qr/<Perl>: the line of `PerlSetVar' .* longer than \d+ bytes/,
         'an over-long line names its directive');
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

subtest 'self-boot' => sub {
    local $ENV{PERL_SECTIONS_SELF_BOOT} = 1;
    my $boot = <<'PERL';
package My::Boot;
package OstrelReadConfig;
$Location{'/boot'} = { SetHandler => 'perl-script', PerlHandler => 'My::Show' };
push @PerlSetVar, Booted => 'yes';
1;
PERL
    # Linked into ostrel-perl the interpreter outlives the first read: the
    # module is loaded again for the second (its %INC entry was dropped).
    for my $class (qw(OstrelTest OstrelTest::Linked)) {
        my $load = $class eq 'OstrelTest' ? "LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so\n" : '';
        my $s = $class->new(
            conf  => OstrelTest::base_conf() . $load . "PerlModule My::Show My::Boot\n",
            files => { 'lib/perl/My/Show.pm' => $show, 'lib/perl/My/Boot.pm' => $boot },
        );
        my $res = $s->get('/boot');
        is($res->{status}, 200, "$class: a module's OstrelReadConfig variables become directives")
            or diag($s->stderr_output);
        is(vars_of($res->{content})->{Booted}, 'yes', "$class: its arrays too");
        is($s->stop, 0, "$class: stops");
    }
};

subtest 'a restart runs the edited section' => sub {
    my $tmpl = OstrelTest::base_conf() . <<'CONF';
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule My::Show
<Perl>
$Location{'/gen'} = { SetHandler => 'perl-script', PerlHandler => 'My::Show',
                      PerlSetVar => ['Gen', 'GENERATION'] };
</Perl>
CONF
    (my $v1 = $tmpl) =~ s/GENERATION/one/;
    my $s = OstrelTest->new(conf => $v1, files => { 'lib/perl/My/Show.pm' => $show });
    is(vars_of($s->get('/gen')->{content})->{Gen}, 'one', 'first code');
    (my $v2 = $tmpl) =~ s/GENERATION/two/;
    $s->write_conf($v2);
    $s->signal('HUP');
    my $gen = '';
    for (1 .. 200) {
        $gen = vars_of($s->get('/gen')->{content})->{Gen} // '';
        last if $gen eq 'two';
        sleep 0.05;
    }
    is($gen, 'two', 'the edited code after SIGHUP');
    (my $bad = $tmpl) =~ s/'GENERATION'/'three' +/;
    $s->write_conf($bad);
    $s->signal('HUP');
    ok($s->wait_for_log(qr/syntax error/, 10), 'a restart with a Perl error in a section logs it') or diag($s->error_log . $s->stderr_output);
    is(vars_of($s->get('/gen')->{content})->{Gen}, 'two', 'and the running configuration goes on');
    is($s->stop, 0, 'stops');
};

done_testing;
