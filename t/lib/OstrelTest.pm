package OstrelTest;

# A server under test: a server root in a temporary directory, an ostrel
# process started on a free loopback port, and the clients the end-to-end
# tests talk to it with. Every test file makes its own servers, so the
# suite runs in parallel.

use strict;
use warnings;

use Carp qw(croak);
use Cwd qw(abs_path);
use Errno qw(EINTR);
use File::Basename qw(dirname);
use File::Path qw(make_path);
use File::Spec;
use File::Temp ();
use HTTP::Tiny;
use IO::Select;
use IO::Socket::INET;
use POSIX qw(WNOHANG);
use Scalar::Util ();
use Time::HiRes qw(time sleep);

our $VERSION = '0.1';

# Every server made (weak references), for the sanitizer reports.
my @Servers;

my $REPO = abs_path(File::Spec->catdir(dirname(__FILE__), '..', '..'));

=head1 NAME

OstrelTest - start an ostrel server for an end-to-end test and talk to it

=head1 SYNOPSIS

    use OstrelTest;
    my $srv = OstrelTest->new(
        conf  => OstrelTest::base_conf() . "DirectoryIndex index.html\n",
        files => { 'htdocs/index.html' => "<p>hi</p>\n" },
    );
    my $res = $srv->get('/');                      # HTTP::Tiny response hash
    my $raw = $srv->raw("GET / HTTP/1.0\r\n\r\n");  # bytes until the server closes
    like($srv->error_log, qr/.../);
    is($srv->stop, 0, 'exit status');

=head1 DESCRIPTION

The server root holds C<conf/ostrel.conf> (written from the test's
template), the files the test gives, C<htdocs/>, C<logs/> and, in
C<lib/perl/>, a copy of the repository's companion Perl modules (see
install_companions). The server is
C<$ENV{OSTREL_BUILD}/bin/ostrel -f ROOT/conf/ostrel.conf -d ROOT>, where
C<OSTREL_BUILD> defaults to the repository's C<build/>. Its standard output
and error go to C<logs/stderr>.

=head2 Placeholders in the configuration template

=over

=item C<{{PORT}}> - the port picked for this server (loopback)

=item C<{{PORT2}}> - a second free port, for a second Listen

=item C<{{ROOT}}> - the server root (the temporary directory)

=item C<{{MODULES}}> - the build's module directory (holds C<mod_test.so>)

=item C<{{BUILD}}> - the build directory

=back

=cut

sub build_dir {
    return $ENV{OSTREL_BUILD} // File::Spec->catdir($REPO, 'build');
}

sub binary { return File::Spec->catfile(build_dir(), 'bin', 'ostrel') }

sub repo_dir { return $REPO }

=head2 base_conf(%opt)

The configuration most tests start from: one loopback listener, the
document root C<htdocs>, both logs, the system's MIME types and the test
module loaded. C<threads> (default 4) and C<timeout> (default 10) may be
given.

=cut

sub base_conf {
    my (%opt) = @_;
    my $threads = $opt{threads} // 4;
    my $timeout = $opt{timeout} // 10;
    return <<"CONF";
Listen 127.0.0.1:{{PORT}}
ServerName localhost
ServerAdmin admin\@localhost
DocumentRoot htdocs
ErrorLog logs/error_log
LogLevel info
CustomLog logs/access_log common
PidFile logs/ostrel.pid
TypesConfig /etc/mime.types
LoadModule test_module {{MODULES}}/mod_test.so
ThreadsPerChild $threads
ServerProcesses 1
Timeout $timeout
CONF
}

=head2 new(%opt)

Writes the server root and (unless C<< start => 0 >>) starts the server and
waits until it accepts connections. Options:

=over

=item conf - the configuration template (default: base_conf())

=item files - { relative path => content }, written under the root
(content may be a code ref called with the root path, for symlinks and the
like)

=item args - extra command line arguments (for example C<['-D', 'X']>)

=item start - 0 to only write the root (call start() later)

=back

=cut

sub new {
    my ($class, %opt) = @_;
    my $self = bless {
        conf  => $opt{conf} // base_conf(),
        files => $opt{files} // {},
        args  => $opt{args} // [],
        pid   => undef,
    }, $class;
    # The directory goes with the object, after DESTROY has stopped the server.
    $self->{tmp} = File::Temp->newdir('ostrel-t-XXXXXX', TMPDIR => 1);
    $self->{root} = $self->{tmp}->dirname;
    make_path(map { "$self->{root}/$_" } qw(conf htdocs logs));
    install_companions($self->{root});
    for my $path (sort keys %{ $self->{files} }) {
        $self->write_file($path, $self->{files}{$path});
    }
    $self->{port} = free_port();
    $self->{port2} = free_port();
    $self->write_conf;
    push @Servers, $self;
    Scalar::Util::weaken($Servers[-1]);
    $self->start if $opt{start} // 1;
    return $self;
}

sub root { $_[0]{root} }

# dirname, for code refs in files that make links beside their own path.
sub dirname_of { return dirname($_[0]) }
sub port { $_[0]{port} }
sub port2 { $_[0]{port2} }
sub pid  { $_[0]{pid} }
sub conf_file { "$_[0]{root}/conf/ostrel.conf" }

=head2 write_file($relpath, $content)

Writes a file under the root (directories made as needed). A code ref is
called with the absolute path instead.

=cut

sub write_file {
    my ($self, $rel, $content) = @_;
    my $path = "$self->{root}/$rel";
    make_path(dirname($path));
    if (ref $content eq 'CODE') {
        $content->($path);
        return;
    }
    open my $fh, '>:raw', $path or croak "cannot write $path: $!";
    print {$fh} $content;
    close $fh or croak "cannot write $path: $!";
}

=head2 fill($template)

The template with its placeholders replaced.

=cut

sub fill {
    my ($self, $text) = @_;
    my %v = (
        PORT    => $self->{port},
        PORT2   => $self->{port2},
        ROOT    => $self->{root},
        MODULES => File::Spec->catdir(build_dir(), 'modules'),
        BUILD   => build_dir(),
    );
    $text =~ s/\{\{(\w+)\}\}/exists $v{$1} ? $v{$1} : croak "unknown placeholder {{$1}}"/ge;
    return $text;
}

=head2 write_conf([$template])

Rewrites conf/ostrel.conf (with a new template when given), for restarts.

=cut

sub write_conf {
    my ($self, $template) = @_;
    $self->{conf} = $template if defined $template;
    $self->write_file('conf/ostrel.conf', $self->fill($self->{conf}));
}

=head2 free_port

A loopback port nobody listens on just now (bind to port 0, read it, close).

=cut

sub free_port {
    for (1 .. 20) {
        my $s = IO::Socket::INET->new(
            LocalAddr => '127.0.0.1',
            LocalPort => 0,
            Proto     => 'tcp',
            Listen    => 1,
        ) or next;
        my $port = $s->sockport;
        close $s;
        return $port if $port;
    }
    croak "no free port: $!";
}

=head2 command(@args)

The command line that runs the server on this root, with extra arguments.

=cut

sub command {
    my ($self, @extra) = @_;
    return (binary(), '-f', $self->conf_file, '-d', $self->{root}, @{ $self->{args} }, @extra);
}

=head2 run_command(@args)

Runs a command (the server binary with C<-t> or C<-V>, or a start that
must fail) to completion, killing it after 20 s; returns (exit status,
combined standard output and error). A command killed for running too
long gives status -1 and "[timed out]" at the end of its output.

=cut

sub run_command {
    my ($self, @args) = @_;
    pipe(my $rd, my $wr) or croak "pipe: $!";
    my $pid = fork() // croak "fork: $!";
    if ($pid == 0) {
        close $rd;
        open STDIN, '<', '/dev/null';
        open STDOUT, '>&', $wr;
        open STDERR, '>&', $wr;
        exec(@args) or do { print STDERR "exec $args[0]: $!\n"; POSIX::_exit(127) };
    }
    close $wr;
    my ($out, $closed) = read_until_close($rd, 20);
    close $rd;
    if (!$closed) {
        kill 'KILL', $pid;
        waitpid $pid, 0;
        return (-1, "$out\n[timed out]");
    }
    waitpid $pid, 0;
    return (($? & 127) ? -($? & 127) : ($? >> 8), $out);
}

=head2 start

Starts the server in the background and waits up to 10 s until it accepts
connections. When the port was taken meanwhile (bind failed), picks another
and tries again; any other start-up failure dies with the server's output.

=cut

sub start {
    my ($self) = @_;
    croak "ostrel not built: " . binary() unless -x binary();
    for my $attempt (1 .. 5) {
        my $pid = fork() // croak "fork: $!";
        if ($pid == 0) {
            open STDIN, '<', '/dev/null';
            open STDOUT, '>>', "$self->{root}/logs/stderr";
            open STDERR, '>&', \*STDOUT;
            # Under a sanitizer build, reports from any of the server's
            # processes go to files in its logs, which stop() looks for.
            for my $var (qw(ASAN_OPTIONS UBSAN_OPTIONS)) {
                next unless defined $ENV{$var};
                (my $kind = lc $var) =~ s/_options//;
                $ENV{$var} .= ":log_path=$self->{root}/logs/$kind";
            }
            exec($self->command) or POSIX::_exit(127);
        }
        $self->{pid} = $pid;
        $self->{exit_status} = undef;
        my $deadline = time + 10;
        while (time < $deadline) {
            if (!$self->alive) {
                my $out = $self->stderr_output;
                if ($out =~ /address already in use|cannot bind|bind/i && $attempt < 5) {
                    $self->{port} = free_port();
                    $self->{port2} = free_port();
                    $self->write_conf;
                    last;
                }
                croak "ostrel exited at start-up (status "
                    . ($self->{exit_status} // '?') . "):\n$out";
            }
            my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $self->{port},
                                          Proto => 'tcp', Timeout => 1);
            if ($s) {
                close $s;
                return $self;
            }
            sleep 0.05;
        }
        next if !defined $self->{pid};
        croak "ostrel did not accept connections on port $self->{port} within 10 s:\n"
            . $self->stderr_output if $self->alive;
    }
    croak "ostrel could not be started:\n" . $self->stderr_output;
}

=head2 alive

True while the server process runs (reaps it when it has exited; the exit
status is then in exit_status()).

=cut

sub alive {
    my ($self) = @_;
    my $pid = $self->{pid} // return 0;
    my $r = waitpid($pid, WNOHANG);
    return 1 if $r == 0;
    if ($r == $pid) {
        $self->{exit_status} = ($? & 127) ? -($? & 127) : ($? >> 8);
    }
    $self->{pid} = undef;
    return 0;
}

sub exit_status { $_[0]{exit_status} }

=head2 signal($name)

Sends a signal (C<'HUP'>, C<'TERM'>, ...) to the server's master process.

=cut

sub signal {
    my ($self, $sig) = @_;
    croak "server not running" unless $self->{pid};
    kill $sig, $self->{pid};
}

=head2 wait_exit($seconds)

Waits for the server to exit; returns its exit status (a negative signal
number when a signal ended it), or undef when it still runs.

=cut

sub wait_exit {
    my ($self, $secs) = @_;
    my $deadline = time + ($secs // 10);
    while (time < $deadline) {
        return $self->{exit_status} unless $self->alive;
        sleep 0.05;
    }
    return undef;
}

=head2 stop

SIGTERM and wait (up to 15 s, then SIGKILL). Returns the exit status.

=cut

sub stop {
    my ($self) = @_;
    return $self->{exit_status} unless $self->{pid};
    kill 'TERM', $self->{pid};
    my $st = $self->wait_exit(15);
    $self->collect_sanitizer_reports;
    return $st if defined $st;
    kill 'KILL', $self->{pid};
    $self->wait_exit(5);
    return 'killed';
}

# Sanitizer reports (make sanitize) of this server's processes: kept, and
# the test file fails at its end when there are any, whichever of its
# servers they came from and whether or not its tests passed.
my @SanitizerReports;

sub collect_sanitizer_reports {
    my ($self) = @_;
    for my $file (sort glob("$self->{root}/logs/asan.* $self->{root}/logs/ubsan.*")) {
        push @SanitizerReports, "$file:\n" . slurp($file);
        unlink $file;
    }
    # The undefined-behaviour checker writes to standard error whatever
    # log_path says: a worker's is the error log.
    return unless defined $ENV{UBSAN_OPTIONS} || defined $ENV{ASAN_OPTIONS};
    for my $log (qw(error_log stderr)) {
        my $text = substr(slurp("$self->{root}/logs/$log"), $self->{sanitizer_seen}{$log} // 0);
        $self->{sanitizer_seen}{$log} += length $text;
        while ($text =~ /^(.*?: runtime error: .*\n(?:\s+#\d+ .*\n)*)/mg) {
            push @SanitizerReports, "logs/$log:\n$1";
        }
    }
    return;
}

END {
    # Servers still running stop here, before their objects go, so that
    # their reports count.
    for my $srv (grep { defined } @Servers) {
        local ($?, $!, $@);
        $srv->stop if $srv->{pid};
        $srv->collect_sanitizer_reports;
    }
    if (@SanitizerReports) {
        print STDERR "# sanitizer report: $_" for @SanitizerReports;
        $? ||= 1;
    }
}

=head2 worker_pids

The process ids whose parent is the master (the worker processes).

=cut

sub worker_pids {
    my ($self) = @_;
    my $master = $self->{pid} // return ();
    my @kids;
    opendir my $dh, '/proc' or return ();
    for my $p (grep { /^\d+$/ } readdir $dh) {
        open my $fh, '<', "/proc/$p/stat" or next;
        my $stat = <$fh> // next;
        # pid (comm) state ppid ...; comm may hold spaces and parentheses.
        $stat =~ /\)\s+\S+\s+(\d+)/ or next;
        push @kids, $p + 0 if $1 == $master;
    }
    return sort { $a <=> $b } @kids;
}

=head2 wait_workers($n, $timeout)

Waits (up to $timeout seconds, default 10) until the master has $n worker
processes, and returns their pids: the listening port answers before the
master has forked them all.

=cut

sub wait_workers {
    my ($self, $n, $timeout) = @_;
    my $t0 = time;
    my @w;
    sleep 0.05 while (@w = $self->worker_pids) < $n && time - $t0 < ($timeout // 10);
    return @w;
}

=head2 url($path)

C<http://127.0.0.1:PORT$path>.

=cut

sub url {
    my ($self, $path) = @_;
    return "http://127.0.0.1:$self->{port}" . ($path // '/');
}

=head2 http(%opt)

An HTTP::Tiny client that follows no redirects and keeps no connections.

=cut

sub http {
    my ($self, %opt) = @_;
    return HTTP::Tiny->new(timeout => 15, max_redirect => 0, keep_alive => 0,
                           agent => 'ostrel-test/1', %opt);
}

=head2 get($path, \%headers) and request($method, $path, \%options)

HTTP::Tiny requests; the result is HTTP::Tiny's response hash (status,
reason, headers with lower-case names, content).

=cut

sub get {
    my ($self, $path, $headers) = @_;
    return $self->http->get($self->url($path), { headers => $headers // {} });
}

sub request {
    my ($self, $method, $path, $opt) = @_;
    return $self->http->request($method, $self->url($path), $opt // {});
}

=head2 connect([$port])

A raw socket to the server (on its first port unless another is given).

=cut

sub connect {
    my ($self, $port) = @_;
    $port //= $self->{port};
    my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port,
                                  Proto => 'tcp', Timeout => 5)
        or croak "cannot connect to port $port: $!";
    binmode $s;
    $s->autoflush(1);
    return $s;
}

=head2 raw($bytes, %opt)

Sends the bytes on a new connection and returns everything the server sends
until it closes the connection or C<timeout> seconds (default 5) pass.
In list context also returns whether the server closed the connection.

=cut

sub raw {
    my ($self, $bytes, %opt) = @_;
    my $s = $self->connect;
    send_all($s, $bytes);
    my ($data, $closed) = read_until_close($s, $opt{timeout} // 5);
    close $s;
    return wantarray ? ($data, $closed) : $data;
}

=head2 send_all($sock, $bytes)

Writes all the bytes (ignores a reset by the peer, which a test sees in the
answer).

=cut

sub send_all {
    my ($s, $bytes) = @_;
    local $SIG{PIPE} = 'IGNORE';
    my $off = 0;
    while ($off < length $bytes) {
        my $n = syswrite($s, $bytes, length($bytes) - $off, $off);
        if (!defined $n) {
            next if $! == EINTR;
            return 0;
        }
        $off += $n;
    }
    return 1;
}

=head2 read_until_close($sock, $timeout)

Reads until end of stream or the timeout; returns (data, closed flag).

=cut

sub read_until_close {
    my ($s, $timeout) = @_;
    my $sel = IO::Select->new($s);
    my $deadline = time + $timeout;
    my $data = '';
    while ((my $left = $deadline - time) > 0) {
        next unless $sel->can_read($left);
        my $n = sysread($s, my $buf, 65536);
        return ($data, 1) if !$n; # end of stream or reset
        $data .= $buf;
    }
    return ($data, 0);
}

=head2 read_response($sock, %opt)

Reads one response from a socket that may carry more (keep-alive,
pipelining): the head, then a body framed by Content-Length, chunked
encoding, or the end of the stream. With C<< head => 1 >> (HEAD requests,
304) no body is read. Returns a hash ref {status, reason, protocol, headers
(lower-case names; repeated ones joined with ", "), body, raw} or undef when
the connection ended or C<timeout> (default 10 s) passed first.

=cut

sub read_response {
    my ($s, %opt) = @_;
    my $timeout = $opt{timeout} // 10;
    my $deadline = time + $timeout;
    my $buf = ${*$s}{ostrel_buf} // '';
    my $sel = IO::Select->new($s);
    my $fill = sub {
        my $left = $deadline - time;
        return 0 if $left <= 0 || !$sel->can_read($left);
        my $n = sysread($s, my $chunk, 65536);
        return 0 if !$n;
        $buf .= $chunk;
        return 1;
    };
    my $keep = sub { ${*$s}{ostrel_buf} = $_[0]; };

    while ($buf !~ /\r?\n\r?\n/) {
        if (!$fill->()) { $keep->($buf); return undef; }
    }
    $buf =~ s/\A(.*?)\r?\n\r?\n//s;
    my $head = $1;
    my ($status_line, @lines) = split /\r?\n/, $head;
    my %res = (raw_head => $head, headers => {});
    @res{qw(protocol status reason)} = $status_line =~ m{^(HTTP/\d\.\d)\s+(\d{3})\s*(.*)$}
        or do { $keep->($buf); return { %res, status => 0, body => '', raw => $head } };
    for my $l (@lines) {
        my ($k, $v) = $l =~ /^([^:]+):\s*(.*?)\s*$/ or next;
        $k = lc $k;
        $res{headers}{$k} = exists $res{headers}{$k} ? "$res{headers}{$k}, $v" : $v;
    }
    my $h = $res{headers};
    my $body = '';
    my $no_body = $opt{head} || $res{status} == 304 || $res{status} == 204
        || $res{status} < 200;
    if ($no_body) {
        # nothing
    } elsif (($h->{'transfer-encoding'} // '') =~ /chunked/i) {
        while (1) {
            while ($buf !~ /\A([0-9a-fA-F]+)[^\r\n]*\r\n/) {
                if (!$fill->()) { $keep->(''); return { %res, body => $body, truncated => 1 } }
            }
            $buf =~ /\A([0-9a-fA-F]+)[^\r\n]*\r\n/;
            my $len = hex $1;
            my $skip = $+[0];
            if ($len == 0) {
                # trailers up to the blank line
                while ($buf !~ /\A[0-9a-fA-F]+[^\r\n]*\r\n(?:[^\r\n]+\r\n)*\r\n/) {
                    if (!$fill->()) { $keep->(''); return { %res, body => $body, truncated => 1 } }
                }
                $buf =~ s/\A[0-9a-fA-F]+[^\r\n]*\r\n(?:[^\r\n]+\r\n)*\r\n//;
                last;
            }
            while (length($buf) < $skip + $len + 2) {
                if (!$fill->()) { $keep->(''); return { %res, body => $body, truncated => 1 } }
            }
            $body .= substr($buf, $skip, $len);
            substr($buf, 0, $skip + $len + 2, '');
        }
    } elsif (defined $h->{'content-length'}) {
        my $len = $h->{'content-length'};
        while (length($buf) < $len) {
            if (!$fill->()) { $keep->(''); return { %res, body => $buf, truncated => 1 } }
        }
        $body = substr($buf, 0, $len, '');
    } else {
        1 while $fill->();
        $body = $buf;
        $buf = '';
    }
    $keep->($buf);
    $res{body} = $body;
    return \%res;
}

=head2 error_log, access_log, stderr_output

The content of logs/error_log, logs/access_log and the server's standard
output and error ('' when missing).

=cut

sub slurp {
    my ($path) = @_;
    open my $fh, '<:raw', $path or return '';
    local $/;
    return <$fh> // '';
}

sub error_log     { slurp("$_[0]{root}/logs/error_log") }
sub access_log    { slurp("$_[0]{root}/logs/access_log") }
sub stderr_output { slurp("$_[0]{root}/logs/stderr") }

=head2 wait_for_log($regex, $seconds, $which)

Waits until the error log (or C<'access'> log) matches; returns true when
it did within the time (default 5 s). Logs are written after the response,
so tests wait for them.

=cut

sub wait_for_log {
    my ($self, $re, $secs, $which) = @_;
    my $deadline = time + ($secs // 5);
    while (1) {
        my $text = ($which // 'error') eq 'access' ? $self->access_log : $self->error_log;
        return 1 if $text =~ $re;
        return 0 if time > $deadline;
        sleep 0.05;
    }
}

=head2 http_date($epoch), parse_http_date($text)

An RFC 1123 date for a time, and the time of such a date (undef when the
text is not one).

=cut

my @MON = qw(Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec);

sub http_date {
    my ($t) = @_;
    return POSIX::strftime('%a, %d %b %Y %H:%M:%S GMT', gmtime $t);
}

sub parse_http_date {
    my ($text) = @_;
    return undef unless defined $text;
    my ($d, $mon, $y, $H, $M, $S) =
        $text =~ /^\w{3}, (\d\d) (\w{3}) (\d{4}) (\d\d):(\d\d):(\d\d) GMT$/ or return undef;
    my ($m) = grep { $MON[$_] eq $mon } 0 .. 11;
    return undef unless defined $m;
    require Time::Local;
    return Time::Local::timegm($S, $M, $H, $d, $m, $y);
}

=head2 install_companions($root)

Copies the companion Perl modules of the repository (F<lib/perl>, Ostrel.pm
and the others) into C<$root/lib/perl>, where the server finds them as an
installed server would: through its server root. new() does this before it
writes the test's files, so a test may still put its own F<lib/perl/...>
files in their place.

=cut

sub install_companions {
    my ($root) = @_;
    my $from = File::Spec->catdir($REPO, 'lib', 'perl');
    my @dirs = ('');
    while (defined(my $rel = shift @dirs)) {
        my $dir = length $rel ? "$from/$rel" : $from;
        opendir my $dh, $dir or croak "cannot read $dir: $!";
        for my $name (sort grep { !/\A\./ } readdir $dh) {
            my $path = length $rel ? "$rel/$name" : $name;
            if (-d "$from/$path") {
                push @dirs, $path;
                next;
            }
            next unless $name =~ /\.pm\z/;
            make_path(dirname("$root/lib/perl/$path"));
            open my $in, '<:raw', "$from/$path" or croak "cannot read $from/$path: $!";
            open my $out, '>:raw', "$root/lib/perl/$path" or croak "cannot write $root/lib/perl/$path: $!";
            local $/;
            print {$out} scalar <$in>;
            close $out or croak "cannot write $root/lib/perl/$path: $!";
        }
    }
    return;
}

sub DESTROY {
    my ($self) = @_;
    local ($?, $!, $@);
    $self->stop if $self->{pid};
}

1;
