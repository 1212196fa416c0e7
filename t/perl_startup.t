# The interpreter's start-up and shutdown: the version components, the
# check of Ostrel.pm, code that fails to load, the search path, the -T and
# -w switches, system XS modules, and END blocks at shutdown.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $load = "LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so\n";

my $show = <<'PERL';
package My::Show;
use strict;
use warnings;
use POSIX ();
use List::Util ();
use Digest::MD5 ();
sub handler {
    my $r = shift;
    $r->send_http_header('text/plain');
    $r->print("taint=${^TAINT}\n");
    $r->print("warn=", ($^W ? 1 : 0), "\n");
    $r->print("inc_tail=", join('|', @INC[-3 .. -1]), "\n");
    $r->print("floor=", POSIX::floor(2.7), "\n");
    $r->print("sum=", List::Util::sum(1 .. 10), "\n");
    $r->print("md5=", Digest::MD5::md5_hex("abc"), "\n");
    push @INC, '/request/added';
    $r->print("starting=$Ostrel::Server::Starting\n");
    return 0;
}
1;
PERL

sub show_server {
    my (%opt) = @_;
    return OstrelTest->new(
        conf => OstrelTest::base_conf() . $load . ($opt{extra} // '') . <<'CONF',
PerlModule My::Show
<Location /show>
  SetHandler perl-script
  PerlHandler My::Show
</Location>
CONF
        files => { 'lib/perl/My/Show.pm' => $show, %{ $opt{files} // {} } },
    );
}

subtest 'version components' => sub {
    my $srv = OstrelTest->new(conf => OstrelTest::base_conf() . $load,
                              files => { 'htdocs/a.txt' => "a\n",
                                         'htdocs/dir/index.html' => "index\n" });
    my $res = $srv->get('/dir/');
    is($res->{content}, "index\n", 'a directory without Perl handlers: the server serves it');
    $res = $srv->get('/a.txt');
    is($res->{status}, 200, 'a request with no Perl handler is served by the server');
    like($res->{headers}{server}, qr{ tolvane/1\.28_01-dev\b}, 'tolvane component');
    unlike($res->{headers}{server}, qr{Perl/v}, 'no Perl component by default');

    $srv = OstrelTest->new(
        conf  => OstrelTest::base_conf() . $load . "PerlRequire conf/v.pl\n",
        files => { 'conf/v.pl' => "\$Ostrel::Server::AddPerlVersion = 0;\n1;\n",
                   'htdocs/a.txt' => "a\n" },
    );
    my $v = sprintf('%vd', $^V);
    like($srv->get('/a.txt')->{headers}{server}, qr{ tolvane/1\.28_01-dev Perl/v\Q$v\E\b},
         '$Ostrel::Server::AddPerlVersion (even 0) adds Perl/v' . $v);
};

subtest 'the interpreter as handlers see it' => sub {
    my $srv = show_server();
    my $res = $srv->get('/show');
    is($res->{status}, 200, 'status');
    my $root = $srv->root;
    like($res->{content}, qr/^taint=0$/m, 'no taint checks by default');
    like($res->{content}, qr/^warn=0$/m, 'no warnings by default');
    like($res->{content}, qr{^inc_tail=[^|\n]*\|\Q$root\E/?\|\Q$root\E/lib/perl$}m,
         '@INC ends with the server root and its lib/perl, nothing of the build tree');
    like($res->{content}, qr/^floor=2$/m, 'POSIX loads through DynaLoader');
    like($res->{content}, qr/^sum=55$/m, 'List::Util');
    like($res->{content}, qr/^md5=900150983cd24fb0d6963f7d28e17f72$/m, 'Digest::MD5');
    like($res->{content}, qr/^starting=2$/m, '$Ostrel::Server::Starting after start-up');
    my $again = $srv->get('/show')->{content};
    unlike($again, qr{/request/added}, 'a request that adds to @INC does not change the next');

    $srv = show_server(extra => "PerlTaintCheck On\nPerlWarn On\n");
    $res = $srv->get('/show');
    like($res->{content}, qr/^taint=1$/m, 'PerlTaintCheck On: -T');
    like($res->{content}, qr/^warn=1$/m, 'PerlWarn On: -w');
};

subtest 'start-up failures' => sub {
    my $srv = OstrelTest->new(start => 0, conf => OstrelTest::base_conf() . $load
        . "PerlModule My::Missing\n");
    my ($st, $out) = $srv->run_command($srv->command('-t'));
    is($st, 1, 'PerlModule of a missing module: exit status 1');
    like($out, qr{Can't locate My/Missing\.pm}, "the module's load error");
    my $line = 1 + (() = (OstrelTest::base_conf() . $load) =~ /\n/g);
    like($out, qr{conf/ostrel\.conf:$line: Can't locate}, 'file and line of the directive');

    $srv = OstrelTest->new(start => 0, conf => OstrelTest::base_conf() . $load
        . "PerlRequire conf/bad.pl\n", files => { 'conf/bad.pl' => "die \"broken start-up\\n\";\n" });
    ($st, $out) = $srv->run_command($srv->command('-t'));
    is($st, 1, 'PerlRequire of a file that dies: exit status 1');
    like($out, qr/broken start-up/, "the file's error text");

    $srv = OstrelTest->new(start => 0, conf => OstrelTest::base_conf() . $load
        . "PerlModule My::Ok\n",
        files => { 'lib/perl/Ostrel.pm' => "package Ostrel; our \$VERSION = '1.270'; 1;\n",
                   'lib/perl/My/Ok.pm' => "package My::Ok; 1;\n" });
    ($st, $out) = $srv->run_command($srv->command('-t'));
    is($st, 1, 'Ostrel.pm version 1.270: exit status 1');
    like($out, qr/^Ostrel\.pm version 1\.27 required!$/m, 'the required version');
    my $root = $srv->root;
    like($out, qr{^\Q$root\E/lib/perl/Ostrel\.pm is version 1\.270$}m, 'the one found');
    like($out, qr/^Perhaps you forgot to 'make install' or need to uninstall an old version\?$/m,
         'the hint');
    like($out, qr{^Found: \Q$root\E/lib/perl/Ostrel\.pm$}m, 'every Ostrel.pm on @INC');
};

subtest 'END blocks run at shutdown' => sub {
    my $end = <<'PERL';
END {
    open my $fh, '>>', "$main::end_dir/end.txt" or die $!;
    print {$fh} "end ran in $$\n";
    close $fh;
}
use File::Basename ();
$main::end_dir = File::Basename::dirname(__FILE__);
1;
PERL
    {
        # A negative destruct level leaves the interpreter alone at shutdown.
        local $ENV{PERL_DESTRUCT_LEVEL} = -1;
        my $kept = OstrelTest->new(
            conf  => OstrelTest::base_conf() . $load . "PerlRequire conf/end.pl\n",
            files => { 'conf/end.pl' => $end },
        );
        is($kept->stop, 0, 'PERL_DESTRUCT_LEVEL=-1: stops');
        ok(!-e $kept->root . '/conf/end.txt', 'and no END block ran, at no pass');
    }
    my $srv = OstrelTest->new(
        conf  => OstrelTest::base_conf() . $load . "PerlRequire conf/end.pl\n",
        files => { 'conf/end.pl' => <<'PERL' },
END {
    open my $fh, '>>', "$main::end_dir/end.txt" or die $!;
    print {$fh} "end ran in $$\n";
    close $fh;
}
use File::Basename ();
$main::end_dir = File::Basename::dirname(__FILE__);
# Runs first (END blocks run last defined first) and must not stop the other.
END { die "a failing END block\n" }
1;
PERL
    );
    my $file = $srv->root . '/conf/end.txt';
    my $lines = sub { open my $fh, '<', $file or return 0; my @l = <$fh>; scalar @l };
    ok($srv->get('/')->{status}, 'serving');
    my $before = $lines->();
    is($srv->stop, 0, 'stops');
    is($lines->(), $before + 1, 'the END block ran at shutdown');
};

done_testing;
