# Error responses: the built-in 404 page and ErrorDocument in its three
# forms (literal text, local URI by internal redirect, remote URL by 302),
# also when a module sets the custom response (test-custom).
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
<Location /lit>
  ErrorDocument 404 "Nothing here, friend
</Location>
<Location /local>
  ErrorDocument 404 /errors/missing.html
</Location>
<Location /viainfo>
  ErrorDocument 404 /info
</Location>
<Location /remote>
  ErrorDocument 404 http://errors.example.invalid/oops
</Location>
<Location /info>
  SetHandler test-info
</Location>
<Location /custom>
  SetHandler test-custom
</Location>
CONF
    files => {
        'htdocs/errors/missing.html' => "<p>our own missing page</p>\n",
        'htdocs/lit/.keep' => '', 'htdocs/local/.keep' => '', 'htdocs/remote/.keep' => '',
    },
);

subtest 'built-in 404' => sub {
    my $res = $srv->get('/nothing-here.html');
    is($res->{status}, 404, 'status');
    like($res->{headers}{'content-type'} // '', qr{^text/html}, 'HTML');
    like($res->{content}, qr/not found/i, 'says not found');
    unlike($res->{content}, qr/<script/i, 'no markup from the URI');
    $res = $srv->get('/%3Cscript%3Ealert(1)%3C/script%3E');
    is($res->{status}, 404, 'a URI with markup is 404');
    unlike($res->{content}, qr/<script>/i, 'and the markup is escaped in the body');
};

subtest 'ErrorDocument forms' => sub {
    my $res = $srv->get('/lit/missing');
    is($res->{status}, 404, 'literal: status kept');
    like($res->{content}, qr/^Nothing here, friend/, 'literal: the text, without the quote');

    $res = $srv->get('/local/missing');
    is($res->{status}, 404, 'local URI: status kept');
    is($res->{content}, "<p>our own missing page</p>\n", 'local URI: that document');
    like($res->{headers}{'content-type'} // '', qr{^text/html}, 'local URI: its type');

    $res = $srv->get('/viainfo/missing?q=1');
    is($res->{status}, 404, 'redirect to a handler: status kept');
    like($res->{content}, qr{^uri: /info$}m, 'the handler runs for the error URI');
    like($res->{content}, qr{^prev_uri: /viainfo/missing$}m, 'linked to the failed request');
    like($res->{content}, qr{^redirect_url: /viainfo/missing$}m, 'REDIRECT_URL set');
    like($res->{content}, qr{^initial: 0$}m, 'not the initial request');

    $res = $srv->get('/remote/missing');
    is($res->{status}, 302, 'remote URL: 302');
    is($res->{headers}{location}, 'http://errors.example.invalid/oops', 'Location');

    $res = $srv->get('/lit/');
    isnt($res->{status}, 404, 'an existing directory is not an error');
};

subtest 'custom responses set by a module' => sub {
    for my $case (
        [ 'status=410&text=%22Gone+away+for+good', 410, qr/^Gone away for good/ ],
        [ 'status=403&text=/errors/missing.html',  403, qr{^<p>our own missing page</p>} ],
        [ 'status=404',                            404, qr/not found/i ],
        [ 'status=500&text=%22Broken+on+purpose',  500, qr/^Broken on purpose/ ],
    ) {
        my ($query, $status, $body) = @$case;
        my $res = $srv->get("/custom?$query");
        is($res->{status}, $status, "$query: status");
        like($res->{content}, $body, "$query: body");
    }
    my $res = $srv->get('/custom?status=503&text=http://elsewhere.example.invalid/');
    is($res->{status}, 302, 'URL text: 302');
    is($res->{headers}{location}, 'http://elsewhere.example.invalid/', 'to that URL');
};

subtest 'an error document that is itself missing' => sub {
    my $s = OstrelTest->new(
        conf => OstrelTest::base_conf() . "ErrorDocument 404 /also-missing.html\n");
    my $res = $s->get('/missing');
    is($res->{status}, 404, 'still 404');
    ok($s->alive, 'no loop, server alive');
    $s->stop;
};

is($srv->stop, 0, 'clean stop');
done_testing;
