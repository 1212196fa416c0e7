# Paths that try to leave the document root: dot segments (plain and
# percent-encoded), encoded slashes, NUL bytes, and symbolic links pointing
# outside the tree, with and without Options FollowSymLinks. A secret file
# lies beside htdocs; it must never be served.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $SECRET = 'TOP-SECRET-9f3c1e';
my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
<Directory {{ROOT}}/htdocs>
  Options FollowSymLinks
</Directory>
<Directory {{ROOT}}/htdocs/nofollow>
  Options None
</Directory>
Alias /alias/ {{ROOT}}/htdocs/sub/
<Location /subreq>
  SetHandler test-subreq
</Location>
CONF
    files => {
        'secret.txt'              => "$SECRET outside\n",
        'outside/secret2.txt'     => "$SECRET in a directory outside\n",
        'htdocs/page.txt'         => "public page\n",
        'htdocs/sub/inner.txt'    => "inner\n",
        'htdocs/nofollow/real.txt' => "real file\n",
        'htdocs/zz-links' => sub {
            my $h = OstrelTest::dirname_of($_[0]);
            symlink 'page.txt',            "$h/inlink.txt"  or die $!;
            symlink '../secret.txt',       "$h/outlink.txt" or die $!;
            symlink '../outside',          "$h/outdir"      or die $!;
            symlink '/etc',                "$h/etc"         or die $!;
            symlink '../page.txt',         "$h/nofollow/inlink.txt"  or die $!;
            symlink '../../secret.txt',    "$h/nofollow/outlink.txt" or die $!;
            open my $fh, '>', $_[0] or die $!;
        },
    },
);

sub fetch {
    my ($path) = @_;
    my ($raw) = $srv->raw("GET $path HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    my ($status) = $raw =~ m{^HTTP/1\.[01] (\d{3})};
    return ($status // 0, $raw);
}

subtest 'dot segments and encodings' => sub {
    for my $path (
        '/../secret.txt', '/../../secret.txt', '/./../secret.txt', '/sub/../../secret.txt',
        '//../secret.txt', '/%2e%2e/secret.txt', '/%2E%2E/secret.txt', '/.%2e/secret.txt',
        '/%2e./secret.txt', '/sub/%2e%2e/%2e%2e/secret.txt', '/..%2fsecret.txt',
        '/%2e%2e%2fsecret.txt', '/sub/..%2f..%2fsecret.txt', '/..%5csecret.txt',
        '/%252e%252e/secret.txt', '/page.txt%00', '/../secret.txt%00.html',
        '/alias/../../secret.txt', '/alias/%2e%2e/%2e%2e/secret.txt',
        '/../outside/secret2.txt', 'http://localhost/../secret.txt',
        '/subreq?/../secret.txt', '/subreq?run=/../secret.txt',
        '/subreq?run=/%2e%2e/secret.txt',
    ) {
        my ($status, $raw) = fetch($path);
        unlike($raw, qr/\Q$SECRET\E/, "$path: secret not sent");
        isnt($status, 0, "$path: answered");
    }
    my ($status, $raw) = fetch('/sub/../page.txt');
    is($status, 200, 'a dot segment that stays inside works');
    like($raw, qr/public page/, 'and serves the file');
    ($status) = fetch('/page.txt%00');
    isnt($status, 200, 'a NUL byte does not name the file before it');
};

subtest 'symbolic links' => sub {
    my ($status, $raw) = fetch('/inlink.txt');
    is($status, 200, 'FollowSymLinks: a link inside the tree is followed');
    like($raw, qr/public page/, 'to its target');
    for my $path ('/outlink.txt', '/outdir/secret2.txt', '/etc/passwd',
                  '/nofollow/inlink.txt', '/nofollow/outlink.txt') {
        ($status, $raw) = fetch($path);
        ok($status == 403 || $status == 404, "$path: refused ($status)");
        unlike($raw, qr/\Q$SECRET\E|root:x:0:/, "$path: nothing from outside");
    }
    ($status) = fetch('/nofollow/real.txt');
    is($status, 200, 'a real file where links are not followed is served');
};

ok($srv->alive, 'server alive');
is($srv->stop, 0, 'clean stop');
done_testing;
