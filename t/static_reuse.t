# A thread keeps the descriptors of small files it served lately: what it
# sends must still be what the name leads to now. One thread, so every
# request meets the kept descriptor.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $SECRET = 'TOP-SECRET-51b7';
my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf(threads => 1) . <<'CONF',
<Directory {{ROOT}}/htdocs>
  Options FollowSymLinks
</Directory>
CONF
    files => {
        'secret.txt'      => "$SECRET\n",
        'htdocs/page.txt' => "first version\n",
    },
);
my $h = $srv->root . '/htdocs';

sub fetch {
    my ($path) = @_;
    my ($raw) = $srv->raw("GET $path HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    my ($status) = $raw =~ m{^HTTP/1\.[01] (\d{3})};
    my ($body) = $raw =~ /\r\n\r\n(.*)\z/s;
    return ($status // 0, $body // '');
}

sub replace {
    my ($content) = @_;
    open my $fh, '>', "$h/page.new" or die $!;
    print $fh $content;
    close $fh;
    rename "$h/page.new", "$h/page.txt" or die $!;
}

my ($status, $body) = fetch('/page.txt') for 1 .. 2;
($status, $body) = fetch('/page.txt');
is($body, "first version\n", 'served');

replace("second, longer version\n");
($status, $body) = fetch('/page.txt');
is($body, "second, longer version\n", 'a file renamed over the name is the one sent');

# Same size, written in place: the same file, read anew.
open my $fh, '+<', "$h/page.txt" or die $!;
print $fh "SECOND, longer version\n";
close $fh;
($status, $body) = fetch('/page.txt');
is($body, "SECOND, longer version\n", 'a file written in place is read anew');

unlink "$h/page.txt" or die $!;
($status) = fetch('/page.txt');
is($status, 404, 'a removed file is gone');

replace("third version\n");
fetch('/page.txt');
unlink "$h/page.txt" or die $!;
symlink '../secret.txt', "$h/page.txt" or die $!;
($status, $body) = fetch('/page.txt');
is($status, 200, 'a link put in its place is followed (FollowSymLinks, out of the tree too)');
is($body, "$SECRET\n", 'to what it leads to now');

done_testing;
