# Widely used CGI programs, unchanged, under the script registry, against
# the same programs run as plain CGI: the log analyser AWStats (which finds
# its configuration through its own file name), the git web front end and
# a CGI::Application application. Each must give the same page on the
# first request of the process and on the later ones.
use strict;
use warnings;
use File::Copy qw(copy);
use Test::More;
use OstrelTest;
use OstrelCGI;

my $awstats = '/usr/lib/cgi-bin/awstats.pl';
my $gitweb  = '/usr/lib/cgi-bin/gitweb.cgi';
my $have_git = !system('git --version >/dev/null 2>&1');
my $have_cgiapp = eval { require CGI::Application; 1 };

my $app = <<'PL';
package My::App;
use strict;
use warnings;
use parent 'CGI::Application';
sub setup {
    my $self = shift;
    $self->start_mode('hello');
    $self->mode_param('rm');
    $self->run_modes(hello => 'hello', form => 'form');
}
sub hello {
    my $self = shift;
    my $q = $self->query;
    return $q->start_html('hello') . $q->p('name=' . $q->escapeHTML($q->param('name') // 'nobody'))
        . $q->end_html;
}
sub form {
    my $self = shift;
    my $q = $self->query;
    $self->header_props(-type => 'text/plain', -charset => 'utf-8');
    return join ',', map { "$_=" . $q->param($_) } sort $q->param;
}
package main;
My::App->new->run;
PL

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
<Location /perl>
  SetHandler perl-script
  PerlHandler Ostrel::Registry
  PerlSendHeader On
  PerlSetEnv GITWEB_CONFIG {{ROOT}}/conf/gitweb.conf
</Location>
CONF
    files => { 'htdocs/perl/app.cgi' => $app },
);
my $root = $srv->root;
my $docs = "$root/htdocs";

# What differs between two runs at different moments.
sub timeless {
    my ($text) = @_;
    $text =~ s/\d\d:\d\d:\d\d//g;
    $text =~ s/\b\d+(?:\.\d+)? ?s(?:econds?)?\b//g;
    return $text;
}

sub same_as_cgi {
    my ($uri, $query, $what, %env) = @_;
    (my $file = "$docs$uri") =~ s/\?.*//;
    for my $run (1, 2) {
        my $res = $srv->get("$uri?$query");
        my $cgi = OstrelCGI::run($file, uri => $uri, query => $query, port => $srv->port,
                                 root => $docs, env => \%env,
                                 headers => { Host => '127.0.0.1:' . $srv->port });
        is($res->{status}, $cgi->{status}, "$what, request $run: status $cgi->{status}");
        is($res->{headers}{'content-type'}, $cgi->{headers}{'content-type'}, '... its type');
        ok(length $cgi->{content} > 0 && timeless($res->{content}) eq timeless($cgi->{content}),
           '... the same page') or diag("registry:\n$res->{content}\nCGI:\n$cgi->{content}");
    }
}

subtest 'AWStats finds its configuration by its own name' => sub {
    plan skip_all => 'awstats is not installed' unless -r $awstats;
    mkdir "$root/awdata" or die $!;
    copy($awstats, "$docs/perl/awstats.pl") or die "copy: $!";
    $srv->write_file('logs/site_log', join '', map {
        sprintf qq{127.0.0.1 - - [21/Dec/2026:03:00:%02d +0000] "GET /page%d.html HTTP/1.1" 200 %d "-" "curl/8"\n},
            $_, $_ % 3, 100 + $_ } 0 .. 20);
    $srv->write_file('htdocs/perl/awstats.demo.conf', <<"CONF");
LogFile="$root/logs/site_log"
LogFormat=1
SiteDomain="localhost"
DirData="$root/awdata"
DNSLookup=0
AllowToUpdateStatsFromBrowser=0
CONF
    my ($st, $out) = $srv->run_command($^X, "$docs/perl/awstats.pl", '-config=demo', '-update');
    is($st, 0, 'the statistics are built') or diag($out);
    same_as_cgi('/perl/awstats.pl', 'config=demo&framename=mainright', 'the report');
    unlike($srv->error_log, qr/Couldn't open config file/, 'no missing configuration');
};

subtest 'the git web front end' => sub {
    plan skip_all => 'gitweb and git are not installed' unless -r $gitweb && $have_git;
    copy($gitweb, "$docs/perl/gitweb.cgi") or die "copy: $!";
    my $repos = "$root/repos";
    my $git = "git -c user.email=t\@example.com -c user.name=Tester -c init.defaultBranch=main";
    !system("$git init -q $repos/demo && cd $repos/demo && echo hello > a.txt"
            . " && printf 'caf\\303\\251 \\342\\230\\272\\n' > caf\\303\\251.txt && $git add ."
            . " && $git commit -qm 'first commit, caf\\303\\251' >/dev/null") or die "git failed";
    $srv->write_file('conf/gitweb.conf', "our \$projectroot = '$repos';\n");
    my %env = (GITWEB_CONFIG => "$root/conf/gitweb.conf");
    same_as_cgi('/perl/gitweb.cgi', '', 'the project list', %env);
    same_as_cgi('/perl/gitweb.cgi', 'p=demo/.git;a=summary', 'a summary', %env);
    same_as_cgi('/perl/gitweb.cgi', 'p=demo/.git;a=commit;h=HEAD', 'a commit', %env);
    same_as_cgi('/perl/gitweb.cgi', 'p=demo/.git;a=tree', 'a tree', %env);
    same_as_cgi('/perl/gitweb.cgi', 'p=demo/.git;a=blob_plain;f=caf%C3%A9.txt;hb=HEAD',
                'a file as it is (binmode :raw)', %env);
    same_as_cgi('/perl/gitweb.cgi', 'p=demo/.git;a=rss', 'a feed', %env);
};

subtest 'a CGI::Application application' => sub {
    plan skip_all => 'CGI::Application is not installed' unless $have_cgiapp;
    same_as_cgi('/perl/app.cgi', 'name=first', 'the start mode');
    same_as_cgi('/perl/app.cgi', 'rm=form&b=2&a=1', 'another run mode');
    same_as_cgi('/perl/app.cgi', '', 'and the start mode without parameters');
};

done_testing;
