# The module's directives as requests see them: handler lists and their
# merging, variables, environment directives, PerlSendHeader and
# PerlSetupEnv, and POD or __END__ in the configuration file.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $lib = <<'PERL';
package My::Cfg;
use strict;
use warnings;
sub say { my ($r, @text) = @_; $r->send_http_header('text/plain') unless $r->notes('sent'); $r->notes(sent => 1); $r->print(@text); return 0 }
sub A { say(shift, "A") }
sub B { say(shift, "B") }
sub C { say(shift, "C") }
sub D { say(shift, "D") }
sub vars {
    my $r = shift;
    my $vars = $r->dir_config;
    return say($r, "foo=", join(',', $vars->get('Foo')), " top=", ($r->dir_config('Top') // 'none'),
               " inner=", ($r->dir_config('Inner') // 'none'), "\n");
}
sub sent { my $r = shift; return say($r, "sent_header=", $r->sent_header, "\n") }
sub env {
    my $r = shift;
    my @out;
    for my $k (qw(TOP_ENV SEC_ENV PASS_DEFAULT REQUEST_METHOD GATEWAY_INTERFACE)) {
        push @out, "$k=" . ($ENV{$k} // 'unset');
    }
    my $proc = `/usr/bin/printenv TOP_ENV`;
    chomp $proc;
    push @out, "process_TOP_ENV=$proc";
    push @out, "subprocess_SEC_ENV=" . ($r->subprocess_env('SEC_ENV') // 'unset');
    push @out, "at_startup_absent=$main::absent";
    return say($r, join("\n", @out), "\n");
}
1;
PERL

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule My::Cfg
PerlPassEnv PERL_TEST_SURELY_ABSENT PASS_DEFAULT:fallback
PerlRequire conf/startup.pl
PerlSetEnv TOP_ENV top-value
PerlSetVar Top yes
PerlHandler My::Cfg::A My::Cfg::B
PerlHandler My::Cfg::C

=pod

This text is not configuration: NotADirective here.

=cut

<Location /list>
  SetHandler perl-script
</Location>
<Location /over>
  SetHandler perl-script
  PerlHandler My::Cfg::D
</Location>
<Location /zero>
  SetHandler perl-script
  PerlHandler 0
</Location>
<Location /zeroafter>
  SetHandler perl-script
  PerlHandler My::Cfg::D
  PerlHandler 0
</Location>
<Location /vars>
  SetHandler perl-script
  PerlHandler My::Cfg::vars
  PerlSetVar Foo 1
  PerlSetVar Foo 2
  PerlAddVar Foo 3 4
  PerlSetVar Inner here
</Location>
<Location /sent>
  SetHandler perl-script
  PerlSendHeader On
  PerlHandler My::Cfg::sent
</Location>
<Location /sent/off>
  PerlSendHeader Off
</Location>
<Location /env>
  SetHandler perl-script
  PerlHandler My::Cfg::env
  PerlSetEnv SEC_ENV section-value
</Location>
<Location /env/nosetup>
  PerlSetupEnv Off
</Location>
<Directory {{ROOT}}/htdocs/ht>
  AllowOverride All
</Directory>
<Location /otherenv>
  SetHandler perl-script
  PerlHandler My::Cfg::env
</Location>
__END__
Everything after this line is ignored: NoSuchDirective at all
CONF
    files => {
        'lib/perl/My/Cfg.pm' => $lib,
        'htdocs/ht/.htaccess' => "SetHandler perl-script\nPerlHandler My::Cfg::B My::Cfg::D\n",
        'htdocs/ht/page.txt'  => "not served as a file\n",
        'conf/startup.pl' => "\$main::absent = exists \$ENV{PERL_TEST_SURELY_ABSENT} "
            . "? qq{[\$ENV{PERL_TEST_SURELY_ABSENT}]} : 'missing';\n1;\n",
    },
);

subtest 'handler lists' => sub {
    is($srv->get('/list/x')->{content}, 'ABC', 'PerlHandler A B, PerlHandler C: A, B, C');
    is($srv->get('/over/x')->{content}, 'D', 'a section list replaces the server list');
    is($srv->get('/zero/x')->{status}, 500, 'PerlHandler 0: an empty list, nothing runs');
    is($srv->get('/zeroafter/x')->{content}, 'D', 'PerlHandler 0 leaves the list unchanged');
    is($srv->get('/ht/page.txt')->{content}, 'BD', 'PerlHandler in a per-directory file')
        for 1 .. 3;
};

subtest 'variables' => sub {
    my $c = $srv->get('/vars/x')->{content};
    like($c, qr/^foo=2,3,4 /m, 'PerlSetVar replaces, PerlAddVar adds in order');
    like($c, qr/ top=yes /, 'server-level PerlSetVar inherited');
    like($c, qr/ inner=here$/m, 'section PerlSetVar');
    like($srv->get('/list/x?vars')->{content}, qr/^ABC$/, 'other sections unaffected');
};

subtest 'PerlSendHeader' => sub {
    like($srv->get('/sent/x')->{content}, qr/^sent_header=0$/m,
         'On: the header counts as not sent before the handler sends it');
    like($srv->get('/sent/off/x')->{content}, qr/^sent_header=1$/m, 'Off in a section overrides');
};

subtest 'environment' => sub {
    my $c = $srv->get('/env/x')->{content};
    like($c, qr/^TOP_ENV=top-value$/m, 'server-level PerlSetEnv in %ENV');
    like($c, qr/^process_TOP_ENV=top-value$/m, 'and in the process environment');
    like($c, qr/^SEC_ENV=section-value$/m, 'section PerlSetEnv in %ENV');
    like($c, qr/^subprocess_SEC_ENV=section-value$/m, 'and in the subprocess environment');
    like($c, qr/^PASS_DEFAULT=fallback$/m, 'PerlPassEnv NAME:default for an absent variable');
    like($c, qr/^at_startup_absent=\[\]$/m, 'PerlPassEnv of an absent variable: empty at start-up');
    like($c, qr/^REQUEST_METHOD=GET$/m, 'CGI variables in %ENV by default');
    like($c, qr{^GATEWAY_INTERFACE=CGI-Perl/1\.1$}m, 'GATEWAY_INTERFACE');
    like($srv->get('/env/nosetup/x')->{content}, qr/^REQUEST_METHOD=unset$/m,
         'PerlSetupEnv Off: no CGI variables');
    like($srv->get('/otherenv/x')->{content}, qr/^SEC_ENV=unset$/m,
         'another section does not see the section variable');
};

is($srv->stop, 0, 'stops');
done_testing;
