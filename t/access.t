# Access control: Order/Allow/Deny by address and network, <Limit> method
# masks, and authentication (Require valid-user and Require user through
# the test module's TestAuthUser, Satisfy any/all, and test-auth's own
# Basic check).
use strict;
use warnings;
use Test::More;
use MIME::Base64 qw(encode_base64);
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
<Location /denied>
  Order allow,deny
  Allow from all
  Deny from 127.0.0.1
</Location>
<Location /allowed>
  Order deny,allow
  Deny from all
  Allow from 127.0.0.0/8
</Location>
<Location /netmask>
  Order deny,allow
  Deny from all
  Allow from 127.0.0.0/255.0.0.0
</Location>
<Location /partial>
  Order deny,allow
  Deny from all
  Allow from 127.0
</Location>
<Location /othernet>
  Order deny,allow
  Deny from all
  Allow from 10.0.0.0/8
</Location>
<Directory {{ROOT}}/htdocs/limited>
  <Limit POST>
    Order deny,allow
    Deny from all
  </Limit>
  SetHandler test-echo
</Directory>
<Location /private>
  AuthType Basic
  AuthName "Private Area"
  TestAuthUser alice secret
  Require valid-user
</Location>
<Location /bobonly>
  AuthType Basic
  AuthName "Bob"
  TestAuthUser alice secret
  Require user bob
</Location>
<Location /either>
  AuthType Basic
  AuthName "Either"
  TestAuthUser alice secret
  Require valid-user
  Order deny,allow
  Deny from all
  Allow from 127.0.0.1
  Satisfy any
</Location>
<Location /both>
  AuthType Basic
  AuthName "Both"
  TestAuthUser alice secret
  Require valid-user
  Order deny,allow
  Deny from all
  Allow from 127.0.0.1
  Satisfy all
</Location>
<Location /handlerauth>
  AuthType Basic
  AuthName "Handler"
  SetHandler test-auth
</Location>
CONF
    files => {
        map({ ("htdocs/$_/doc.txt" => "$_ document\n") }
            qw(denied allowed netmask partial othernet limited private bobonly either both)),
    },
);

sub basic { return { Authorization => 'Basic ' . encode_base64(join(':', @_), '') } }

subtest 'Order, Allow, Deny' => sub {
    for my $case ([ 'denied', 403 ], [ 'allowed', 200 ], [ 'netmask', 200 ],
                  [ 'partial', 200 ], [ 'othernet', 403 ]) {
        my ($dir, $want) = @$case;
        my $res = $srv->get("/$dir/doc.txt");
        is($res->{status}, $want, "/$dir: $want");
        is($res->{content}, "$dir document\n", "/$dir: the file") if $want == 200;
    }
    ok($srv->wait_for_log(qr{^.*(?:denied|forbidden|refused).*othernet/doc\.txt}mi),
       'denial logged with the path');
};

subtest '<Limit> restricts only its methods' => sub {
    is($srv->get('/limited/doc.txt')->{status}, 200, 'GET passes');
    is($srv->request('POST', '/limited/doc.txt', { content => 'x' })->{status}, 403, 'POST denied');
};

subtest 'Require valid-user' => sub {
    my $res = $srv->get('/private/doc.txt');
    is($res->{status}, 401, 'no credentials: 401');
    like($res->{headers}{'www-authenticate'} // '', qr/^Basic realm="Private Area"$/,
         'WWW-Authenticate names the realm');
    $res = $srv->get('/private/doc.txt', basic('alice', 'wrong'));
    is($res->{status}, 401, 'wrong password: 401');
    $res = $srv->get('/private/doc.txt', basic('mallory', 'secret'));
    is($res->{status}, 401, 'unknown user: 401');
    $res = $srv->get('/private/doc.txt', { Authorization => 'Basic !!!notbase64' });
    is($res->{status}, 401, 'garbled credentials: 401');
    $res = $srv->get('/private/doc.txt', basic('alice', 'secret'));
    is($res->{status}, 200, 'right credentials: 200');
    is($res->{content}, "private document\n", 'the file');
    ok($srv->wait_for_log(qr{^127\.0\.0\.1 - alice \[[^\]]+\] "GET /private/doc\.txt HTTP/1\.1" 200 }m,
                          5, 'access'), 'access log names the user');
};

subtest 'Require user and Satisfy' => sub {
    is($srv->get('/bobonly/doc.txt', basic('alice', 'secret'))->{status}, 401,
       'Require user bob refuses alice');
    is($srv->get('/either/doc.txt')->{status}, 200, 'Satisfy any: the address suffices');
    is($srv->get('/both/doc.txt')->{status}, 401, 'Satisfy all: the address alone does not');
    is($srv->get('/both/doc.txt', basic('alice', 'secret'))->{status}, 200,
       'Satisfy all: address and user');
};

subtest 'Basic credentials read by a handler' => sub {
    my $res = $srv->get('/handlerauth');
    is($res->{status}, 401, 'no credentials: 401');
    like($res->{headers}{'www-authenticate'} // '', qr/^Basic realm="Handler"$/, 'challenge');
    $res = $srv->get('/handlerauth', basic('alice', 'secret'));
    is($res->{status}, 200, 'alice: 200');
    like($res->{content}, qr/^user: alice$/m, 'the user');
    like($res->{content}, qr/^auth_type: Basic$/m, 'the AuthType');
};

is($srv->stop, 0, 'clean stop');
done_testing;
