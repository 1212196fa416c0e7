# CGI scripts, unchanged, under the script registry: each gives what the
# same script gives when run as a plain CGI program (OstrelCGI runs it as
# one), on the first request of the process and on later ones: $0 and
# FindBin, CGI.pm's import options, output layers, $, and $\, Status with
# Location, redirects without a type, CGI::Carp's fatalsToBrowser, and the
# output of child processes.
use strict;
use warnings;
use Test::More;
use OstrelTest;
use OstrelCGI;

my $have_cgi_pm = eval { require CGI; require CGI::Carp; 1 };
plan skip_all => 'CGI.pm (libcgi-pm-perl) is not installed' unless $have_cgi_pm;

my %scripts = (
    # $0 is the script's file: FindBin, a configuration found by the
    # script's own name, CGI::Carp's stamp on warnings.
    'self.pl' => <<'PL',
use strict;
use warnings;
use FindBin;
use CGI::Carp;
use File::Basename qw(basename);
(my $conf = $0) =~ s/\.pl\z/.conf/;
open my $fh, '<', $conf or die "Couldn't open config file \"$conf\": $!";
my $setting = <$fh>;
print "Content-Type: text/plain\n\n";
print "name=", basename($0), " bin_is_dir=", ($FindBin::Bin eq $FindBin::RealBin ? 1 : 0),
      " script=$FindBin::Script conf=$setting";
warn "stamped warning\n";
PL
    'self.conf' => "from self.conf\n",
    'other/bin.pl' => <<'PL',
use FindBin;
print "Content-Type: text/plain\n\nscript=$FindBin::Script bin_tail=", ($FindBin::Bin =~ m{([^/]+)\z})[0], "\n";
PL
    # CGI.pm's import options hold on every request, and only for the
    # script that asked for them.
    'options.pl' => <<'PL',
use strict;
use warnings;
use CGI qw(-nosticky -utf8 -no_xhtml :standard);
print header(-type => 'text/plain', -charset => 'utf-8');
binmode STDOUT, ':encoding(UTF-8)';
my $name = param('name') // '';
print "length=", length($name), " name=$name\n";
print start_form(-action => '/form'), checkbox_group(-name => 'c', -values => [1, 2]), end_form, "\n";
print checkbox(-name => 'box', -checked => 1), "\n";
PL
    'defaults.pl' => <<'PL',
use strict;
use warnings;
use CGI qw(:standard);
print header(-type => 'text/plain');
my $name = param('name') // '';
print "length=", length($name), "\n";
print start_form(-action => '/form'), checkbox_group(-name => 'c', -values => [1, 2]), end_form, "\n";
print checkbox(-name => 'box', -checked => 1), "\n";
PL
    # Layers on STDOUT, per request: the first line goes out before any
    # binmode of this request.
    'layers.pl' => <<'PL',
print "Content-Type: text/plain; charset=utf-8\n\n";
print "first \xe9\n";
print "unknown layer=", (binmode(STDOUT, ':no_such_layer') ? 1 : 0), "\n";
binmode(STDIN, ':utf8');
print "stdin's own \xe9\n";
binmode(STDOUT, ':encoding(UTF-8)');
print "caf\xe9 \x{263a}\n";
printf "%s|%d\n", "\x{e9}", 7;
binmode(STDOUT);
print "raw \xe9\n";
binmode(STDOUT, ':encoding(iso-8859-1)');
print "latin \x{e9}\n";
binmode(STDOUT, ':raw:crlf');
print "crlf\nlines\n";
binmode STDOUT, ':utf8';
print "utf8 \xe9\n";
PL
    # $, and $\ as Perl's print honours them (printf and say as Perl's).
    'separators.pl' => <<'PL',
use feature 'say';
$, = "-";
$\ = "!\n";
print "Content-Type: text/plain\n\n";
print "a", "b", "c";
printf("%s|%s\n", "d", "e");
say "said";
PL
    'plain.pl' => <<'PL',
print "Content-Type: text/plain\n\n";
print "x", "y";
print "\n";
PL
    # A redirect keeps the script's status; it never carries the file's type.
    'redirect.pl' => <<'PL',
use CGI;
my $q = CGI->new;
my $status = $ENV{QUERY_STRING};
print $q->redirect(-uri => 'http://example.com/target', ($status ? (-status => $status) : ()));
PL
    'local_redirect.pl' => "print \"Status: 301 Moved\\nLocation: /elsewhere\\n\\n\";\n",
    # CGI::Carp's fatalsToBrowser; an eval inside the script still catches.
    'fatal.pl' => <<'PL',
use CGI::Carp qw(fatalsToBrowser);
eval { die "caught inside\n" };
die "failed: $@" if $ENV{QUERY_STRING} eq 'die';
print "Content-Type: text/plain\n\nsurvived $@";
PL
    'bare_die.pl' => "die \"no carp here\\n\";\n",
    # A fatal error after the header and some of the page went out: the
    # error text follows the page, without a second header.
    'fatal_late.pl' => <<'PL',
use CGI::Carp qw(fatalsToBrowser);
print "Content-Type: text/plain\n\nsome of the page\n";
die "failed late\n";
PL
    # exit inside an eval: a page that ends in exit, run under an error
    # handler that looks at $@, shows no error.
    'exit_eval.pl' => <<'PL',
sub page {
    print "Content-Type: text/plain\n\nthe page\n";
    exit;
}
eval { page() };
if ($@) { print "error page: $@" }
PL
    'exit_errsv.pl' => <<'PL',
print "Content-Type: text/plain\n\n";
eval { exit; };
print "[$@] [", ($@ ? 'true' : 'false'), "] [", ref($@), "] [", length($@), "]\n";
PL
    # Characters printed without a layer: Latin-1 below 256.
    'latin1.pl' => <<'PL',
use Encode qw(decode_utf8);
$| = 1;
our $v = decode_utf8("caf\xc3\xa9");
format STDOUT =
@<<<<<<<
$v
.
print "Content-Type: text/plain\n\n";
print $v, "\n";
printf "%s\n", $v;
syswrite STDOUT, "$v\n";
write;
PL
    'fatal_syntax.pl' => "use CGI::Carp qw(fatalsToBrowser);\nmy \$x = ;\nprint \"Content-Type: text/plain\\n\\nnever\\n\";\n",
    # Child processes write to the response, in order.
    'children.pl' => <<'PL',
print "Content-Type: text/plain\n\n";
print "fileno=", fileno(STDOUT), ",", fileno(STDIN), "\n";
print "before\n";
system($^X, '-e', 'print "child\n"');
print "after\n";
open(my $pipe, '|-', $^X, '-e', 'print uc <STDIN>') or die "pipe: $!";
print {$pipe} "piped\n";
close $pipe;
system($^X, '-e', 'print "x" x 200000, "\n"');
print "end\n";
PL
    'child_header.pl' => <<'PL',
system($^X, '-e', 'print "Content-Type: text/plain\n\nfrom the child\n"');
print "and the parent\n";
PL
);

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule Ostrel::Registry
<Location /perl>
  SetHandler perl-script
  PerlHandler Ostrel::Registry
  PerlSendHeader On
</Location>
CONF
    files => { map { ("htdocs/perl/$_" => $scripts{$_}) } keys %scripts },
);
my $dir = $srv->root . '/htdocs/perl';

# The registry's answer and the CGI run's, for a script and query.
sub both {
    my ($script, $query) = @_;
    my $path = "/perl/$script" . (defined $query ? "?$query" : '');
    my $res = $srv->get($path);
    my $cgi = OstrelCGI::run("$dir/$script", uri => "/perl/$script", query => $query,
                             port => $srv->port, root => $srv->root . '/htdocs');
    return ($res, $cgi);
}

# The registry answers as CGI does, on the first request of the script and
# on the second.
sub same_as_cgi {
    my ($script, $query, $what) = @_;
    for my $run (1, 2) {
        my ($res, $cgi) = both($script, $query);
        my $name = "$what (request $run)";
        is($res->{status}, $cgi->{status}, "$name: status");
        is($res->{headers}{'content-type'}, $cgi->{headers}{'content-type'}, "$name: type")
            if defined $cgi->{headers}{'content-type'};
        is($res->{content}, $cgi->{content}, "$name: body");
    }
}

subtest '$0 is the script, for FindBin, CGI::Carp and the script itself' => sub {
    same_as_cgi('self.pl', undef, 'a script that finds its configuration by its name');
    like(OstrelTest::slurp($srv->root . '/logs/error_log'), qr/\] self\.pl: stamped warning$/m,
         "CGI::Carp stamps the script's name");
    unlike($srv->error_log, qr/null/, 'never the name of the null device');
    same_as_cgi('other/bin.pl', undef, 'FindBin in a second script finds that one');
    my $root = $srv->root;
    like($srv->get('/perl/self.pl')->{content}, qr/^name=self\.pl /m, 'and the first one again');
};

subtest "CGI.pm's import options hold after the reset of every request" => sub {
    same_as_cgi('options.pl', 'name=%C3%A9t%C3%A9', '-nosticky -utf8 -no_xhtml');
    like($srv->get('/perl/options.pl?name=%C3%A9')->{content}, qr/^length=1 /m,
         '-utf8: the parameter is characters');
    unlike($srv->get('/perl/options.pl')->{content}, qr/\.cgifields/, '-nosticky: no .cgifields');
    same_as_cgi('defaults.pl', 'name=%C3%A9t%C3%A9', 'a script without options keeps the defaults');
    same_as_cgi('options.pl', 'name=%C3%A9t%C3%A9', 'and the first script its own');
};

subtest 'binmode layers on STDOUT, per request' => sub {
    same_as_cgi('layers.pl', undef, ':encoding(UTF-8), :raw, :encoding(iso-8859-1), :crlf, :utf8');
    my $body = $srv->get('/perl/layers.pl')->{content};
    like($body, qr/^first \xe9$/m, 'a new request starts without the last one\'s layers');
    like($body, qr/^caf\xc3\xa9 \xe2\x98\xba$/m, 'UTF-8 bytes under :encoding(UTF-8)');
};

subtest '$, and $\\ in print' => sub {
    same_as_cgi('separators.pl', undef, 'print, printf and say');
    like($srv->get('/perl/separators.pl')->{content}, qr/^a-b-c!$/m, 'joined by $, ended by $\\');
    same_as_cgi('plain.pl', undef, 'a later script sees neither');
};

subtest 'a redirect keeps the status the script gave, and no type of the file' => sub {
    for my $status ('', 301, 303, 307, 308, 201) {
        my ($res, $cgi) = both('redirect.pl', $status);
        is($res->{status}, $cgi->{status}, 'CGI.pm redirect' . ($status ? " -status $status" : '')
            . " answers $cgi->{status}");
        is($res->{headers}{location}, 'http://example.com/target', 'with its Location');
        isnt($res->{headers}{'content-type'} // '', 'text/x-perl', 'never the type of the script file');
    }
    my $res = $srv->get('/perl/redirect.pl');
    is($res->{headers}{'content-type'}, 'text/html; charset=iso-8859-1',
       "the server's own type for redirect bodies");
    $res = $srv->get('/perl/local_redirect.pl');
    is($res->{status}, 301, 'Status 301 with a local Location stays 301');
    is($res->{headers}{location}, '/elsewhere', 'with that Location');
};

subtest "CGI::Carp's fatalsToBrowser" => sub {
    same_as_cgi('fatal.pl', 'die', 'a fatal error goes to the browser');
    like($srv->get('/perl/fatal.pl?die')->{content}, qr{<h1>Software error:</h1>\s*<pre>failed: caught inside}, 'its error page');
    ok($srv->wait_for_log(qr/fatal\.pl: failed: caught inside/), 'and to the log');
    same_as_cgi('fatal.pl', 'live', "an eval inside the script catches its own error");
    for my $run (1, 2) {
        my ($res, $cgi) = both('fatal_syntax.pl');
        is($res->{status}, $cgi->{status}, "a syntax error (request $run): status $cgi->{status}");
        like($res->{content}, qr{<h1>Software error:</h1>\s*<pre>syntax error at \S+/fatal_syntax\.pl line 2\b},
             '... and the error page, as under CGI');
        like($cgi->{content}, qr{<h1>Software error:</h1>\s*<pre>syntax error at }, '(as the CGI run shows)');
    }
    my $res = $srv->get('/perl/bare_die.pl');
    is($res->{status}, 500, 'a script without CGI::Carp still answers 500');
    unlike($res->{content}, qr/no carp here/, "with the server's page");
    ok($srv->wait_for_log(qr/bare_die\.pl: no carp here/), 'and its error in the log');
};

subtest 'a fatal error after some of the page went out' => sub {
    same_as_cgi('fatal_late.pl', undef, 'tell STDOUT tells CGI::Carp the header is out');
    unlike($srv->get('/perl/fatal_late.pl')->{content}, qr/Status: 500|Content-type/i,
           'no second header in the page');
};

subtest 'exit inside an eval leaves $@ empty' => sub {
    same_as_cgi('exit_eval.pl', undef, 'a page that ends in exit, under an error handler');
    is($srv->get('/perl/exit_errsv.pl')->{content}, "[] [false] [] [0]\n",
       '$@ as a string, a boolean, a reference and a length');
};

subtest 'characters without a layer go out as Latin-1' => sub {
    same_as_cgi('latin1.pl', undef, 'print, printf, syswrite and write');
    is($srv->get('/perl/latin1.pl')->{content}, "caf\xe9\n" x 4, 'one byte for the e acute');
};

subtest 'the output of child processes reaches the response, in order' => sub {
    same_as_cgi('children.pl', undef, 'system, a piped open, 200 KB from a child');
    is($srv->get('/perl/children.pl')->{content},
       "fileno=1,0\nbefore\nchild\nafter\nPIPED\n" . ("x" x 200000) . "\nend\n", 'in the order they were written');
    same_as_cgi('child_header.pl', undef, 'a child that prints the CGI header');
    unlike($srv->stderr_output, qr/child|PIPED|xxxx/, "nothing in the server's own output");
};

done_testing;
