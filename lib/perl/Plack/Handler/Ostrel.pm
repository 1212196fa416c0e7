package Plack::Handler::Ostrel;

# The PSGI adapter: a content handler that runs a PSGI application for a
# location. The application is loaded once per process and kept; the
# environment hash, the array form of a response and the streaming
# writer's output are compiled (Ostrel::PSGI, in the server's Perl
# module), so that this file only drives a request: the delayed response,
# body objects read with getline, psgix.cleanup and psgix.harakiri, and
# the errors.

use strict;
use warnings;

use Scalar::Util ();
use Plack::Util ();

# The statuses a handler returns (as Ostrel::Constants has them; this
# file also loads outside the server, where Plack::Loader may look at it).
use constant { OK => 0, SERVER_ERROR => 500 };

our $VERSION = '0.01';

Ostrel::PSGI->bootstrap if defined &Ostrel::PSGI::bootstrap && !defined &Ostrel::PSGI::env;

# Loaded applications by absolute file name, and by the name the
# configuration gives (PerlSetVar psgi_app), which is resolved once.
my %AppOfFile;
my %AppOfName;

# The entries every environment starts with.
our %Environment = (
    'psgi.version'         => [ 1, 1 ],
    'psgi.url_scheme'      => 'http',
    'psgi.errors'          => \*STDERR,
    'psgi.multithread'     => '',
    'psgi.multiprocess'    => 1,
    'psgi.run_once'        => '',
    'psgi.nonblocking'     => '',
    'psgi.streaming'       => 1,
    'psgix.cleanup'        => 1,
    'psgix.harakiri'       => 1,
);

# The size of the pieces a body object's getline returns.
our $BodyBlock = 65536;

# The psgi.input of requests without a body (opened again should an
# application close it).
my $NoBody = '';
open my $EmptyInput, '<', \$NoBody or die "an empty input: $!";

# A chunked request body is decoded and buffered before the application
# runs, since frameworks want its length: in memory up to this size, in
# an unnamed temporary file beyond.
our $ChunkedInMemory = 1024 * 1024;

# The absolute name of a .psgi file: relative names are relative to the
# server root.
sub _file_of {
    my ($name) = @_;
    return $name if $name =~ m{\A/};
    return Ostrel::PSGI::server_root_relative($name);
}

# Loads an application (dies with the file, line and Perl's message) and
# keeps it for the file.
sub _load {
    my ($name) = @_;
    my $file = _file_of($name);
    return $AppOfFile{$file} if $AppOfFile{$file};
    my $app = Plack::Util::load_psgi($file);
    unless (ref $app eq 'CODE'
        || (Scalar::Util::blessed($app) && overload::Method($app, '&{}')))
    {
        die "$file does not return a code reference (a PSGI application)\n";
    }
    return $AppOfFile{$file} = $app;
}

sub preload {
    my ($class, @names) = @_;
    for my $name (@names) {
        my $app = eval { _load($name) };
        die "Plack::Handler::Ostrel: cannot load $name: $@" unless $app;
        $AppOfName{$name} = $app;
    }
    return 1;
}

# The application of the request's location, loaded on first use; undef
# (logged) when it cannot be loaded, which is tried again next time.
sub _app_of {
    my ($r, $name) = @_;
    unless (defined $name && length $name) {
        Ostrel::PSGI::log_error($r,
            "Plack::Handler::Ostrel: no PSGI application for " . $r->uri
              . " (PerlSetVar psgi_app FILE)");
        return undef;
    }
    my $app = eval { _load($name) };
    unless ($app) {
        Ostrel::PSGI::log_error($r, "Plack::Handler::Ostrel: cannot load $name: $@");
        return undef;
    }
    return $AppOfName{$name} = $app;
}

sub handler {
    my $r    = shift;
    my $name = $r->dir_config('psgi_app');
    my $app  = (defined $name && $AppOfName{$name}) || _app_of($r, $name)
      or return SERVER_ERROR;
    if (tell($EmptyInput) != 0) {
        no warnings;
        open $EmptyInput, '<', \$NoBody or die "an empty input: $!";
    }
    # The environment, the call and the common response are compiled; the
    # rest is seen to here.
    # (psgi.url_scheme and HTTPS of a request over TLS too)
    my ($rc, $env, $res) = Ostrel::PSGI::serve($r, $app, \%Environment, $EmptyInput);
    # OK, or the status of a request body the server refuses.
    return $rc if $rc >= 0;
    if ($rc == -3) {
        _cleanup_later($r, $env);
        return OK;
    }
    my $error = $@;
    if ($rc == -2) {
        my $status = _buffer_chunked($r, $env);
        return $status if $status;
        $res   = eval { $app->($env) };
        $error = $@;
    }
    my $ok = defined $res && eval {
        if (ref $res eq 'CODE') {
            _delayed($r, $res);
        } else {
            Ostrel::PSGI::respond($r, $res) or _body_object($r, $res->[2]);
        }
        1;
    };
    unless ($ok) {
        $error = $@ if defined $res;
        # exit (Ostrel::exit) in the application ends the request as it
        # stands (in an eval of ours $@ is then empty; in the server's, it
        # is only where exit was called).
        if (Ostrel::PSGI::halted()) {
            return OK if Ostrel::PSGI::header_sent($r);
            $error = "the application called exit before responding\n";
        }
        _failed($r, $name, $error eq '' ? "not a valid PSGI response: undef\n" : $error);
        _cleanup_later($r, $env);
        return SERVER_ERROR;
    }
    _cleanup_later($r, $env);
    return OK;
}

# Reads a chunked body to its end into a seekable buffer, which becomes
# psgi.input, with its CONTENT_LENGTH. A body that cannot be read gets
# its status (the log says why).
sub _buffer_chunked {
    my ($r, $env) = @_;
    my $input = $env->{'psgi.input'};
    my ($data, $fh, $length) = ('', undef, 0);
    while (1) {
        my $n = $input->read(my $piece, 65536);
        return Ostrel::PSGI::body_error_status($r) || 400 unless defined $n;
        last unless $n;
        $length += $n;
        if ($fh) {
            print {$fh} $piece or die "a temporary file for the request body: $!\n";
        } else {
            $data .= $piece;
            if (length $data > $ChunkedInMemory) {
                open $fh, '+>', undef or die "a temporary file for the request body: $!\n";
                binmode $fh;
                print {$fh} $data or die "a temporary file for the request body: $!\n";
                $data = '';
            }
        }
    }
    if ($fh) {
        seek $fh, 0, 0;
    } else {
        open $fh, '<', \$data or die "an input buffer: $!\n";
    }
    $env->{'psgi.input'}           = $fh;
    $env->{CONTENT_LENGTH}         = $length;
    $env->{'psgix.input.buffered'} = 1;
    return 0;
}

# The delayed response: the application's callback gets a responder,
# which sends a whole response or the header, then gives a writer.
sub _delayed {
    my ($r, $callback) = @_;
    my $responded = 0;
    $callback->(
        sub {
            my ($res) = @_;
            die "not a valid PSGI response: the responder was called twice\n" if $responded++;
            my $rc = Ostrel::PSGI::respond($r, $res, 1);
            return Plack::Handler::Ostrel::Writer->_new($r) if $rc == 2;
            _body_object($r, $res->[2]) unless $rc;
            return;
        }
    );
    die "not a valid PSGI response: the delayed response returned without responding\n"
      unless $responded;
    return;
}

# A body that is neither an array nor a regular file: its path when it has
# one, else its getline until undef; then its close.
sub _body_object {
    my ($r, $body) = @_;
    my $blessed = Scalar::Util::blessed($body);
    if ($blessed && $body->can('path')) {
        my $path = $body->path;
        if (defined $path && Ostrel::PSGI::send_path($r, $path)) {
            $body->close if $body->can('close');
            return;
        }
    }
    die "not a valid PSGI response: the body object has no getline method\n"
      if $blessed && !$body->can('getline');
    Ostrel::PSGI::send_head($r);
    unless ($r->header_only) {
        local $/ = \$BodyBlock;
        while (defined(my $piece = $body->getline)) {
            last if Ostrel::PSGI::write($r, $piece, 0) < 0;
        }
    }
    $body->close if !$blessed || $body->can('close');
    return;
}

# Logs why a request failed. Once the header is out, the response ends
# as it stands, without its proper end (the last chunk), and the
# connection closes: the client sees it cut, not complete.
sub _failed {
    my ($r, $name, $error) = @_;
    Ostrel::PSGI::cut_response($r) if Ostrel::PSGI::header_sent($r);
    $error = "the application died: $error"
      unless $error =~ /\A(?:not a valid PSGI response: |the application called exit)/;
    $error .= "\n" unless $error =~ /\n\z/;
    Ostrel::PSGI::log_error($r, "Plack::Handler::Ostrel: $name: $error");
    return;
}

# psgix.cleanup.handlers run after the response has gone, then
# psgix.harakiri.commit ends the worker process.
sub _cleanup_later {
    my ($r, $env) = @_;
    return unless @{ $env->{'psgix.cleanup.handlers'} } || $env->{'psgix.harakiri.commit'};
    $r->push_handlers(
        PerlCleanupHandler => sub {
            my $cr = shift;
            my $handlers = $env->{'psgix.cleanup.handlers'};
            # Handlers may add handlers.
            while (my $h = shift @$handlers) {
                eval { $h->($env); 1 }
                  or Ostrel::PSGI::log_error($cr, "Plack::Handler::Ostrel: cleanup handler died: $@");
            }
            Ostrel::PSGI::retire($cr) if $env->{'psgix.harakiri.commit'};
            %$env = ();
            return OK;
        }
    );
    return;
}

# plackup and Plack::Loader start a server in the current process; ostrel
# runs applications in its own processes.
sub new {
    my ($class, %args) = @_;
    return bless {%args}, $class;
}

sub run {
    die "Plack::Handler::Ostrel runs inside the ostrel server: "
      . "serve the application with 'ostrel-psgi APP.psgi' or a PerlHandler location\n";
}

package Plack::Handler::Ostrel::Writer;

# The writer of a streaming response: each write goes to the client at
# once, close ends the body (the server ends the chunked encoding).

sub _new {
    my ($class, $r) = @_;
    return bless { r => $r, closed => 0 }, $class;
}

sub write {
    my ($self, $data) = @_;
    die "Plack::Handler::Ostrel::Writer: write after close\n" if $self->{closed};
    return Ostrel::PSGI::write($self->{r}, $data, 1) >= 0;
}

sub close {
    my ($self) = @_;
    $self->{closed} = 1;
    return 1;
}

1;

__END__

=head1 NAME

Plack::Handler::Ostrel - run PSGI applications inside the ostrel server

=head1 SYNOPSIS

    # ostrel.conf
    LoadModule perl_module modules/mod_tolvane.so
    PerlModule Plack::Handler::Ostrel
    <Location /app>
        SetHandler perl-script
        PerlSetupEnv Off
        PerlHandler Plack::Handler::Ostrel
        PerlSetVar psgi_app /srv/app/app.psgi
    </Location>

    # or, in a file loaded with PerlRequire, before the workers start:
    use Plack::Handler::Ostrel;
    Plack::Handler::Ostrel->preload('/srv/app/app.psgi');

    # or with no configuration at all:
    ostrel-psgi /srv/app/app.psgi --listen 127.0.0.1:5000 --workers 4

=head1 DESCRIPTION

A content handler that serves a location with a PSGI application
(Dancer2, Mojolicious, Catalyst, plain Plack, ...). The C<.psgi> file
named by C<PerlSetVar psgi_app> (absolute, or relative to the server
root) is loaded with C<Plack::Util::load_psgi> the first time a worker
process serves the location, and kept for the life of the process. A file
that does not compile answers that request with a 500 and logs the file,
the line and Perl's message; the next request tries again.

=head2 Methods

=over 4

=item Plack::Handler::Ostrel->preload(@files)

Loads the applications now, typically from a start-up file before the
worker processes fork, so that they share the compiled code. A file that
does not compile dies with its error, which stops the server at start-up.
Locations naming the same file (as written in C<psgi_app>) use the
preloaded application.

=item Plack::Handler::Ostrel::handler($r)

The content handler.

=back

=head2 The environment

C<REQUEST_METHOD>, C<SCRIPT_NAME> (the location, without a trailing
slash: empty for C</>), C<PATH_INFO> (the rest of the path; the path is
percent-decoded once, so that C<SCRIPT_NAME . PATH_INFO> is the decoded
request path, as RFC 3875 and Plack's tests want), C<REQUEST_URI> (as the
client sent it), C<QUERY_STRING> (empty when there is none),
C<SERVER_NAME>, C<SERVER_PORT>, C<SERVER_PROTOCOL>, C<REMOTE_ADDR>,
C<REMOTE_PORT>, C<REMOTE_USER> (after authentication),
C<CONTENT_LENGTH> and C<CONTENT_TYPE> (when the request has them), and
every other request header as C<HTTP_NAME>, repeated headers joined with
", ". An application serving an error document (C<ErrorDocument 404
/app/notfound>) also gets C<REDIRECT_URL> and C<REDIRECT_STATUS>, and
its response keeps the error's status unless it answers with another
status than 200.

C<psgi.version> is C<[1, 1]>, C<psgi.url_scheme> C<http> (C<https>, with
C<HTTPS> C<on>, for a request that came over TLS),
C<psgi.errors> the server's error log (C<STDERR>), C<psgi.multithread>,
C<psgi.run_once> and C<psgi.nonblocking> false, C<psgi.multiprocess> and
C<psgi.streaming> true.

C<psgi.input> of a request with a C<Content-Length> body reads the body
from the connection as the application asks for it, never holding more
than the caller asks for; C<read> returns fewer bytes than asked only at
the end of the body, and undef when the body cannot be read (the reason
is logged). It cannot seek, so C<psgix.input.buffered> is false
(C<Plack::Request> buffers the body itself when it needs to). A chunked
body is decoded and read before the application runs (in memory up to
C<$Plack::Handler::Ostrel::ChunkedInMemory> bytes, 1 MB, then in an
unnamed temporary file), since frameworks need its length: the
application sees a seekable C<psgi.input>, C<psgix.input.buffered> true,
C<CONTENT_LENGTH> and no C<HTTP_TRANSFER_ENCODING>. A request without a
body has an empty, seekable C<psgi.input> and C<psgix.input.buffered>
true. A body the server refuses (larger than C<LimitRequestBody>, badly
framed) is answered by the server (413, 400, ...) without calling the
application.

C<psgix.cleanup> is true: the code references pushed on
C<psgix.cleanup.handlers> are called with the environment after the
response has been sent. C<psgix.harakiri> is true: an application (or a
cleanup handler) that sets C<psgix.harakiri.commit> makes the worker
process finish its requests and exit after this one; the server starts a
new one.

=head2 Responses

The array form C<[$status, \@headers, $body]>, where C<$body> is an array
of byte strings, a file handle (a regular file is sent with the server's
file sending from its current position), or an object with C<getline>
and C<close> (an object with C<path> that names a regular file is sent as
that file); the delayed form C<sub { my $responder = shift; ... }>, and
the streaming writer that C<< $responder->([$status, \@headers]) >>
returns (C<write>, which sends at once, and C<close>).

An array body or a file gets a C<Content-Length> when the application
gave none; other bodies are sent with the chunked encoding to HTTP/1.1
clients, so keep-alive is kept. A HEAD request gets the header only.

=head2 Errors

An application that dies answers 500 with its error in the error log.
A response that is not valid PSGI answers 500 with a log line that says
what was wrong: a status outside 100-599, headers that are not an array
of name/value pairs, a header name that is not an HTTP token, a header
value with CR, LF or NUL in it, a body of the wrong kind. If the header
has already been sent when the error happens (a writer or a body object
that dies), the response ends where it stands, without its last chunk,
and the connection is closed, so that the client sees it incomplete.

=head2 %ENV, END blocks and exit

While a request runs, C<%ENV> holds what the server's Perl module puts
there: the variables named by C<PerlPassEnv> and C<PerlSetEnv>, and,
unless C<PerlSetupEnv Off> is set for the location, the CGI variables of
the request. PSGI applications read the environment hash instead, so
C<PerlSetupEnv Off> saves that work; a framework setting read from the
process environment at request time (C<PLACK_ENV>, C<DANCER_*>,
C<MOJO_*>, ...) needs a C<PerlPassEnv>. The variables of the main
server's C<PerlPassEnv> and C<PerlSetEnv> are in C<%ENV> while the
application loads and stay there from request to request (what a request
changes in them stays, as in any process). C<ostrel-psgi> sets
C<PerlSetupEnv Off> and passes every variable it was started with.

A C<.psgi> file is loaded with C<PLACK_ENV> set to C<development> unless
it is set (as C<Plack::Util::load_psgi> does). END blocks compiled while
an application is loaded on first use, inside a request, are dropped at
the end of that request, as the module drops every END block a request
compiles; preload the application to keep them. C<exit> in an
application ends the request: what was sent stays sent, and an
application that had sent nothing gets a 500.

=head1 SEE ALSO

L<Ostrel>, L<PSGI>, L<Plack>

=cut
