# ostrel-psgi: one application served with no configuration to write; it
# answers, sees the environment the command was started with (while it
# loads and in every request), stops cleanly on SIGTERM and SIGINT
# (removing its temporary server root), and stops at start-up on an
# application that does not compile.
use strict;
use warnings;
use Test::More;
use File::Temp ();
use HTTP::Tiny;
use IO::Socket::INET;
use POSIX qw(WNOHANG);
use Time::HiRes qw(sleep time);
use OstrelTest;

my $cmd = OstrelTest::build_dir() . '/bin/ostrel-psgi';
plan skip_all => "$cmd not built" unless -x $cmd;

my $dir = File::Temp->newdir('ostrel-psgi-t-XXXXXX', TMPDIR => 1);
my $tmp = "$dir/tmp";
mkdir $tmp or die;
open my $fh, '>', "$dir/app.psgi" or die;
print $fh <<'PSGI';
use HelloLib;
# read as the application loads, as a site configuration's path would be
my $site = $ENV{OSTREL_PSGI_SITE} // '-';
sub { [ 200, [ 'Content-Type' => 'text/plain' ],
        [ HelloLib::greeting(), " from $$ ", "$site ", $ENV{OSTREL_PSGI_T} // '-', ' ',
          $ENV{PLACK_ENV}, "\n" ] ] };
PSGI
close $fh;
mkdir "$dir/lib";
open $fh, '>', "$dir/lib/HelloLib.pm" or die;
print $fh "package HelloLib; sub greeting { 'Hello' } 1;\n";
close $fh;
open $fh, '>', "$dir/broken.psgi" or die;
print $fh "sub {\n  [200, [], [] ;\n";
close $fh;

# Starts the command; returns its pid (its output goes to $dir/out).
sub start_cmd {
    my (@args) = @_;
    my $pid = fork // die;
    if ($pid == 0) {
        $ENV{TMPDIR} = $tmp;
        $ENV{OSTREL_PSGI_T} = 'passed';
        $ENV{OSTREL_PSGI_SITE} = '/etc/site.conf';
        delete $ENV{PLACK_ENV};
        open STDOUT, '>', "$dir/out";
        open STDERR, '>&', \*STDOUT;
        exec($cmd, @args) or POSIX::_exit(127);
    }
    return $pid;
}

sub wait_exit {
    my ($pid, $secs) = @_;
    my $deadline = time + $secs;
    while (time < $deadline) {
        return $? if waitpid($pid, WNOHANG) == $pid;
        sleep 0.05;
    }
    kill KILL => $pid;
    waitpid $pid, 0;
    return undef;
}

sub up {
    my ($port) = @_;
    my $deadline = time + 10;
    while (time < $deadline) {
        return 1 if IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port);
        sleep 0.05;
    }
    return 0;
}

for my $sig (qw(TERM INT)) {
    my $port = OstrelTest::free_port();
    my $pid = start_cmd("$dir/app.psgi", '--listen', "127.0.0.1:$port", '--workers', 2,
        '--threads', 2, '-I', "$dir/lib");
    ok(up($port), "listening on $port") or diag OstrelTest::slurp("$dir/out");
    my $http = HTTP::Tiny->new(timeout => 10);
    my $res = $http->get("http://127.0.0.1:$port/any/path");
    is($res->{status}, 200, 'the application answers');
    like($res->{content}, qr/\AHello from \d+ /, 'with -I on its @INC');
    like($res->{content}, qr{ /etc/site\.conf }, 'the environment while it loads');
    like($res->{content}, qr/ passed deployment\n\z/, 'and during a request, with PLACK_ENV');
    my @later = map { $http->get("http://127.0.0.1:$port/$_")->{content} // '' } 1 .. 8;
    is_deeply([ grep { !m{ /etc/site\.conf passed deployment\n\z} } @later ], [],
        'in every later request too');
    kill $sig => $pid;
    is(wait_exit($pid, 15), 0, "SIG$sig stops it with status 0");
    opendir my $dh, $tmp or die;
    is_deeply([ grep { !/^\./ } readdir $dh ], [], 'its temporary server root is gone');
}

my $port = OstrelTest::free_port();
my $pid = start_cmd("$dir/broken.psgi", '--listen', "127.0.0.1:$port");
my $status = wait_exit($pid, 20);
ok(defined $status && $status >> 8 == 1, 'an application that does not compile: exit status 1');
like(OstrelTest::slurp("$dir/out"), qr{broken\.psgi: .*broken\.psgi line \d}s,
    'the file, the line and the error on standard error');

$pid = start_cmd('--workers', 2);
is(wait_exit($pid, 10) >> 8, 2, 'no application: usage, status 2');
like(OstrelTest::slurp("$dir/out"), qr/usage: ostrel-psgi APP\.psgi/);

done_testing;
