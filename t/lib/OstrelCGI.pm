package OstrelCGI;

# A plain CGI run of a script, to compare with what the server's script
# registry makes of the same script: the script runs as a child process
# with the CGI environment of a request, its standard output is read and
# its CGI header is turned into a status, header fields and a body as a
# CGI server turns it.

use strict;
use warnings;

use Carp qw(croak);
use File::Basename qw(dirname basename);
use IO::Select;
use POSIX qw(WNOHANG);
use Time::HiRes qw(time sleep);

our $VERSION = '0.1';

=head1 NAME

OstrelCGI - run a CGI script as a CGI server would, for comparisons

=head1 SYNOPSIS

    use OstrelCGI;
    my $cgi = OstrelCGI::run("$root/htdocs/perl/form.pl",
        uri => '/perl/form.pl', query => 'a=1', method => 'POST', body => 'x=2',
        headers => { 'Content-Type' => 'application/x-www-form-urlencoded' });
    is($server_response->{status}, $cgi->{status});
    is($server_response->{content}, $cgi->{content});

=head1 FUNCTIONS

=head2 run($script, %opt)

Runs C<perl $script> in the script's directory with the CGI variables of
a request (C<uri>, C<query>, C<method> (GET), C<body>, C<headers>, C<port>
(80), C<root>: the document root, default the script's directory; C<env>:
more variables) and reads its output, for at most C<timeout> seconds (10).
Returns a hash ref:

=over

=item status - the Status the script gave; 302 for an absolute Location
without one; else 200

=item headers - the header fields (lower-case names, repeated ones joined
with ", ")

=item content - the body

=item raw - the script's whole output; exit - its exit status

=back

=cut

sub run {
    my ($script, %opt) = @_;
    my $uri = $opt{uri} // '/' . basename($script);
    my $method = $opt{method} // 'GET';
    my $body = $opt{body} // '';
    my $port = $opt{port} // 80;
    (my $docroot = $opt{root} // dirname($script)) =~ s{/\z}{};
    my %env = (
        GATEWAY_INTERFACE => 'CGI/1.1',
        SERVER_SOFTWARE   => 'OstrelCGI/0.1',
        SERVER_NAME       => 'localhost',
        SERVER_ADDR       => '127.0.0.1',
        SERVER_PORT       => $port,
        SERVER_PROTOCOL   => 'HTTP/1.1',
        SERVER_ADMIN      => 'admin@localhost',
        REQUEST_METHOD    => $method,
        REQUEST_URI       => $uri . (defined $opt{query} ? "?$opt{query}" : ''),
        SCRIPT_NAME       => $uri,
        SCRIPT_FILENAME   => $script,
        DOCUMENT_ROOT     => $docroot,
        QUERY_STRING      => $opt{query} // '',
        REMOTE_ADDR       => '127.0.0.1',
        REMOTE_PORT       => 40000,
        PATH              => $ENV{PATH} // '/usr/bin:/bin',
    );
    %env = (%env, %{ $opt{env} // {} });
    if (length $body || $method eq 'POST') {
        $env{CONTENT_LENGTH} = length $body;
    }
    for my $name (keys %{ $opt{headers} // {} }) {
        my $value = $opt{headers}{$name};
        (my $var = uc $name) =~ tr/-/_/;
        if ($var eq 'CONTENT_TYPE' || $var eq 'CONTENT_LENGTH') {
            $env{$var} = $value;
        } else {
            $env{"HTTP_$var"} = $value;
        }
    }

    pipe(my $in_r, my $in_w) or croak "pipe: $!";
    pipe(my $out_r, my $out_w) or croak "pipe: $!";
    my $pid = fork() // croak "fork: $!";
    if ($pid == 0) {
        close $in_w;
        close $out_r;
        open STDIN, '<&', $in_r or POSIX::_exit(126);
        open STDOUT, '>&', $out_w or POSIX::_exit(126);
        open STDERR, '>', '/dev/null' unless $opt{stderr};
        chdir dirname($script) or POSIX::_exit(126);
        %ENV = %env;
        exec($^X, $script) or POSIX::_exit(127);
    }
    close $in_r;
    close $out_w;
    {
        local $SIG{PIPE} = 'IGNORE';
        print {$in_w} $body;
        close $in_w;
    }
    my $raw = '';
    my $sel = IO::Select->new($out_r);
    my $deadline = time + ($opt{timeout} // 10);
    while ((my $left = $deadline - time) > 0) {
        next unless $sel->can_read($left);
        my $n = sysread($out_r, my $buf, 65536);
        last unless $n;
        $raw .= $buf;
    }
    close $out_r;
    # A script that outlived the time is killed.
    if (waitpid($pid, WNOHANG) == 0) {
        kill 'KILL', $pid if time >= $deadline;
        waitpid $pid, 0;
    }
    my $exit = $? >> 8;
    return { %{ parse($raw) }, raw => $raw, exit => $exit };
}

=head2 parse($output)

A CGI program's output as a CGI server answers it: {status, headers,
content}. A header that never ends gives status 500 and no body.

=cut

sub parse {
    my ($raw) = @_;
    my ($head, $content) = $raw =~ /\A(.*?)\r?\n\r?\n(.*)\z/s
        or return { status => 500, headers => {}, content => '' };
    my %h;
    for my $line (split /\r?\n/, $head) {
        my ($k, $v) = $line =~ /\A([^:]+):[ \t]*(.*?)[ \t]*\z/ or next;
        $k = lc $k;
        $h{$k} = exists $h{$k} ? "$h{$k}, $v" : $v;
    }
    my $status = 200;
    if (defined $h{status}) {
        ($status) = $h{status} =~ /\A(\d{3})/;
        delete $h{status};
    } elsif (defined $h{location} && $h{location} =~ m{\A[a-z][a-z0-9+.-]*://}i) {
        $status = 302;
    }
    return { status => $status, headers => \%h, content => $content };
}

1;
