# Ostrel::Server from Perl: the walk along three virtual hosts, the field
# accessors and their setters, usage and type errors, register_cleanup
# running once each time the configuration pool is cleared (start-up's
# first pass, restart, stop), and a server object kept from an earlier
# configuration refused once that configuration is gone.
use strict;
use warnings;
use Test::More;
use JSON::PP;
use Time::HiRes qw(sleep);
use OstrelTest;

package OstrelTest::Linked {
    our @ISA = ('OstrelTest');
    sub binary { File::Spec->catfile(OstrelTest::build_dir(), 'bin', 'ostrel-perl') }
    sub start {
        my ($self) = @_;
        no warnings 'redefine';
        local *OstrelTest::binary = \&binary;
        return $self->SUPER::start;
    }
}

my $startup = <<'PERL';
package My::Srv;
use strict;
use warnings;
use Ostrel ();
use JSON::PP;
our $first //= Ostrel->server;
sub note_cleanup {
    my $r = shift;
    open my $fh, '>>', "$ENV{SRV_ROOT}/cleanups.txt" or die $!;
    print {$fh} join(' ', @_ ? 'code' : 'named', $$, $r->uri, $r->server->server_hostname), "\n";
    close $fh;
    return 0;
}
Ostrel::Server->register_cleanup(sub { note_cleanup(shift, 'code') });
Ostrel->server->next->register_cleanup('My::Srv::note_cleanup');
sub show { my $v = shift; defined $v ? $v : 'undef' }
sub handler {
    my $r = shift;
    my %out;
    my @walk;
    for (my $s = Ostrel->server; $s; $s = $s->next) {
        push @walk, [ show($s->server_hostname), $s->is_virtual, $s->names ];
    }
    $out{walk} = \@walk;
    my $s = $r->server;
    my $old = $s->port(70000);
    $out{port} = [ $old, $s->port, $s->port($old), $s->port ];
    $out{timeout} = [ $s->timeout(0), $s->timeout(33), $s->timeout, $s->timeout($out{timeout_old} = 10) ];
    $out{admin} = $s->server_admin('ignored', 'too');
    $out{error_fname} = show($s->error_fname);
    $out{ids} = [ $s->uid == $<, $s->gid == (split ' ', $()[0] ];
    $out{first} = eval { $first->server_hostname } // "$@";
    my @err;
    for my $code (
        sub { Ostrel::Server::next() },
        sub { Ostrel::Server::timeout($s, 1, 2) },
        sub { Ostrel::Server::register_cleanup($s) },
        sub { Ostrel::Server::server_hostname('nope') },
        sub { Ostrel::Server::port(bless {}, 'Ostrel::Server') },
        sub { Ostrel::Server::names($r) },
    ) {
        push @err, eval { $code->(); 1 } ? 'no error' : "$@";
    }
    $out{errors} = \@err;
    $r->send_http_header('application/json');
    print JSON::PP->new->canonical->encode(\%out);
    return 0;
}
1;
PERL

my $conf = <<'CONF';
NameVirtualHost 127.0.0.1:{{PORT}}
<VirtualHost 127.0.0.1:{{PORT}}>
  ServerName one.test
  ServerAlias www.one.test
</VirtualHost>
<VirtualHost 127.0.0.1:{{PORT}}>
  ServerName two.test
</VirtualHost>
<VirtualHost 127.0.0.1:{{PORT}}>
  ServerName three.test
</VirtualHost>
PerlPassEnv SRV_ROOT
PerlRequire conf/srv.pl
<Location /srv>
  SetHandler perl-script
  PerlHandler My::Srv
</Location>
CONF

sub cleanups {
    my ($srv) = @_;
    open my $fh, '<', $srv->root . '/cleanups.txt' or return [];
    return [ map { chomp; $_ } <$fh> ];
}

sub wait_cleanups {
    my ($srv, $n) = @_;
    for (1 .. 200) {
        return 1 if @{ cleanups($srv) } >= $n;
        sleep 0.05;
    }
    return 0;
}

# SRV_ROOT reaches the configuration-time code through the environment.
local $ENV{SRV_ROOT};
my $srv = OstrelTest->new(start => 0, conf => OstrelTest::base_conf()
    . "LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so\n" . $conf,
    files => { 'conf/srv.pl' => $startup });
$ENV{SRV_ROOT} = $srv->root;
$srv->start;

my $res = $srv->get('/srv');
is($res->{status}, 200, 'handler answered') or diag($res->{content}, $srv->error_log);
my $out = decode_json($res->{content});

subtest 'next walks every virtual host' => sub {
    is_deeply($out->{walk}, [ [ 'localhost', 0, [] ], [ 'one.test', 1, ['www.one.test'] ],
                              [ 'two.test', 1, [] ], [ 'three.test', 1, [] ] ],
              'main server, then the three hosts, then undef');
};

subtest 'fields' => sub {
    my ($old, $after, $again, $back) = @{ $out->{port} };
    is($after, 4464, 'port(70000) keeps 16 bits');
    is($again, 4464, 'and returns what was there');
    is($back, $old, 'the old port is back');
    is_deeply($out->{timeout}, [ 10, 10, 33, 33 ], 'timeout(0) changes nothing, timeout(33) sets');
    is($out->{admin}, 'admin@localhost', 'server_admin ignores extra arguments');
    like($out->{error_fname}, qr{logs/error_log$}, 'error_fname');
    is_deeply($out->{ids}, [ 1, 1 ], 'uid and gid of the process');
    is($out->{first}, 'localhost', 'a server object from start-up works in a request');
};

subtest 'errors' => sub {
    my @want = (
        qr/^Usage: Ostrel::Server::next\(server\)/,
        qr/^Usage: Ostrel::Server::timeout\(server, set=0\)/,
        qr/^Usage: Ostrel::Server::register_cleanup\(self, cv\)/,
        qr/^server is not of type Ostrel::Server/,
        qr/^server is not of type Ostrel::Server/,
        qr/^server is not of type Ostrel::Server/,
    );
    like($out->{errors}[$_], $want[$_], "case $_") for 0 .. $#want;
};

subtest 'register_cleanup runs when the configuration pool is cleared' => sub {
    # the first configuration pass ended with a clear already
    ok(wait_cleanups($srv, 2), 'the first pass ran both cleanups') or diag(explain(cleanups($srv)));
    my $pid = $srv->pid;
    my @first = @{ cleanups($srv) };
    is(scalar @first, 2, 'once each');
    like($first[0], qr/^named $pid Ostrel::Server::register_cleanup one\.test$/,
         'a handler name, on the server it was registered for (last registered runs first)');
    like($first[1], qr/^code $pid Ostrel::Server::register_cleanup localhost$/,
         'an anonymous sub kept alive, on the main server for a class call');
    $srv->signal('HUP');
    ok(wait_cleanups($srv, 4), 'a restart runs them again');
    my $res2;
    for (1 .. 100) { $res2 = $srv->get('/srv'); last if $res2->{status} == 200; sleep 0.05 }
    is($res2->{status}, 200, 'served after the restart');
    is($srv->stop, 0, 'stopped');
    ok(wait_cleanups($srv, 6), 'the stop runs them once more');
    is(scalar @{ cleanups($srv) }, 6, 'and never twice');
};

subtest 'linked in: a server object from the first pass is refused' => sub {
    my $linked = OstrelTest::Linked->new(start => 0, conf => OstrelTest::base_conf() . $conf,
                                         files => { 'conf/srv.pl' => $startup });
    local $ENV{SRV_ROOT} = $linked->root;
    $linked->start;
    my $r = $linked->get('/srv');
    is($r->{status}, 200, 'handler answered') or diag($r->{content}, $linked->error_log);
    my $o = decode_json($r->{content});
    like($o->{first}, qr/^Ostrel::Server object used after its configuration was replaced/,
         'an exception, not the old record');
    is($o->{walk}[0][0], 'localhost', 'Ostrel->server is the server in effect');
    is($linked->stop, 0, 'stopped');
};

done_testing;
