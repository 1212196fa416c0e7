# Choosing what serves a URI: Alias, SetHandler in <Location>, <Directory>
# and <Files>/<FilesMatch>, AddHandler by extension, SetHandler none.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
Alias /files/ {{ROOT}}/other/
Alias /single {{ROOT}}/single.txt
AddHandler test-info .info
<Location /tools>
  SetHandler test-info
</Location>
<Location /tools/plain>
  SetHandler none
</Location>
<Directory {{ROOT}}/htdocs/bydir>
  SetHandler test-info
</Directory>
<FilesMatch "\.finfo$">
  SetHandler test-info
</FilesMatch>
<Files exact.name>
  SetHandler test-info
</Files>
<LocationMatch "^/lm/[0-9]+$">
  SetHandler test-info
</LocationMatch>
<DirectoryMatch "^{{ROOT}}/htdocs/dm[0-9]/?$">
  SetHandler test-info
</DirectoryMatch>
CONF
    files => {
        'other/a.txt'              => "from the alias\n",
        'other/deep/b.txt'         => "deep alias\n",
        'single.txt'               => "single file alias\n",
        'htdocs/x.info'            => "raw info file\n",
        'htdocs/tools/plain/p.txt' => "plain under tools\n",
        'htdocs/bydir/any.txt'     => "should not be sent\n",
        'htdocs/f.finfo'           => "should not be sent\n",
        'htdocs/exact.name'        => "should not be sent\n",
        'htdocs/page.txt'          => "page\n",
        'htdocs/lm/abc'            => "not matched\n",
        'htdocs/dm1/f.txt'         => "should not be sent\n",
        'htdocs/dmx/f.txt'         => "not matched either\n",
    },
);

subtest 'Alias' => sub {
    for my $case ([ '/files/a.txt', "from the alias\n" ], [ '/files/deep/b.txt', "deep alias\n" ],
                  [ '/single', "single file alias\n" ]) {
        my $res = $srv->get($case->[0]);
        is($res->{status}, 200, "$case->[0]: 200");
        is($res->{content}, $case->[1], "$case->[0]: the aliased file");
    }
    is($srv->get('/files/none.txt')->{status}, 404, 'missing under an alias: 404');
    is($srv->get('/other/a.txt')->{status}, 404, 'the target is not under the document root');
};

subtest 'handlers chosen by configuration' => sub {
    for my $case (
        [ '/x.info',           'AddHandler by extension' ],
        [ '/tools/anything',   'SetHandler in <Location>' ],
        [ '/bydir/any.txt',    'SetHandler in <Directory>' ],
        [ '/f.finfo',          'SetHandler in <FilesMatch>' ],
        [ '/exact.name',       'SetHandler in <Files>' ],
        [ '/lm/42',            'SetHandler in <LocationMatch>' ],
        [ '/dm1/f.txt',        'SetHandler in <DirectoryMatch>' ],
    ) {
        my ($path, $name) = @$case;
        my $res = $srv->get("$path?k=v");
        is($res->{status}, 200, "$name: 200");
        like($res->{content}, qr/^uri: \Q$path\E$/m, "$name: test-info ran");
        like($res->{content}, qr/^args: k=v$/m, "$name: with the query");
        like($res->{headers}{'content-type'} // '', qr{^text/plain}, "$name: its type");
    }
    my $res = $srv->get('/tools/plain/p.txt');
    is($res->{content}, "plain under tools\n", 'SetHandler none restores the default handler');
    is($srv->get('/page.txt')->{content}, "page\n", 'elsewhere files are files');
    is($srv->get('/lm/abc')->{content}, "not matched\n", '<LocationMatch> only where it matches');
    is($srv->get('/dmx/f.txt')->{content}, "not matched either\n",
       '<DirectoryMatch> only where it matches');
};

is($srv->stop, 0, 'clean stop');
done_testing;
