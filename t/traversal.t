# Paths that try to leave the document root: dot segments (plain and
# percent-encoded), encoded slashes and NUL bytes never do, with or
# without symbolic links on the way. Symbolic links are the
# administrator's: under Options FollowSymLinks they are followed wherever
# they lead, under SymLinksIfOwnerMatch where link and target have the
# same owner, and otherwise not at all. A secret file lies beside htdocs:
# only a link may serve it.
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
<Directory {{ROOT}}/htdocs/owner>
  Options SymLinksIfOwnerMatch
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
            my $root = OstrelTest::dirname_of($h);
            symlink "$root/outside",       "$h/absdir"      or die $!;
            symlink '../page.txt',         "$h/nofollow/inlink.txt"  or die $!;
            symlink '../../secret.txt',    "$h/nofollow/outlink.txt" or die $!;
            symlink '../outdir',           "$h/nofollow/viadir"      or die $!;
            mkdir "$h/owner";
            symlink '../../secret.txt',    "$h/owner/mine.txt"   or die $!;
            symlink '../../outside/theirs.txt', "$h/owner/theirs.txt" or die $!;
            symlink '../../outside',       "$h/owner/dir"        or die $!;
            mkdir "$root/outside";
            open my $t, '>', "$root/outside/theirs.txt" or die $!;
            print $t "another owner's file\n";
            close $t;
            if ($> == 0) {
                chown scalar(getpwnam('nobody') // 65534), -1, "$root/outside/theirs.txt"
                    or die "chown: $!";
            }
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
        # a link on the way changes nothing about the URI's own ".."
        '/outdir/../../secret.txt', '/outdir/%2e%2e/%2e%2e/secret.txt',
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
    # path, status, what the body holds (for 200)
    my @cases = (
        [ '/inlink.txt',          200, qr/public page/ ],
        [ '/outlink.txt',         200, qr/\Q$SECRET\E outside/ ],
        [ '/outdir/secret2.txt',  200, qr/\Q$SECRET\E in a directory outside/ ],
        [ '/absdir/secret2.txt',  200, qr/\Q$SECRET\E in a directory outside/ ],
        [ '/nofollow/real.txt',   200, qr/real file/ ],
        [ '/nofollow/inlink.txt', 403 ],
        [ '/nofollow/outlink.txt', 403 ],
        [ '/nofollow/viadir/secret2.txt', 403 ],
        [ '/owner/mine.txt',      200, qr/\Q$SECRET\E outside/ ],
        [ '/owner/dir/secret2.txt', 200, qr/\Q$SECRET\E in a directory outside/ ],
    );
    push @cases, [ '/owner/theirs.txt', 403 ] if $> == 0;
    for my $case (@cases) {
        my ($path, $want, $body) = @$case;
        my ($status, $raw) = fetch($path);
        is($status, $want, "$path: $want");
        if ($body) {
            like($raw, $body, "$path: the link's target");
        } else {
            unlike($raw, qr/\Q$SECRET\E|another owner/, "$path: nothing of the target");
        }
    }
    unlike($srv->error_log, qr/leads outside the document tree/, 'no link was taken for a climb');
};

ok($srv->alive, 'server alive');
is($srv->stop, 0, 'clean stop');
done_testing;
