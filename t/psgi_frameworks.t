# Real frameworks under Plack::Handler::Ostrel: a Dancer2 and a
# Mojolicious application (t/psgi/*/app.psgi), each mounted under a
# location, serve routes with parameters, a POST form, JSON, a static
# file, error pages and a redirect to a URL under their mount point.
use strict;
use warnings;
use Test::More;
use JSON::PP ();
use OstrelTest;

my %apps = (
    dancer2 => { module => 'Dancer2',     mount => '/dancer', env => 'On' },
    mojo    => { module => 'Mojolicious', mount => '/mojo',   env => 'Off' },
);
my $repo = OstrelTest::repo_dir();
my $conf = OstrelTest::base_conf() . <<'CONF';
UseCanonicalName Off
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule Plack::Handler::Ostrel
CONF
for my $name (sort keys %apps) {
    my $a = $apps{$name};
    $a->{available} = eval "require $a->{module}; 1";
    next unless $a->{available};
    # The Dancer2 location keeps the CGI variables in %ENV (the default),
    # the Mojolicious one does without.
    $conf .= <<CONF;
<Location $a->{mount}>
  SetHandler perl-script
  PerlSetupEnv $a->{env}
  PerlHandler Plack::Handler::Ostrel
  PerlSetVar psgi_app $repo/t/psgi/$name/app.psgi
</Location>
CONF
}
plan skip_all => 'neither Dancer2 nor Mojolicious is installed'
  unless grep { $_->{available} } values %apps;

my $srv = OstrelTest->new(conf => $conf);

for my $name (sort keys %apps) {
    my $a = $apps{$name};
    my $m = $a->{mount};
    subtest $name => sub {
        plan skip_all => "$a->{module} is not installed" unless $a->{available};

        my $res = $srv->get("$m/hello/world?n=2");
        is($res->{status}, 200, 'a route with parameters');
        is($res->{content}, 'Hello, world Hello, world');

        $res = $srv->http->post_form($srv->url("$m/form"), { name => 'Ann Lee', age => 7 });
        is($res->{status}, 200, 'a POST form');
        is($res->{content}, 'name=Ann Lee;age=7');

        $res = $srv->get("$m/json/42");
        is($res->{status}, 200, 'JSON');
        like($res->{headers}{'content-type'}, qr{^application/json}i);
        is_deeply(eval { JSON::PP::decode_json($res->{content}) }, { id => 42, list => [ 1, 2, 3 ] });

        $res = $srv->get("$m/static.txt");
        is($res->{status}, 200, 'a static file');
        is($res->{content}, "a static file\n");
        like($res->{headers}{'content-type'}, qr{^text/plain});

        $res = $srv->get("$m/fail");
        is($res->{status}, 500, 'a route that dies gets the error page');
        like($res->{content}, qr/Internal Server Error|Server Error/i);
        unlike($res->{content}, qr/the route failed/, 'without the error text');

        $res = $srv->get("$m/no/such/page");
        is($res->{status}, 404, 'not found page');

        $res = $srv->get("$m/away");
        is($res->{status}, 302, 'a redirect');
        is($res->{headers}{location}, $srv->url("$m/hello/there"), 'under the mount point');

        $res = $srv->request(HEAD => "$m/hello/world");
        is($res->{status}, 200, 'HEAD');
        is($res->{content} // '', '', 'without a body');
    };
}

unlike($srv->error_log, qr/Plack::Handler::Ostrel/, 'no adapter errors') or diag $srv->error_log;
is($srv->stop, 0, 'the server stops cleanly');
done_testing;
