# Per-directory files: read only where AllowOverride permits, their
# directives limited to the allowed groups, errors in them answered with
# 500 and logged with file and line, AccessFileName honoured.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
AccessFileName .access
<Directory {{ROOT}}/htdocs>
  AllowOverride None
</Directory>
<Directory {{ROOT}}/htdocs/all>
  AllowOverride All
</Directory>
<Directory {{ROOT}}/htdocs/fileinfo>
  AllowOverride FileInfo
</Directory>
<Directory {{ROOT}}/htdocs/limit>
  AllowOverride Limit
</Directory>
CONF
    files => {
        'htdocs/none/.access'        => "Order deny,allow\nDeny from all\n",
        'htdocs/none/doc.txt'        => "none\n",
        'htdocs/all/.access'         => "# comment\nAddType text/x-ostrel-special .txt\nErrorDocument 404 \"all-missing\n",
        'htdocs/all/doc.txt'         => "all\n",
        'htdocs/all/deny/.access'    => "Order deny,allow\nDeny from all\n",
        'htdocs/all/deny/doc.txt'    => "denied\n",
        'htdocs/all/broken/.access'  => "AddType text/plain .txt\nNoSuchDirective here\n",
        'htdocs/all/broken/doc.txt'  => "broken\n",
        'htdocs/all/.htaccess'       => "Order deny,allow\nDeny from all\n",
        'htdocs/fileinfo/.access'    => "Order deny,allow\nDeny from all\n",
        'htdocs/fileinfo/doc.txt'    => "fileinfo\n",
        'htdocs/limit/.access'       => "Order deny,allow\nDeny from all\n",
        'htdocs/limit/doc.txt'       => "limit\n",
    },
);

subtest 'AllowOverride decides whether the file is read' => sub {
    my $res = $srv->get('/none/doc.txt');
    is($res->{status}, 200, 'AllowOverride None: the file is ignored');
    $res = $srv->get('/all/doc.txt');
    is($res->{status}, 200, 'AllowOverride All: served');
    like($res->{headers}{'content-type'} // '', qr{^text/x-ostrel-special}, 'its AddType applies');
    $res = $srv->get('/all/missing.txt');
    is($res->{status}, 404, 'missing file');
    like($res->{content}, qr/^all-missing/, 'its ErrorDocument applies');
    is($srv->get('/all/deny/doc.txt')->{status}, 403, 'a nested file adds to the parent one');
    is($srv->get('/limit/doc.txt')->{status}, 403, 'AllowOverride Limit: Deny applies');
};

subtest 'errors in per-directory files' => sub {
    my $res = $srv->get('/all/broken/doc.txt');
    is($res->{status}, 500, 'unknown directive: 500');
    ok($srv->wait_for_log(qr{all/broken/\.access:2:.*NoSuchDirective|NoSuchDirective.*all/broken/\.access}),
       'logged with the file (and line)') or diag($srv->error_log);
    $res = $srv->get('/fileinfo/doc.txt');
    is($res->{status}, 500, 'a directive outside the allowed groups: 500');
    ok($srv->wait_for_log(qr{fileinfo/\.access.*(?:Order|not allowed)|(?:Order|not allowed).*fileinfo/\.access}),
       'logged with the file') or diag($srv->error_log);
    is($srv->get('/none/doc.txt')->{status}, 200, 'other directories unaffected');
};

ok($srv->alive, 'server alive');
is($srv->stop, 0, 'clean stop');
done_testing;
