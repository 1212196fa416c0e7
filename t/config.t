# The command line and configuration errors: -t says "Syntax OK" or gives
# FILE:LINE: reason with exit status 1; start-up failures exit 1 with a
# message; <IfDefine> and -D; Include; -V; the repository's example file.
use strict;
use warnings;
use File::Temp ();
use Test::More;
use OstrelTest;

my $base = OstrelTest::base_conf();
my $base_lines = () = $base =~ /\n/g;

sub check {
    my ($conf, %opt) = @_;
    my $srv = OstrelTest->new(conf => $conf, start => 0, files => $opt{files} // {});
    my ($status, $out) = $srv->run_command($srv->command('-t', @{ $opt{args} // [] }));
    return ($status, $out, $srv);
}

subtest 'a good file' => sub {
    my ($status, $out) = check($base . "<Directory />\n  Options None\n</Directory>\n");
    is($status, 0, 'exit 0');
    like($out, qr/Syntax OK/, 'Syntax OK');
};

subtest 'broken files name file and line' => sub {
    my @cases = (
        [ 'unknown directive',     "Frobnicate on\n",                      1 ],
        [ 'missing argument',      "Timeout\n",                            1 ],
        [ 'too many arguments',    "DocumentRoot a b\n",                   1 ],
        [ 'bad flag',              "KeepAlive perhaps\n",                  1 ],
        [ 'bad number',            "Timeout soon\n",                       1 ],
        [ 'port 0',                "Listen 127.0.0.1:0\n",                 1 ],
        [ 'bad address',           "Listen 999.1.2.3:80\n",                1 ],
        [ 'unclosed section',      "<Directory /tmp>\nOptions None\n",     [1, 2] ],
        [ 'stray end of section',  "</Directory>\n",                       1 ],
        [ 'mismatched end',        "<Location /a>\n</Directory>\n",        2 ],
        [ 'wrong context',         "<Directory /tmp>\nThreadsPerChild 3\n</Directory>\n", 2 ],
        [ 'missing module file',   "LoadModule x_module /nonexistent/mod_x.so\n", 1 ],
        [ 'missing module symbol', "LoadModule no_such_module {{MODULES}}/mod_test.so\n", 1 ],
        [ 'missing Include',       "Include /nonexistent/extra.conf\n",    1 ],
        [ 'bad Order',             "<Location /a>\nOrder sideways\n</Location>\n", 2 ],
        [ 'bad regex',             "<LocationMatch \"(\">\n</LocationMatch>\n", 1 ],
        [ 'bad ErrorDocument code', "ErrorDocument 99 \"x\n",               1 ],
    );
    for my $case (@cases) {
        my ($name, $text, $rel) = @$case;
        my ($status, $out, $srv) = check($base . $text);
        my $line = '(?:' . join('|', map { $base_lines + $_ } ref $rel ? @$rel : $rel) . ')';
        is($status, 1, "$name: exit 1");
        like($out, qr/\Q${\ $srv->conf_file }\E:$line:\s*\S/, "$name: FILE:LINE: reason")
            or diag($out);
        unlike($out, qr/Syntax OK/, "$name: no Syntax OK");
    }
};

subtest 'an error in an included file names that file' => sub {
    my ($status, $out, $srv) = check($base . "Include conf/extra.conf\n",
        files => { 'conf/extra.conf' => "# extra\nServerAdmin x\@y\nBogusDirective 1\n" });
    is($status, 1, 'exit 1');
    like($out, qr{conf/extra\.conf:3:}, 'the included file and its line');
};

subtest '<IfDefine> and -D' => sub {
    my $text = $base . "<IfDefine NOPE>\nBogusDirective 1\n</IfDefine>\n"
        . "<IfDefine !NOPE>\nServerAdmin z\@z\n</IfDefine>\n"
        . "<IfModule no_such_module.c>\nBogusDirective 2\n</IfModule>\n"
        . "<IfModule !test_module>\nBogusDirective 3\n</IfModule>\n";
    my ($status, $out) = check($text);
    is($status, 0, 'an undefined name skips its section');
    ($status, $out) = check($text, args => [ '-D', 'NOPE' ]);
    is($status, 1, '-D NOPE reads it');
    like($out, qr/:\d+:/, 'with the line');
    ($status, $out) = check($base . "<IfModule test_module>\nBogusDirective 4\n</IfModule>\n");
    is($status, 1, '<IfModule> of a loaded module reads its section');
};

subtest 'start-up failures' => sub {
    my $srv = OstrelTest->new(conf => $base . "Frobnicate\n", start => 0);
    my ($status, $out) = $srv->run_command($srv->command);
    is($status, 1, 'a broken file stops the start with exit 1');
    like($out, qr/:\d+:/, 'naming the line');

    my $holder = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 5,
                                       Proto => 'tcp', ReuseAddr => 0);
    my $busy = $holder->sockport;
    my $taken = OstrelTest->new(conf => $base . "Listen 127.0.0.1:$busy\n", start => 0);
    ($status, $out) = $taken->run_command($taken->command);
    is($status, 1, 'a port in use: exit 1');
    like($out, qr/$busy/, 'the message names the address');

    ($status, $out) = $srv->run_command(OstrelTest::binary(), '-f', '/nonexistent/ostrel.conf');
    is($status, 1, 'a missing configuration file: exit 1');
    like($out, qr{/nonexistent/ostrel\.conf}, 'named');

    ($status, $out) = $srv->run_command(OstrelTest::binary(), '-Q');
    is($status, 1, 'an unknown option: exit 1');
};

subtest 'version' => sub {
    my ($status, $out) = OstrelTest->run_command(OstrelTest::binary(), '-V');
    is($status, 0, '-V exits 0');
    like($out, qr{ostrel/\d+\.\d+}, 'prints the version string');
};

subtest 'the example configuration of the repository' => sub {
    # The example loads modules from the repository's build/; point it at the
    # build under test, which may live elsewhere.
    my $repo = OstrelTest::repo_dir();
    my $build = OstrelTest::build_dir();
    open my $in, '<', "$repo/conf/ostrel.conf" or die "conf/ostrel.conf: $!";
    my $text = do { local $/; <$in> };
    close $in;
    $text =~ s{\bbuild/modules/}{$build/modules/}g;
    my $conf = File::Temp->new(SUFFIX => '.conf');
    print $conf $text;
    close $conf;
    my ($status, $out) = OstrelTest->run_command(OstrelTest::binary(), '-t', '-f',
                                                 "$conf", '-d', $repo);
    is($status, 0, 'conf/ostrel.conf passes -t');
    like($out, qr/Syntax OK/, 'Syntax OK');
};

done_testing;
