# A Dancer2 and a Mojolicious::Lite application under Plack::Handler::Ostrel
# in 2 worker processes of one thread each (as ostrel-psgi runs them),
# served a few thousand keep-alive requests by several clients at once: a
# route that grows Perl's stack (a sub called with a million-element list,
# one returning such a list), JSON and plain text. Every answer is right,
# the first JSON answer of each worker included, and no worker is lost.
use strict;
use warnings;
use Test::More;
use HTTP::Tiny;
use JSON::PP ();
use POSIX ();
use OstrelTest;

for my $module (qw(Dancer2 Mojolicious::Lite)) {
    plan skip_all => "$module is not installed" unless eval "require $module; 1";
}

my $dancer = <<'PERL';
package Ostrel::Test::DancerLoad;
use Dancer2;
set logger => 'null';
set show_errors => 0;
sub count { return scalar @_ }
sub many  { return (1) x $_[0] }
get '/grow/:n' => sub {
    my $size = route_parameters->get('n');
    my $n = count((1) x $size);
    my $m = () = many($size);
    return "grown $n/$m";
};
get '/json/:id' => sub { send_as JSON => { id => route_parameters->get('id') + 0, pid => $$ } };
get '/hello' => sub { 'hello' };
__PACKAGE__->to_app;
PERL

my $mojo = <<'PERL';
use Mojolicious::Lite;
app->mode('production');
app->log->level('fatal');
sub count { return scalar @_ }
sub many  { return (1) x $_[0] }
get '/grow/:n' => sub {
    my $c = shift;
    my $size = $c->param('n');
    my $n = count((1) x $size);
    my $m = () = many($size);
    $c->render(text => "grown $n/$m");
};
get '/json/:id' => sub {
    my $c = shift;
    $c->render(json => { id => $c->param('id') + 0, pid => $$ });
};
get '/hello' => sub { shift->render(text => 'hello') };
app->start;
PERL

my $conf = OstrelTest::base_conf(threads => 1) . <<'CONF';
ServerProcesses 2
UseCanonicalName Off
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule Plack::Handler::Ostrel
<Location /dancer>
  SetHandler perl-script
  PerlSetupEnv Off
  PerlHandler Plack::Handler::Ostrel
  PerlSetVar psgi_app conf/dancer.psgi
</Location>
<Location /mojo>
  SetHandler perl-script
  PerlSetupEnv Off
  PerlHandler Plack::Handler::Ostrel
  PerlSetVar psgi_app conf/mojo.psgi
</Location>
CONF

my $srv = OstrelTest->new(conf => $conf,
                          files => { 'conf/dancer.psgi' => $dancer, 'conf/mojo.psgi' => $mojo });
my @workers = $srv->wait_workers(2);
is(scalar @workers, 2, 'two worker processes');

# What a path must answer; the JSON answers carry the worker's pid.
sub check {
    my ($path, $res) = @_;
    return "$path: status $res->{status}" unless $res->{status} == 200;
    my $body = $res->{content} // '';
    if ($path =~ m{/grow/(\d+)\z}) {
        return $body eq "grown $1/$1" ? undef : "$path: '$body'";
    }
    if ($path =~ m{/json/(\d+)\z}) {
        my $id = $1;
        my $data = eval { JSON::PP::decode_json($body) };
        return $data && $data->{id} == $id && $data->{pid} ? undef : "$path: '$body'";
    }
    return $body eq 'hello' ? undef : "$path: '$body'";
}

# A client process: its own keep-alive connection, the paths in turn.
# Writes one line per wrong answer to the pipe.
sub client {
    my ($paths, $out) = @_;
    my $http = HTTP::Tiny->new(keep_alive => 1, timeout => 30);
    for my $path (@$paths) {
        my $why = check($path, $http->get($srv->url($path)));
        print {$out} "$why\n" if defined $why;
    }
}

sub run_clients {
    my (@lists) = @_;
    my @kids;
    for my $paths (@lists) {
        pipe(my $rd, my $wr) or die "pipe: $!";
        my $pid = fork() // die "fork: $!";
        if ($pid == 0) {
            close $rd;
            client($paths, $wr);
            close $wr;
            POSIX::_exit(0);
        }
        close $wr;
        push @kids, [ $pid, $rd ];
    }
    my @wrong;
    for my $k (@kids) {
        my $fh = $k->[1];
        push @wrong, <$fh>;
        waitpid($k->[0], 0);
        push @wrong, "a client exited with $?\n" if $?;
    }
    return @wrong;
}

# The first request of each worker: JSON from both applications, on more
# connections at once than there are workers.
my %first_pids;
{
    my @firsts = map { [ "/mojo/json/$_", "/dancer/json/$_" ] } 1 .. 6;
    my @wrong = run_clients(@firsts);
    is(join('', @wrong), '', 'the first JSON answers of the workers are whole');
}

# The load: growing routes first on every connection, then a mix.
my @lists;
for my $c (1 .. 4) {
    my @paths = ("/dancer/grow/1000000", "/mojo/grow/1000000");
    for my $i (1 .. 750) {
        my $app = $i % 2 ? 'dancer' : 'mojo';
        push @paths, $i % 10 == 0 ? "/$app/grow/" . (1_000_000 + 1000 * $i)
                   : $i % 3 == 0  ? "/$app/json/$i"
                   :                "/$app/hello";
    }
    push @lists, \@paths;
}
my @wrong = run_clients(@lists);
is(join('', @wrong), '', 'every answer of ' . (4 * 752) . ' is right');

is_deeply([ $srv->worker_pids ], \@workers, 'the same two workers serve throughout');
unlike($srv->error_log, qr/exited on signal|uninitialized|corrupt|panic/i, 'no worker lost');
is($srv->stop, 0, 'stops');

done_testing;
