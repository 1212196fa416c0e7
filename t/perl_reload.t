# Ostrel::Reload: an edited module is loaded again on the next request (at
# most once a second per process); an edit that does not compile, or a
# module that dies while it loads, leaves the old code serving and the
# worker up, and the next edit is tried again; ReloadAll Off limits the
# check to the modules ReloadModules names.
use strict;
use warnings;
use Test::More;
use OstrelTest;

local $SIG{ALRM} = sub { die "test timed out\n" };
alarm 90;

sub module_text {
    my ($package, $text, $extra) = @_;
    return "package $package;\nuse strict;\nsub text { return '$text' }\n"
        . "sub handler {\n    my \$r = shift;\n    \$r->send_http_header('text/plain');\n"
        . "    \$r->print(text(), \"\\n\");\n    return 0;\n}\n" . ($extra // '') . "1;\n";
}

my $stamp = time + 10;
# Writes a new version of a module with a later modification time than any
# before (edits within one second must still count).
sub edit {
    my ($srv, $path, $content) = @_;
    $srv->write_file($path, $content);
    $stamp += 10;
    utime $stamp, $stamp, $srv->root . "/$path" or die "utime: $!";
    select undef, undef, undef, 1.1;    # past the once-a-second check
}

sub conf_with {
    my ($vars, $phase) = @_;
    $phase //= 'PerlInitHandler';
    return OstrelTest::base_conf() . <<"CONF";
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule Ostrel::Reload My::Edit Other::Mod
$phase Ostrel::Reload
$vars
<Location /edit>
  SetHandler perl-script
  PerlHandler My::Edit
</Location>
<Location /other>
  SetHandler perl-script
  PerlHandler Other::Mod
</Location>
CONF
}

subtest 'edits are picked up; broken edits keep the old code' => sub {
    my $srv = OstrelTest->new(conf => conf_with(''), files => {
        'lib/perl/My/Edit.pm'   => module_text('My::Edit', 'v1'),
        'lib/perl/Other/Mod.pm' => module_text('Other::Mod', 'other1'),
    });
    my $file = $srv->root . '/lib/perl/My/Edit.pm';
    is $srv->get('/edit')->{content}, "v1\n", 'the first version serves';
    # taken once a request was served: the worker may not be forked yet
    # when the listening port first answers
    my ($pid) = $srv->worker_pids;

    edit($srv, 'lib/perl/My/Edit.pm', module_text('My::Edit', 'v2'));
    is $srv->get('/edit')->{content}, "v2\n", 'the edit serves on the next request';
    ok $srv->wait_for_log(qr/reloaded \Q$file\E/), 'logged "reloaded FILE"';

    # Defines text() before the syntax error, so the failed load did
    # replace it: the old one must come back.
    edit($srv, 'lib/perl/My/Edit.pm',
         "package My::Edit;\nsub text { 'broken' }\nsub added { 1 }\nsub handler { )( }\n1;\n");
    my $res = $srv->get('/edit');
    is $res->{status}, 200, 'a module that no longer compiles: the request is served';
    is $res->{content}, "v2\n", 'with the old code';
    ok $srv->wait_for_log(qr/\Q$file\E could not be reloaded, keeping the code loaded before: .*syntax error/),
        'the compile error is logged with the file';
    is_deeply [ $srv->worker_pids ], [$pid], 'the worker stays up';

    edit($srv, 'lib/perl/My/Edit.pm',
         module_text('My::Edit', 'dying', "die \"died while loading\\n\";\n"));
    $res = $srv->get('/edit');
    is $res->{content}, "v2\n", 'a module that dies while loading keeps the old code';
    ok $srv->wait_for_log(qr/could not be reloaded.*died while loading/), 'its error logged';

    is $srv->get('/edit')->{content}, "v2\n", 'no retry until the file changes again';

    edit($srv, 'lib/perl/My/Edit.pm', module_text('My::Edit', 'v3'));
    is $srv->get('/edit')->{content}, "v3\n", 'the next edit is tried again and serves';
    is_deeply [ $srv->worker_pids ], [$pid], 'by the same worker';
    my $log = $srv->error_log;
    my $count = () = $log =~ /reloaded \Q$file\E/g;
    is $count, 2, 'two reloads logged';

    # An editor that writes a new file and renames it over the old one,
    # within the same second: the time alone would not show it.
    my $was = (stat $file)[9];
    $srv->write_file('lib/perl/My/Edit.pm.new', module_text('My::Edit', 'v4 renamed'));
    utime $was, $was, "$file.new" or die "utime: $!";
    rename "$file.new", $file or die "rename: $!";
    select undef, undef, undef, 1.1;
    is $srv->get('/edit')->{content}, "v4 renamed\n", 'a same-second replacement is seen';
};

subtest 'ReloadAll Off: only the named modules (as a post-read handler)' => sub {
    my $srv = OstrelTest->new(
        conf  => conf_with(qq{PerlSetVar ReloadAll Off\nPerlSetVar ReloadModules "Nothing::Here My::*"},
                           'PerlPostReadRequestHandler'),
        files => {
            'lib/perl/My/Edit.pm'   => module_text('My::Edit', 'v1'),
            'lib/perl/Other/Mod.pm' => module_text('Other::Mod', 'other1'),
        });
    is $srv->get('/other')->{content}, "other1\n", 'first version of the other module';
    $srv->write_file('lib/perl/Other/Mod.pm', module_text('Other::Mod', 'other2'));
    edit($srv, 'lib/perl/My/Edit.pm', module_text('My::Edit', 'v2'));
    utime $stamp, $stamp, $srv->root . '/lib/perl/Other/Mod.pm';
    is $srv->get('/edit')->{content}, "v2\n", 'a named module is reloaded';
    is $srv->get('/other')->{content}, "other1\n", 'a module not named is not';
};

done_testing;
