# Restarts (SIGHUP): with the module loaded from its library every restart
# starts a fresh interpreter; with the module linked into ostrel-perl the
# interpreter lives on, runs the restart handlers and, with
# PerlFreshRestart, reloads the modules.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(sleep);
use OstrelTest;

package OstrelTest::Linked {
    our @ISA = ('OstrelTest');
    sub binary { File::Spec->catfile(OstrelTest::build_dir(), 'bin', 'ostrel-perl') }
    sub command {
        my ($self, @extra) = @_;
        return (binary(), '-f', $self->conf_file, '-d', $self->root, @extra);
    }
    sub start {
        my ($self) = @_;
        no warnings 'redefine';
        local *OstrelTest::binary = \&binary;
        return $self->SUPER::start;
    }
}

my $gen = <<'PERL';
package My::Gen;
use strict;
use warnings;
our $born;
$born //= join '-', $$, time, int(rand(1e9));
our $code = 'v1';
sub handler {
    my $r = shift;
    $r->send_http_header('text/plain');
    $r->print("born=$born code=$code starting=$Ostrel::Server::Starting\n");
    return 0;
}
sub restart {
    my $r = shift;
    open my $fh, '>>', $r->dir_config('Root') . '/restarts.txt' or die $!;
    print {$fh} "restarting=$Ostrel::Server::ReStarting\n";
    close $fh;
    return 0;
}
1;
PERL

my $location = <<'CONF';
PerlModule My::Gen
<Location /gen>
  SetHandler perl-script
  PerlHandler My::Gen
</Location>
CONF

sub born_of {
    my ($srv) = @_;
    my $res = $srv->get('/gen');
    return undef unless $res->{status} == 200;
    return $res->{content} =~ /born=(\S+) code=(\S+)/ ? [$1, $2] : undef;
}

# Waits until the server answers with a different interpreter or code.
sub wait_change {
    my ($srv, $old) = @_;
    for (1 .. 200) {
        my $now = born_of($srv);
        return $now if $now && ($now->[0] ne $old->[0] || $now->[1] ne $old->[1]);
        sleep 0.05;
    }
    return undef;
}

subtest 'module library: a fresh interpreter at every restart' => sub {
    my $srv = OstrelTest->new(
        conf  => OstrelTest::base_conf()
            . "LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so\n" . $location,
        files => { 'lib/perl/My/Gen.pm' => $gen },
    );
    my $cur = born_of($srv);
    ok($cur, 'answers') or return;
    my %seen = ($cur->[0] => 1);
    my $fresh = 0;
    for my $n (1 .. 10) {
        $srv->signal('HUP');
        my $next = wait_change($srv, $cur) or last;
        $fresh++ unless $seen{ $next->[0] }++;
        $cur = $next;
    }
    is($fresh, 10, 'ten restarts, ten fresh interpreters');
    ok($srv->alive, 'server still runs');
    is($srv->stop, 0, 'stops');
};

subtest 'linked module: restart handlers and PerlFreshRestart' => sub {
    my $srv = OstrelTest::Linked->new(
        conf => OstrelTest::base_conf() . $location . <<'CONF',
PerlSetVar Root {{ROOT}}
PerlRestartHandler My::Gen::restart
PerlFreshRestart On
CONF
        files => { 'lib/perl/My/Gen.pm' => $gen },
    );
    my $first = born_of($srv);
    ok($first, 'answers') or return;
    my $restarts = $srv->root . '/restarts.txt';
    unlink $restarts;
    my $lines = sub { open my $fh, '<', $restarts or return 0; my @l = <$fh>; scalar @l };
    for my $n (1 .. 10) {
        $srv->signal('HUP');
        for (1 .. 200) { last if $lines->() >= $n && born_of($srv); sleep 0.05 }
    }
    is($lines->(), 10, 'the restart handler ran at each of ten restarts')
        or diag($srv->error_log . $srv->stderr_output);
    open my $fh, '<', $restarts;
    my @l = <$fh>;
    is(scalar(grep { $_ eq "restarting=1\n" } @l), 10, 'with $Ostrel::Server::ReStarting 1');
    my $now = born_of($srv);
    is($now->[0], $first->[0], 'the same interpreter throughout');
    like($srv->get('/gen')->{content}, qr/starting=0/, 'Starting is 0 after a restart');

    (my $v2 = $gen) =~ s/our \$code = 'v1';/our \$code = 'v2';/;
    $srv->write_file('lib/perl/My/Gen.pm', $v2);
    $srv->signal('HUP');
    my $changed = wait_change($srv, $now);
    is($changed && $changed->[1], 'v2', 'PerlFreshRestart reloads the module');
    ok($srv->alive, 'server still runs');
    is($srv->stop, 0, 'stops');
};

done_testing;
