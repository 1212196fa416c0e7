# The script registry (Ostrel::Registry): CGI scripts compiled once into
# packages of their own, recompiled when they change, END blocks per
# request, exit, errors, missing files, CGI headers, forms and POST bodies.
use strict;
use warnings;
use Test::More;
use OstrelTest;

# What the server's request class offers right now. Tests that need a
# missing piece are TODO, naming it, so they start to count once it lands.
my $startup = <<'PERL';
package My::Caps;
sub handler {
    my $r = shift;
    $r->content_type('text/plain');
    $r->send_http_header;
    my $q = scalar $r->args;
    $q = '' unless defined $q;
    if ($q eq 'caps') {
        $r->print(join(',', grep { Ostrel->can($_) }
            qw(send_cgi_header READ READLINE BINMODE stash_rgy_endav log_error)), "\n");
    } elsif ($q eq 'cwd') {
        require Cwd;
        $r->print(Cwd::getcwd(), "\n");
    } else {
        for my $path (split /&/, $q) {
            $path =~ s/%([0-9A-Fa-f]{2})/chr hex $1/ge;
            $r->print("$path\t", Ostrel::Registry::package_for($path), "\n");
        }
    }
    return 0;
}

# Points the request at the script its query string names.
package My::Swap;
sub handler {
    my $r = shift;
    (my $file = $r->filename) =~ s{[^/]+\z}{scalar $r->args}e;
    $r->filename($file);
    return 0;
}
1;
PERL

my %scripts = (
    'count.pl' => <<'PL',
our $runs;
$runs++;
print "Content-Type: text/plain\n\n";
print "v1 runs=$runs package=", __PACKAGE__, "\n";
print "curstash=", ($Ostrel::Registry::curstash eq __PACKAGE__ ? 'same' : 'other'), "\n";
print "file=", __FILE__, " line=", __LINE__, "\n";
PL
    'env.pl' => <<'PL',
print "Content-Type: text/plain\n\n";
print "method=$ENV{REQUEST_METHOD} query=$ENV{QUERY_STRING} gateway=$ENV{GATEWAY_INTERFACE}\n";
require Cwd;
print "cwd=", Cwd::getcwd(), "\n";
PL
    'end.pl' => <<'PL',
our $n;
$n++;
END { warn "END block of request $n\n" }
print "Content-Type: text/plain\n\nran $n\n";
PL
    'exit.pl' => <<'PL',
sub finish { exit }
print "Content-Type: text/plain\n\nbefore exit\n";
finish() if $ENV{QUERY_STRING} eq 'sub';
exit(0) if $ENV{QUERY_STRING} eq 'zero';
exit;
print "after exit\n";
PL
    'status.pl' => <<'PL',
exit(404) if $ENV{QUERY_STRING} eq 'exit';
die "403\n";
PL
    'die.pl' => <<'PL',
die "script failed on purpose\n" . "second line";
PL
    'syntax.pl' => "print \"Content-Type: text/plain\\n\\n\";\nmy \$x = ;\n",
    'data.pl' => <<'PL',
print "Content-Type: text/plain\n\n";
print "data=", scalar(<DATA>);
__DATA__
first data line
PL
    'header.pl' => <<'PL',
print "Status: 202 Accepted\r\n";
print "X-Script: registry\r\n";
print "Content-Type: text/plain\r\n\r\n";
print "after the header\n";
PL
    'form.pl' => <<'PL',
use strict;
use warnings;
use CGI;
my $q = CGI->new;
print $q->header(-type => 'text/html', -charset => 'utf-8');
print $q->start_html('Registry form');
if (defined(my $name = $q->param('name'))) {
    print $q->p('name=' . $q->escapeHTML($name) . ' colour=' . $q->escapeHTML($q->param('colour') // '')),
}
print $q->start_form(-method => 'POST', -action => $q->url(-absolute => 1)),
      $q->textfield('name'), $q->popup_menu('colour', [qw(red green)]), $q->submit,
      $q->end_form, $q->end_html;
PL
    'standard.pl' => <<'PL',
use CGI qw(:standard);
print header('text/plain'), 'x=', (param('x') // 'none'), "\n";
PL
    'post.pl' => <<'PL',
my $len = $ENV{CONTENT_LENGTH} || 0;
my $got = read(STDIN, my $body, $len);
print "Content-Type: text/plain\n\n";
print "read=", (defined $got ? $got : 'undef'), " body=$body\n";
PL
);

my $conf = OstrelTest::base_conf() . <<'CONF';
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/startup.pl
PerlModule Ostrel::Registry
<Location /caps>
  SetHandler perl-script
  PerlHandler My::Caps
</Location>
<Location /perl>
  SetHandler perl-script
  PerlHandler Ostrel::Registry
  PerlSendHeader On
</Location>
<Location /perl/swap.pl>
  PerlFixupHandler My::Swap
</Location>
CONF

my $srv = OstrelTest->new(
    conf  => $conf,
    files => {
        'conf/startup.pl' => $startup,
        'htdocs/perl/sub/index.html' => "a directory\n",
        'htdocs/perl/swap.pl' => "print \"Content-Type: text/plain\\n\\nswap.pl itself\\n\";\n",
        # The same name in two directories: two packages.
        (map { ("htdocs/perl/$_/same.pl" =>
                "our \$who; \$who = '$_' unless defined \$who;\nprint \"Content-Type: text/plain\\n\\nwho=\$who\\n\";\n") } qw(a b)),
        map { ("htdocs/perl/$_" => $scripts{$_}) } keys %scripts,
    },
);
my $root = $srv->root;
my $dir  = "$root/htdocs/perl";

my %has = map { $_ => 1 } split /[,\n]/, $srv->get('/caps?caps')->{content} // '';
my $have_cgi_pm = eval { require CGI; 1 };
sub todo_without {
    my @missing = grep { !$has{$_} } @_;
    return @missing ? 'needs Ostrel::' . join(', Ostrel::', @missing) : undef;
}

# The body of a GET request.
sub body { return $srv->get($_[0])->{content} }

subtest 'package names' => sub {
    my @paths = ('/a/b.pl', '/a/b_2epl', '/a//./b.pl', '/srv/my-site/x y.cgi', '/1/2.pl');
    my $q = join '&', map { (my $p = $_) =~ s/([^\w\/.-])/sprintf '%%%02X', ord $1/ge; $p } @paths;
    my %pkg = map { split /\t/ } split /\n/, body("/caps?$q");
    is($pkg{'/a/b.pl'},    'Ostrel::ROOT::a::b_2epl',   'segments become package parts, "." is escaped');
    is($pkg{'/a/b_2epl'},  'Ostrel::ROOT::a::b_5f2epl', 'an underscore is escaped too, so the names differ');
    is($pkg{'/a//./b.pl'}, $pkg{'/a/b.pl'},             'empty and "." segments name the same file');
    is($pkg{'/srv/my-site/x y.cgi'}, 'Ostrel::ROOT::srv::my_2dsite::x_20y_2ecgi', 'other characters');
    is($pkg{'/1/2.pl'},    'Ostrel::ROOT::1::2_2epl',   'digits stay');
};

subtest 'compiled once, reused, recompiled after a change' => sub {
    my (undef, $pkgtext) = split /\t/, body('/caps?' . "$dir/count.pl");
    chomp $pkgtext;
    for my $n (1 .. 3) {
        my $res = $srv->get('/perl/count.pl');
        is($res->{status}, 200, "run $n answers 200");
        like($res->{content}, qr/^v1 runs=$n package=\Q$pkgtext\E$/m, "run $n: the package variable counts runs");
    }
    my $text = body('/perl/count.pl');
    like($text, qr/^curstash=same$/m, '$Ostrel::Registry::curstash names the package while it runs');
    like($text, qr/^file=\Q$dir\E\/count\.pl line=6$/m, '__FILE__ and __LINE__ are the script\'s own');

    (my $v2 = $scripts{'count.pl'}) =~ s/v1/v2/;
    $srv->write_file('htdocs/perl/count.pl', $v2);
    my $later = time + 5;
    utime $later, $later, "$dir/count.pl" or die "utime: $!";
    like(body('/perl/count.pl'), qr/^v2 runs=1 /m, 'a changed file is compiled again, its package afresh');
    like(body('/perl/count.pl'), qr/^v2 runs=2 /m, 'and then reused');

    like(body('/perl/a/same.pl'), qr/^who=a$/m, 'a script of the same name in another directory ...');
    like(body('/perl/b/same.pl'), qr/^who=b$/m, '... has a package of its own');
};

subtest 'the CGI environment and working directory' => sub {
    like(body('/perl/env.pl?a=1&b=2'), qr/^method=GET query=a=1&b=2 gateway=CGI-Perl\/1\.1$/m,
         '%ENV holds the request\'s CGI variables');
    like(body('/perl/env.pl'), qr/^method=GET query= gateway/m, 'and nothing of the request before');
    like(body('/perl/env.pl'), qr/^cwd=\Q$dir\E$/m, 'the working directory is the script\'s');
    my $cwd = body('/caps?cwd');
    chomp $cwd;
    isnt($cwd, $dir, 'and it is changed back afterwards');
};

subtest 'END blocks run at the end of each request' => sub {
    for my $n (1 .. 3) {
        like(body('/perl/end.pl'), qr/^ran $n$/m, "request $n ran");
        ok($srv->wait_for_log(qr/^END block of request $n$/m), "END block ran after request $n");
    }
    my @runs = $srv->error_log =~ /^(END block of request \d+)$/mg;
    is(scalar(@runs), 3, 'once per request, not more');
};

subtest 'exit ends the script, not the server' => sub {
    for my $case (['', 'plain exit'], ['?sub', 'exit in a sub'], ['?zero', 'exit(0)']) {
        my ($q, $name) = @$case;
        my $res = $srv->get("/perl/exit.pl$q");
        is($res->{status}, 200, "$name: 200");
        like($res->{content}, qr/before exit/, "$name: the output before exit is sent");
        unlike($res->{content}, qr/after exit/, "$name: nothing after exit runs");
    }
    is($srv->get('/perl/status.pl?exit')->{status}, 404, 'exit(404) answers 404');
    is($srv->get('/perl/status.pl')->{status}, 403, 'die "403\n" answers 403');
    ok($srv->alive, 'the server still runs');
};

subtest 'a script that fails answers 500 and logs why' => sub {
    my $res = $srv->get('/perl/die.pl');
    is($res->{status}, 500, 'die: 500');
    unlike($res->{content}, qr/script failed/, 'the error text is not shown to the client');
    ok($srv->wait_for_log(qr/\Q$dir\E\/die\.pl: script failed on purpose(?:\n|\\n)second line at \Q$dir\E\/die\.pl line 1\./),
       'the log has the error with the script\'s file and line');

    is($srv->get('/perl/syntax.pl')->{status}, 500, 'a compile error: 500');
    ok($srv->wait_for_log(qr/syntax error at \Q$dir\E\/syntax\.pl line 2/), 'logged with file and line');
    is($srv->get('/perl/syntax.pl')->{status}, 500, 'and again on the next request');

    like(body('/perl/count.pl'), qr/runs=/, 'other scripts still run');
};

subtest 'files that are not scripts' => sub {
    my $res = $srv->get('/perl/missing.pl');
    is($res->{status}, 404, 'a missing file: 404');
    ok($srv->wait_for_log(qr/file does not exist: \Q$dir\E\/missing\.pl/), 'logged');
    is($srv->get('/perl/sub')->{status}, 403, 'a directory: 403');
    ok($srv->wait_for_log(qr/\Q$dir\E\/sub is a directory/), 'logged');

    # A handler that changes the file name leaves the server's file status
    # behind: the registry looks at the file the name now gives.
    like(body('/perl/swap.pl?count.pl'), qr/runs=/, 'a file name set by a handler: that script');
    is($srv->get('/perl/swap.pl?gone.pl')->{status}, 404, '... or 404 when it does not exist');
    is($srv->get('/perl/swap.pl?sub')->{status}, 403, '... or 403 for a directory');
};

subtest 'the DATA handle' => sub {
    like(body('/perl/data.pl'), qr/^data=first data line$/m, 'text after __DATA__ is the DATA handle');
    like(body('/perl/data.pl'), qr/^data=first data line$/m, 'read from its start on every request');
};

subtest 'a CGI header printed by the script' => sub {
    local $TODO = todo_without('send_cgi_header');
    my $res = $srv->get('/perl/header.pl');
    is($res->{status}, 202, 'the Status header sets the status');
    is($res->{headers}{'x-script'}, 'registry', 'other header lines reach the response header');
    is($res->{headers}{'content-type'}, 'text/plain', 'so does the content type');
    is($res->{content}, "after the header\n", 'the body is what follows the header');
};

subtest 'CGI.pm scripts' => sub {
    plan skip_all => 'CGI.pm is not installed (Debian libcgi-pm-perl)' unless $have_cgi_pm;
    {
        local $TODO = todo_without('send_cgi_header');
        my $res = $srv->get('/perl/form.pl');
        is($res->{status}, 200, 'the form page answers 200');
        like($res->{headers}{'content-type'} // '', qr{^text/html; charset=utf-8$}i, 'CGI.pm\'s header is parsed');
        like($res->{content}, qr/\A<!DOCTYPE/, 'the body starts with the page');
        like($res->{content}, qr{<form[^>]+method="post"[^>]+action="/perl/form\.pl"}i, 'the form posts back');
        like(body('/perl/form.pl?name=Ada&colour=green'), qr/name=Ada colour=green/, 'a GET submission is shown');
    }
    # The function interface keeps its query object in a global, which the
    # registry resets after each run.
    like(body('/perl/standard.pl?x=1'), qr/^x=1$/m, 'param() sees the first request');
    like(body('/perl/standard.pl?x=2'), qr/^x=2$/m, 'and the next request\'s own parameters');
    like(body('/perl/standard.pl'), qr/^x=none$/m, 'and none when there are none');
};

subtest 'a POST body read from STDIN' => sub {
    local $TODO = todo_without('READ');
    my $body = 'name=Grace&colour=red';
    my $res = $srv->request('POST', '/perl/post.pl',
        { content => $body, headers => { 'content-type' => 'application/x-www-form-urlencoded' } });
    is($res->{status}, 200, 'read(STDIN) in a script: 200');
    like($res->{content}, qr/^read=21 body=\Q$body\E$/m, 'the script reads the whole body');
    SKIP: {
        skip 'CGI.pm is not installed', 1 unless $have_cgi_pm;
        my $form = $srv->request('POST', '/perl/form.pl',
            { content => $body, headers => { 'content-type' => 'application/x-www-form-urlencoded' } });
        like($form->{content}, qr/name=Grace colour=red/, 'CGI.pm reads the posted form');
    }
};

ok($srv->alive, 'the server is still up');
is($srv->stop, 0, 'and stops cleanly');

# conf/ostrel.conf as `make run` serves it, on a test port, with this
# build's module and logs in the test's server root.
subtest 'the example configuration' => sub {
    my $repo = OstrelTest::repo_dir();
    my $text = OstrelTest::slurp("$repo/conf/ostrel.conf");
    $text =~ s/^Listen .*$/Listen 127.0.0.1:{{PORT}}/m;
    $text =~ s/^LoadModule perl_module \S+/LoadModule perl_module {{BUILD}}\/modules\/mod_tolvane.so/m;
    $text =~ s/^DocumentRoot \S+/DocumentRoot $repo\/htdocs/m;
    $text =~ s/^PerlRequire (\S+)/PerlRequire $repo\/$1/m;
    my $ex = OstrelTest->new(conf => $text);

    my $res = $ex->get('/');
    is($res->{status}, 200, 'the static page at /');
    like($res->{content}, qr/ostrel is running/, 'is the index page');

    $res = $ex->get('/hello');
    is($res->{status}, 200, '/hello answers 200');
    like($res->{headers}{'content-type'}, qr{^text/plain}, 'as plain text');
    is($res->{content}, "Hello, world\n", 'from the hello handler');

    {
        local $TODO = todo_without('send_cgi_header');
        $res = $ex->get('/perl/form.pl?name=Ada&colour=green');
        is($res->{status}, 200, '/perl/form.pl answers 200');
        like($res->{headers}{'content-type'} // '', qr{^text/html}, 'with the header the script printed');
        like($res->{content}, qr{\A<!DOCTYPE html>.*<form method="post" action="/perl/form\.pl">}s,
             'a form that posts back');
        like($res->{content}, qr{<dt>name</dt><dd>Ada</dd>\s*<dt>colour</dt><dd>green</dd>}, 'the fields sent');
    }
    {
        local $TODO = todo_without('send_cgi_header', 'READ');
        $res = $ex->request('POST', '/perl/form.pl', {
            content => 'name=%3Cb%3EGrace&colour=red',
            headers => { 'content-type' => 'application/x-www-form-urlencoded' } });
        like($res->{content}, qr{You sent \(POST\).*<dd>&lt;b&gt;Grace</dd>}s, 'a posted form is shown, escaped');
    }
    is($ex->stop, 0, 'the example server stops cleanly');
};

subtest 'under taint checks' => sub {
    my $tainted = OstrelTest->new(
        conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlTaintCheck On
PerlModule Ostrel::Registry
<Location /perl>
  SetHandler perl-script
  PerlHandler Ostrel::Registry
</Location>
CONF
        files => { 'htdocs/perl/t.pl' => "print \"taint=\${^TAINT} query=\$ENV{QUERY_STRING}\\n\";\n" },
    );
    for my $n (1, 2) {
        my $res = $tainted->get('/perl/t.pl?q');
        is($res->{status}, 200, "request $n: 200");
        like($res->{content}, qr/^taint=1 query=q$/m, "request $n: the script ran with taint checks on");
    }
    unlike($tainted->error_log, qr/Insecure dependency/, 'nothing the registry does counts as tainted');
};
done_testing;
