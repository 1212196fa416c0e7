package Ostrel;

# The Perl side of the request class. The methods themselves are compiled
# into the server's Perl module and registered by Ostrel->bootstrap; this
# file adds what is better written in Perl: Ostrel::send_cgi_header, which
# print calls under PerlSendHeader On (the parsing itself is compiled), the
# read methods of STDIN while it is tied to the request, and the query
# string and form helpers.

use strict;
use warnings;

our $VERSION = '1.27';

Ostrel->bootstrap unless defined &Ostrel::request;
# Tables (notes, headers, dir_config) are hashes tied to Ostrel::Table.
Ostrel::Table->bootstrap unless defined &Ostrel::Table::TIEHASH;
# The classes of the server's world: $r->log, $r->server, $r->connection,
# Ostrel::File, $r->parsed_uri and Ostrel::URI, Ostrel::Util.
Ostrel::Log->bootstrap unless defined &Ostrel::Log::emerg;
Ostrel::Server->bootstrap unless defined &Ostrel::Server::server_hostname;
Ostrel::Connection->bootstrap unless defined &Ostrel::Connection::remote_ip;
Ostrel::File->bootstrap unless defined &Ostrel::File::new;
Ostrel::URI->bootstrap unless defined &Ostrel::URI::parse;
Ostrel::Util->bootstrap unless defined &Ostrel::Util::size_string;
# Ostrel::ModuleConfig::get and Ostrel::CmdParms, for directives declared in Perl.
Ostrel::ModuleConfig->bootstrap unless defined &Ostrel::ModuleConfig::get;

# Per-request state of the methods below, keyed by the serial number of
# the request record's life; the module empties it at the end of every
# request.
our %__PerRequest;

sub __state {
    my ($r) = @_;
    my $id = Ostrel::__request_serial($r) or return {};
    return $__PerRequest{$id} ||= {};
}

# printf on a request object, or on STDOUT while it is tied to the request.
# As Perl's printf, it writes neither $, nor $\ (print would).
sub PRINTF {
    my $r   = shift;
    my $fmt = shift;
    my $text = sprintf($fmt, @_);
    local ($,, $\);
    # A wide character is reported for printf, as Perl's printf does.
    local $Ostrel::__PrintOp = 'printf';
    return $r->print($text);
}
*printf = \&PRINTF;

# Handle methods Perl calls on a tied STDIN or STDOUT. BINMODE (the layers
# of STDOUT: :utf8, :encoding(...), :crlf, :raw) and FILENO (1 for STDOUT,
# 0 for STDIN) are compiled; CLOSE has nothing to do for a request.
*BINMODE = sub { 1 } unless defined &Ostrel::BINMODE;
*FILENO  = sub { undef } unless defined &Ostrel::FILENO;
*CLOSE   = sub { 1 } unless defined &Ostrel::CLOSE;

# ---- CGI output: the header parsed out of what the handler prints ----

# The most header text a CGI script may print before its blank line.
our $CGIHeaderLimit = 16384;

# Called by print while the header is not sent yet, with the request and
# the printed text. Header lines are kept until the blank line that ends
# them arrives (a script may print them in any number of pieces); then
# each is applied as cgi_header_out applies it, the header is sent and the
# rest of the text goes out as body. A malformed header ends the handler
# with an error, which the server answers with a 500 and logs. The parser
# is compiled into the module: it runs for every CGI response.
*send_cgi_header = \&Ostrel::__send_cgi_header;

# ---- STDIN: the request body through Perl's read, readline, getc, eof ----

# The size of one read from the client.
our $InputBlock = 8192;

# The errno a refused body reads with, by the server's status.
sub __body_errno {
    my ($status) = @_;
    require Errno;
    return Errno::EFBIG() if $status == 413;
    return Errno::EPROTO() if $status == 400 || $status == 411;
    return Errno::ENOSYS() if $status == 501;
    return Errno::EIO();
}

# Reads the next block of the body into the state's buffer; false at the
# end of the body, and when the body cannot be read: then the state keeps
# the error (in_error, an errno) and $! holds it, so the reads below
# answer undef instead of a normal end.
sub __fill {
    my ($r, $st) = @_;
    if ($st->{in_error}) {
        $! = $st->{in_error};
        return 0;
    }
    return 0 if $st->{in_eof};
    unless ($st->{in_setup}) {
        $st->{in_setup} = 1;
        # Chunked bodies are read too: scripts read STDIN to its end.
        my $rc = $r->setup_client_block(2);
        if ($rc) {
            CORE::warn "tolvane: setup_client_block failed: $rc\n";
            $! = $st->{in_error} = __body_errno($rc);
            return 0;
        }
        # Invites a client that waits for "100 Continue".
        $r->should_client_block;
    }
    my $n = $r->get_client_block(my $chunk, $InputBlock);
    unless ($n) {
        if ($!) {
            $st->{in_error} = $! + 0;
        } else {
            $st->{in_eof} = 1;
        }
        return 0;
    }
    $st->{in} .= $chunk;
    return 1;
}

# undef with $! set when the body was refused (see __fill).
sub __failed {
    my ($st) = @_;
    return 0 unless $st->{in_error};
    $! = $st->{in_error};
    return 1;
}

sub READ {
    my ($r, undef, $len, $offset) = @_;
    die "Negative length\n" if !defined $len || $len < 0;
    my $st = __state($r);
    $st->{in} //= '';
    1 while length($st->{in}) < $len && __fill($r, $st);
    return undef if __failed($st);
    my $data = substr($st->{in}, 0, $len, '');
    $_[1] = '' unless defined $_[1];
    $offset //= 0;
    if ($offset < 0) {
        $offset += length $_[1];
        die "Offset outside string\n" if $offset < 0;
    }
    $_[1] .= "\0" x ($offset - length $_[1]) if $offset > length $_[1];
    substr($_[1], $offset) = $data;
    return length $data;
}

sub READLINE {
    my ($r) = @_;
    my $st = __state($r);
    return __readline($r, $st) unless wantarray;
    my @lines;
    while (defined(my $line = __readline($r, $st))) {
        push @lines, $line;
    }
    # A cut body gives no list that could pass for all of it.
    return if __failed($st);
    return @lines;
}

# One record as $/ defines it: up to and with the separator, a paragraph
# for "", a fixed number of bytes for a reference to a number, the rest of
# the body for undef. undef at the end of the body.
sub __readline {
    my ($r, $st) = @_;
    $st->{in} //= '';
    my $rs = $/;
    if (!defined $rs) {
        1 while __fill($r, $st);
        return undef if __failed($st) || !length $st->{in};
        return substr($st->{in}, 0, length $st->{in}, '');
    }
    if (ref $rs) {
        my $size = $$rs + 0;
        $size = 1 if $size < 1;
        1 while length($st->{in}) < $size && __fill($r, $st);
        return undef if __failed($st) || !length $st->{in};
        return substr($st->{in}, 0, $size, '');
    }
    my $paragraph = $rs eq '';
    my $sep = $paragraph ? "\n\n" : $rs;
    my $from = 0;
    while (1) {
        if ($paragraph) {
            # Leading empty lines belong to no paragraph.
            $st->{in} =~ s/\A\n+//;
            redo if $st->{in} eq '' && __fill($r, $st);
        }
        my $at = index($st->{in}, $sep, $from);
        if ($at >= 0) {
            my $line = substr($st->{in}, 0, $at + length $sep, '');
            if ($paragraph) {
                1 while $st->{in} =~ s/\A\n+// && $st->{in} eq '' && __fill($r, $st);
            }
            return $line;
        }
        $from = length($st->{in}) - length($sep) + 1;
        $from = 0 if $from < 0;
        next if __fill($r, $st);
        return undef if __failed($st) || !length $st->{in};
        return substr($st->{in}, 0, length $st->{in}, '');
    }
}

sub GETC {
    my ($r) = @_;
    my $st = __state($r);
    $st->{in} //= '';
    __fill($r, $st) unless length $st->{in};
    return undef if !length $st->{in};
    return substr($st->{in}, 0, 1, '');
}

sub EOF {
    my ($r) = @_;
    # eof on STDOUT: a handle opened only for output has nothing to read.
    return 1 if defined &Ostrel::__is_stdout && Ostrel::__is_stdout($r);
    my $st = __state($r);
    # After a failed read there is nothing more to read.
    return 1 if __failed($st);
    return '' if defined $st->{in} && length $st->{in};
    return __fill($r, $st) ? '' : 1;
}

# Run by the module at the end of every request, after the cleanup
# handlers. CGI.pm keeps the parameters of the request it parsed in
# globals and reuses them for every later CGI->new, which in a persistent
# interpreter would be the first request's.
sub __request_end {
    if (defined &CGI::_reset_globals) {
        CGI::_reset_globals();
    } elsif (defined &CGI::initialize_globals) {
        CGI::initialize_globals();
    }
    return;
}

# ---- the query string and url-encoded forms ----

sub __unescape {
    my ($text) = @_;
    $text =~ tr/+/ /;
    $text =~ s/%([0-9A-Fa-f]{2})/chr hex $1/ge;
    return $text;
}

# key, value, key, value, ... of an url-encoded text; a piece without "="
# is a key with an empty value.
sub __parse_form {
    my ($text) = @_;
    return () unless defined $text && length $text;
    my @list;
    for my $piece (split /[&;]/, $text) {
        next unless length $piece;
        my ($key, $val) = split /=/, $piece, 2;
        push @list, __unescape($key), defined $val ? __unescape($val) : '';
    }
    return @list;
}

# The query string: the raw text in scalar context, the unescaped key and
# value list in list context. Installed over any compiled args.
sub __args {
    my $r = shift;
    my $query = $r->query_string(@_);
    return $query unless wantarray;
    return __parse_form($query);
}
{
    no warnings 'redefine';
    *args = \&__args;
}

sub content {
    my ($r) = @_;
    my $st = __state($r);
    unless ($st->{content}) {
        my $type = $r->header_in('Content-Type') // '';
        my @form;
        if ($type =~ m{\Aapplication/x-www-form-urlencoded\s*(?:;|\z)}i) {
            1 while __fill($r, $st);
            # A cut form is no form: its last field could be cut short.
            @form = __parse_form(substr($st->{in} // '', 0, length($st->{in} // ''), ''))
                unless __failed($st);
        }
        $st->{content} = \@form;
    }
    return @{ $st->{content} };
}

# What STDOUT is tied to once a CGI header's Location has become an
# internal redirect: the rest of the script's output is dropped.
package Ostrel::FakeRequest;

sub PRINT   { 1 }
sub PRINTF  { 1 }
sub WRITE   { defined $_[2] ? $_[2] : length(defined $_[1] ? $_[1] : '') }
sub BINMODE { 1 }
sub CLOSE   { 1 }
sub FILENO  { undef }
sub TELL    { -1 }
sub SEEK    { '' }
sub EOF     { 1 }

1;

__END__

=head1 NAME

Ostrel - the request object of Perl handlers running inside the Ostrel server

=head1 SYNOPSIS

    # ostrel.conf
    PerlModule My::Hello
    <Location /hello>
        SetHandler perl-script
        PerlHandler My::Hello
    </Location>

    # My/Hello.pm
    package My::Hello;
    use strict;
    use warnings;
    use Ostrel::Constants qw(:common);

    sub handler {
        my $r = shift;
        $r->send_http_header('text/plain');
        $r->print("Hello from ", $r->uri, "\n");
        return OK;
    }
    1;

=head1 DESCRIPTION

The server's Perl module (tolvane) runs one Perl interpreter per server
process and calls Perl handlers in every phase of request processing. A
handler receives a request object of class C<Ostrel> and returns a status:
C<OK> (0), C<DECLINED> (-1), C<DONE> (-2) or an HTTP status code.

This module is loaded (and its version checked) when the interpreter
starts, before any C<PerlRequire> file or C<PerlModule> module, so
start-up code can call the request class and its companion classes
(C<< Ostrel->server >>, C<< Ostrel->server_root_relative >>,
C<Ostrel::Util>, ...) without loading it itself.

=head2 Handlers

A handler directive (C<PerlHandler>, C<PerlAuthenHandler>,
C<PerlFixupHandler>, ...) names its handlers in one of these forms:

=over 4

=item C<My::Module>

The sub C<My::Module::handler>. The module is loaded on the first request
when it is not loaded yet.

=item C<My::Module::name>

That sub, called with the request object.

=item C<My::Class-E<gt>method>, C<$My::object-E<gt>method>

A method call: the class (or the object) comes first, then the request.
A C<handler> with the prototype C<$$> or the C<:method> attribute is called
as a method too.

=item C<sub { ... }>

An anonymous sub, compiled at each call.

=back

Return values 1, 200 and anything above 600 count as C<OK>. A handler that
dies answers 500, with its error text in the error log and in the notes
entry C<error-notes>; a handler that dies with an HTTP status ("404\n")
answers that status.

=head2 Methods

=over 4

=item Ostrel->request([$r])

The request being served (a new object for it), or undef outside a
request. With an argument, makes that request the current one.

=item $r->uri([$new]), $r->filename([$new]), $r->query_string([$new]), $r->path_info([$new]), $r->method([$new]), $r->content_type([$new]), $r->handler([$new])

The request field; with an argument the field is set and its old value
returned.

=item $r->status([$new])

The response status.

=item $r->notes($key[, $value]), $r->header_in($key[, $value]), $r->header_out($key[, $value]), $r->err_header_out($key[, $value]), $r->subprocess_env($key[, $value])

An entry of the request's table; without a key the whole table as a hash
tied to it (C<Ostrel::Table>). Header values must not contain CR or LF.

=item $r->dir_config($key)

A variable set with C<PerlSetVar> or C<PerlAddVar> for the request's
location.

=item $r->send_http_header([$type]), $r->print(@text)

Send the response header, then the body. While a content handler runs,
C<STDOUT> is tied to the request, so C<print> and C<printf> write to the
client too.

=back

The handler-stack, sub-request, authentication and server methods are
described in their own sections below.

=head2 The query string and forms

=over 4

=item $r->args

In scalar context the query string as the client sent it (undef when the
request has none). In list context its key/value pairs, split at C<&> and
C<;>, with C<+> read as a space and C<%XX> escapes decoded in keys and
values; a piece without C<=> is a key with an empty value:

    # /search?q=two+words&page=2&x
    my %args = $r->args;   # (q => 'two words', page => 2, x => '')

=item $r->content

The request body of an HTML form (Content-Type
C<application/x-www-form-urlencoded>) as a key/value list, decoded as
C<args> decodes the query string. The body is read on the first call; later
calls in the same request give the same list. A body of any other type gives
an empty list and is left unread. The body's size is bounded by the server's
C<LimitRequestBody>.

=back

=head2 CGI scripts

With C<PerlSendHeader On> a handler prints its output as a CGI script
would: header lines, an empty line, then the body. C<STDOUT> and C<STDIN>
are tied to the request while the content handler runs, C<%ENV> holds the
CGI variables of the request (unless C<PerlSetupEnv Off>), and the
request's environment table has C<PERL_SEND_HEADER> set to C<On>.
Scripts written with CGI.pm work: at the end of every request the module
resets the globals in which CGI.pm keeps the parameters it parsed, so each
C<< CGI->new >> reads its own request.

=over 4

=item Ostrel::send_cgi_header($r, $text)

Called by C<print> while the header is not sent yet. The header lines may
arrive in any number of pieces; they are kept until the empty line (C<\n>
or C<\r\n>) that ends them, then each is applied as
C<< $r->cgi_header_out($key, $value) >> applies it: C<Content-Type> sets the content
type, C<Status> the status and its line, C<Location> redirects (a local
path becomes an internal redirect when C<$Ostrel::DoInternalRedirect>
exists), others become response headers. A status line first
(C<HTTP/1.0 201 Created>) counts as a C<Status> header. Then the header is
sent and the rest of the text is the body.

A malformed header ends the handler with an error, so the client gets a
500 and the error log the reason ("malformed header from script URI: ..."):
a line without a colon, a name that is not an HTTP token (a space in it), a
value holding a control character (CR, LF, ...), or more than
C<$Ostrel::CGIHeaderLimit> bytes (16384) before the empty line. Nothing of
such a header reaches the client, and further output of the handler in that
request fails the same way.

=item print, printf, say and binmode on STDOUT; fileno

C<print> (through C<STDOUT> or as C<< $r->print >>) honours C<$,> and C<$\>
as Perl's own print does; C<printf> writes neither, C<say> ends with a
newline. C<binmode(STDOUT, LAYERS)> pushes output layers for the rest of
the request: C<:encoding(NAME)> (any encoding Encode knows), C<:utf8>,
C<:crlf>; C<:bytes>, C<:pop> and C<:raw> (also C<binmode(STDOUT)>) take
them off again. The text goes through them before anything else, the CGI
header included. An unknown layer makes binmode return false with Perl's
warning. C<fileno(STDOUT)> is 1 and C<fileno(STDIN)> 0.

While a content handler runs, the standard output of the child processes
it starts (C<system>, a piped C<open>, C<fork>) is part of its output: it
reaches the response after what the handler printed before, and is parsed
as CGI output while the header is not sent yet.

=item read(STDIN, $buffer, $length[, $offset]), <STDIN>, getc(STDIN), eof(STDIN)

The tied-handle methods C<READ>, C<READLINE>, C<GETC> and C<EOF> read the
request body, blocks of C<$Ostrel::InputBlock> bytes (8192) at a time;
C<read> returns fewer bytes than asked only at the end of the body, and
C<< <STDIN> >> honours C<$/> (a separator, C<""> for paragraphs, undef for
the whole rest, a reference to a number for records of that size), in
scalar and list context. Chunked request bodies are read too. A body the
server refuses (a C<Content-Length> over C<LimitRequestBody>, a chunked
body over it, a bad chunk size) is an error, never an end of body: C<read>,
C<< <STDIN> >> and C<getc> return undef (C<< <STDIN> >> in list context the
empty list) with C<$!> set, C<EFBIG> for a body too large, C<EPROTO> for
bad framing, C<EIO> otherwise, and C<eof(STDIN)> is true; the reason is in
the error log. At a normal end C<$!> is 0. So check what C<read> returns:

    defined(my $n = read(STDIN, my $data, $ENV{CONTENT_LENGTH}))
        or die "the request body was refused: $!\n";

=back

=head2 The request body

=over 4

=item $r->read_client_block($buffer, $bufsiz)

Reads at most C<$bufsiz> bytes of the body into C<$buffer> and returns
their number; C<$buffer> is then a plain string (whatever it held before),
tainted when taint checks are on. At the end of the body it returns an
empty list and leaves C<$buffer> undef (C<$!> is 0); repeat until then:

    my $body = '';
    while (my $n = $r->read_client_block(my $buf, 8192)) {
        $body .= $buf;
    }
    die "the request body was refused: $!\n" if $!;

When the server refuses the body it returns undef instead, with C<$!> set:
C<EFBIG> for a body over C<LimitRequestBody>, C<EPROTO> for bad framing
(a bad chunk size, a chunked body where none is allowed), C<EIO>
otherwise. A body refused before the first byte is also logged as
"tolvane: setup_client_block failed: STATUS" and leaves C<$buffer> alone.
A cut upload is therefore never taken for a whole one.

=item $r->setup_client_block([$policy]), $r->should_client_block, $r->get_client_block($buffer, $bufsiz)

The same in steps: prepare the body under a policy (C<REQUEST_NO_BODY>,
C<REQUEST_CHUNKED_ERROR> (the default), C<REQUEST_CHUNKED_DECHUNK>,
C<REQUEST_CHUNKED_PASS>; the answer is 0 or an HTTP status), ask whether
the client should send it now (this sends "100 Continue" to a client that
waits for it), and read blocks of it. C<get_client_block> answers as
C<read_client_block> does: the number of bytes, the empty list at the end,
undef with C<$!> set when the body is refused.

=back

=head2 Handler stacks and interpreter control

=over 4

=item $r->get_handlers($phase)

A reference to a new array of the handlers of a phase for this request:
the configured ones (for the phases that have a configured list:
C<PerlPostReadRequestHandler>, C<PerlTransHandler>,
C<PerlHeaderParserHandler>, C<PerlAccessHandler>, C<PerlAuthenHandler>,
C<PerlAuthzHandler>, C<PerlTypeHandler>, C<PerlFixupHandler>,
C<PerlHandler>, C<PerlLogHandler>, C<PerlCleanupHandler>), then those
pushed with C<push_handlers>. Undef for any other label.

=item $r->set_handlers($phase => \@handlers), $r->set_handlers($phase => undef)

Replaces the configured handlers of a phase for the rest of this request
(by the entries of C<@handlers> at the call), or, with the literal
C<undef> or C<DONE> (-2), runs none of them. The next request runs the
configured handlers again. Handlers pushed for the phase are dropped in
every case. Any other value dies with "Can't set_handler with that value".

    # in a PerlFixupHandler: this request gets another content handler
    $r->set_handlers(PerlHandler => [ \&maintenance_page ]);

=item $r->push_handlers($phase => $handler)

Adds a handler (a name or a code reference) to a phase for this request
only, after the configured ones; true when added.

=item Ostrel->can_stack_handlers

True: handlers can be stacked.

=item $r->register_cleanup($code), $r->post_connection($code)

Runs C<$code> (a code reference or a handler name) with the request when
the request's pool is cleared, after the response. Each request has its
own list; code that dies is logged and the rest still run.

=item $r->current_callback

The directive name of the running phase (C<"PerlHandler">, ...).

=item $r->sent_header([$value])

Whether the response header counts as sent; a true C<$value> marks it
sent, C<DONE> (-2) also suppresses the server's status line and headers.

=item Ostrel::seqno(undef[, $inc])

The number of requests this process has served (after adding C<$inc>).

=item Ostrel::perl_hook($name)

1 when the feature C<$name> is built in (C<"Authen">, C<"Trans">,
C<"StackedHandlers">, C<"Sections">, ...), 0 when it is not
(C<"ChildInit">, C<"ChildExit">), -1 for an unknown name. A name ending in
C<Api> asks whether a class is built in: C<"TableApi"> for
C<Ostrel::Table>, C<"UriApi"> for C<Ostrel::URI>.

=item Ostrel->define($name)

1 when the server was started with C<-D $name>.

=item Ostrel->module($name)

For a name ending in C<.c>, 1 when the server has that module
(C<"core.c">); otherwise 1 when the Perl module C<$name> is loaded.

=item Ostrel::add_version_component($text)

Adds C<$text> to the server's version string.

=item $r->set_opmask($mask)

Dies with "Can't override Opmask": operator masks are not supported.

=item Ostrel::untaint(undef, @values), Ostrel::taint(undef, @values)

Under taint checks (C<PerlTaintCheck On>), untaints or taints each value
after the first argument; otherwise does nothing.

=item Ostrel::exit([$status]), $r->exit([$status])

Ends the running handler; C<exit> anywhere in Perl code lands here. A
status from 100 to 599 becomes the request's status.

=item $r->as_string

The request as text: the request line, its headers, an empty line, the
protocol and status line, the response headers and error headers.

=item $r->chdir_file([$file])

Changes the process's working directory to the directory of C<$file>
(default: the request's file name).

=item Ostrel::gensym([$package])

A reference to a new anonymous glob in C<$package> (default
C<Ostrel::Symbol>), for a file handle.

=item $r->stash_rgy_endav([$package]), $r->clear_rgy_endav([$package])

The END blocks of a script compiled by the script registry
(L<Ostrel::Registry>), whose package defaults to
C<$Ostrel::Registry::curstash>: C<stash_rgy_endav> keeps the END blocks compiled so far to run at
the end of each request that runs the script, C<clear_rgy_endav> forgets
the kept ones.

=item TIEHANDLE, OPEN, FILENO, BINMODE, CLOSE

The handle methods of C<STDOUT> while it is tied to the request.
C<< Ostrel->TIEHANDLE($r) >> gives a request object for C<$r> (else the
current request); C<< $r->OPEN($mode, $file) >> (or C<OPEN($name)>)
unties C<STDOUT> and opens it on a file, true when opened;
C<FILENO> is the descriptor of the process's standard output; C<BINMODE>
and C<CLOSE> do nothing.

=back

=head2 Sub-requests, redirects and custom responses

=over 4

=item $r->lookup_uri($uri), $r->lookup_file($file)

A sub-request (an C<Ostrel::SubRequest>, which has every request method)
for a URI (relative to the request's directory unless it begins with "/")
or a file, looked up through the server's translation, walks and access
checks without running it and without sending anything. Its C<status>
tells the outcome: 200 when it may run, 404 for a missing file, 403 for
access denied or a file outside every tree the server serves:

    my $sub = $r->lookup_uri('/reports/today.html');
    if ($sub->status == 200) {
        my $file = $sub->filename;
        ...
    }

The object destroys the sub-request when it goes away (its C<DESTROY>,
which Perl calls); it is valid only
during its parent request (kept longer, any use dies).

=item $sub->run([$send_header])

Runs the sub-request's content handler, its output going into the parent's
response; with a true C<$send_header> the sub-request also sends its own
response header. Returns the handler's status.

=item $r->internal_redirect($uri), $r->internal_redirect_handler($uri)

Serves C<$uri> in place of this request, as a new request linked to this
one (C<prev>); the handler should then return C<OK>. The C<_handler>
variant keeps this request's handler name (C<perl-script>) for the new
request. The server's limit on internal redirects ends a loop with a 500.

=item $r->custom_response($status[, $text])

The error document the server uses for C<$status> in this request; with
C<$text>, sets it first and returns the one before. A local path
("/errors/404.html") or a URL is stored as given (an internal redirect or
a 302); any other text is a literal message (stored with a leading double
quote); the literal C<undef> removes it. The setting holds for this
request and its internal redirects and sub-requests, never for later
requests.

=back

=head2 Authentication, timeouts, server and client facts

=over 4

=item $r->auth_type([$type]), $r->auth_name([$realm])

The authentication type and realm (C<AuthType>, C<AuthName>) of the
request; with a value, set for this request (and its redirects and
sub-requests) only, returning the value before. C<undef> sets the empty
string.

=item $r->get_basic_auth_pw

C<($status, $password)>: C<(0, $password)> when the client sent Basic
credentials (the user is then C<< $r->user >>), else a status (401) and
undef. A request without an C<AuthType> is taken as Basic.

=item $r->note_basic_auth_failure

Adds the Basic challenge (C<WWW-Authenticate>) to the response; a request
without an C<AuthType> gets C<Basic> first.

=item $r->user([$name])

The authenticated user of the request; with a value, sets it (undef
clears it).

=item $r->requires

A reference to an array of the C<Require> lines that apply to the
request's method, each C<< { method_mask => $mask, requirement => $text } >>;
undef when the location has no C<Require> line.

=item $r->satisfies, $r->some_auth_required, $r->allow_options

The C<Satisfy> setting (C<SATISFY_ALL>, C<SATISFY_ANY>,
C<SATISFY_NOSPEC>), whether a C<Require> line applies, and the
C<Options> in effect (C<OPT_INDEXES>, C<OPT_EXECCGI>, ... bits).

=item $r->hard_timeout($name), $r->soft_timeout($name), $r->reset_timeout, $r->kill_timeout

Bounds the request's reads and writes of the client by the server's
C<Timeout>: when it expires, a hard timeout aborts the request, a soft one
marks the connection aborted. C<reset_timeout> restarts it,
C<kill_timeout> removes it; the end of the request removes it too.

=item $r->get_server_name, $r->get_server_port

The server's name and port for the request (as C<UseCanonicalName>
decides).

=item $r->get_remote_host([$type]), $r->get_remote_logname

The client's host name by the lookup type (C<REMOTE_NAME>, the default:
the name when C<HostnameLookups> found one, else the address;
C<REMOTE_HOST>: the name or undef; C<REMOTE_NOLOOKUP>: never a lookup;
C<REMOTE_DOUBLE_REV>: a name that resolves back to the address); the
client's login name, or undef.

=item $r->document_root([$path])

The server's document root; with a path, sets it for every later request
of the same server in this worker process (each worker process has its
own; it is safe while other threads serve requests) and returns the one
before. A relative path is taken below the server root, as for
C<DocumentRoot>; an empty one dies. C<$Ostrel::Server::DocumentRoot> holds
the last one set.

=item $r->server_root_relative([$name]), Ostrel->server_root_relative([$name])

C<$name> made absolute below the server root (an absolute name is kept).
On the class it works at configuration time too, in a start-up file.

=item $r->translate_name

Runs the server's URI translation for the request again (translation
handlers, C<Alias>, C<DocumentRoot>), setting its file name; returns the
status (0 when translated).

=back

=head2 Request fields and linked requests

=over 4

=item $r->the_request([$new]), $r->hostname([$new]), $r->status_line([$new]), $r->content_encoding([$new]), $r->content_language([$new])

The request line as the client sent it, the host the client asked for,
the status line of the response, and the response's C<Content-Encoding>
and C<Content-Language>. With an argument the field is set (C<undef>
clears it) and its old value returned.

=item $r->method_number([$new]), $r->proxyreq([$new]), $r->allowed([$new])

The method as a number (C<M_GET> is 0; setting C<method> does not change
it), whether the request is a proxy request, and the bit set of the
methods the resource allows (C<Allow> of a 405 answer). With an argument
the field is set and its old value returned.

=item $r->protocol, $r->header_only, $r->request_time, $r->location

The request's protocol (C<"HTTP/1.1">), whether it asked for the header
only (C<HEAD>), the time it arrived (seconds since the epoch) and the
path of the section (C<< <Location> >>, C<< <Directory> >>, ...) whose
Perl configuration applies (undef when none). Read only.

=item $r->content_languages([\@languages])

A reference to a new array of the response's languages; with an array
reference, the list is replaced first.

=item $r->no_cache([$flag])

Whether the response may be cached; a true C<$flag> also sets the
C<Pragma: no-cache> and C<Cache-control: no-cache> response headers, a
false one removes them. Returns the flag before the call.

=item $r->bytes_sent([$count])

The number of body bytes sent so far, for the last request of the chain
(after an internal redirect, the redirected one); with a count, the
counter is set to it. Returns the count before the call.

=item $r->finfo

Loads Perl's stat cache with the status of the request's file and
returns C<\*_>, so file tests need no further system call:

    return NOT_FOUND unless -e $r->finfo;
    my $size = -s _;

=item $r->main, $r->prev, $r->next, $r->last, $r->is_main, $r->is_initial_req

The main request of a sub-request (undef for a main request), the
request an internal redirect came from and the one it led to (undef when
none), the last request of the redirect chain (the request itself when
it has none), whether the request is a main request, and whether it is
the client's own request (neither a sub-request nor a redirect).

=item $r->server, $r->connection

The request's server (an L<Ostrel::Server>; on the class, the main
server) and its client connection (an L<Ostrel::Connection>).

=back

=head2 Tables and notes

=over 4

=item $r->headers_in, $r->headers_out, $r->err_headers_out

In list context the table's key/value pairs in order, repeated keys
included; otherwise a hash tied to the table (L<Ostrel::Table>), through
which it can be changed too. C<err_headers_out> are the response headers
also sent with error responses (and kept across internal redirects).

=item $r->cgi_header_out($key[, $value])

Applies one header as a CGI script's output header is applied:
C<Content-type> sets the content type, C<Status> the status, C<Location>
redirects, C<Set-Cookie> adds a cookie, others are merged into the error
headers. Returns the value the response headers held for C<$key> before.

=item $r->cgi_env, $r->cgi_var

Other names of C<subprocess_env>. C<cgi_env> in list context returns the
request's whole CGI environment (prepared first) as key/value pairs.

=item $r->pnotes([$key[, $value]])

Notes that hold any Perl value (references included) for the rest of the
request; with a value, stores it and returns the one before; without a
key, a reference to the hash of them all.

=back

=head2 Output

=over 4

=item $r->write_client(@text), $r->write($buffer[, $length[, $offset]])

Write data to the client as it is, with no CGI header parsing: all of
C<@text>, respectively C<$length> bytes of C<$buffer> from C<$offset> (a
negative offset counts from the end). Return the number of bytes written;
C<write> answers undef once the client has gone away.

=item $r->rflush

Sends what the server holds buffered for the client now.

=item $r->send_fd($fh[, $length])

Sends the rest of the open file C<$fh> (or C<$length> bytes of it) to the
client; returns the number of bytes sent.

=item $r->basic_http_header

Sends only the status line and the server's own header fields (C<Date>,
C<Server>).

=item PRINT, WRITE

The print and write methods of C<STDOUT> while it is tied to the request;
C<print> and C<write> by other names. Without a C<binmode> layer,
characters go out as on Perl's own handles: below 256 as single bytes, a
wider one as UTF-8 with Perl's "Wide character in print" warning (C<WRITE>,
behind C<syswrite>, dies for a wide character, as C<syswrite> does).
C<write> with a format reaches the response too.

=item TELL, EOF, SEEK

C<tell STDOUT> is the number of bytes printed or written so far in the
request (the CGI header included), as the buffered standard output of a
CGI program tells it; C<eof STDOUT> is true, and C<seek> on C<STDOUT> or
C<STDIN> fails with C<ESPIPE>, as on a pipe. C<tell STDIN> is -1.

=back

=head2 Logging, the request's file and URL escapes

=over 4

=item $r->log_error(@parts), $r->warn(@parts)

Writes one entry, the parts joined without a separator, to the error log
of the request's server, at level error (C<log_error>) or warning
(C<warn>). Called as a plain function with one string
(C<Ostrel::warn("...")>) or on the class (C<< Ostrel->warn(...) >>)
outside a request, it logs on the main server.

=item Ostrel::Server::log_error($s, @parts), Ostrel::Server::warn($s, @parts)

The same on the server C<$s>. While the server reads its configuration
for the first time these write nothing and return undef.

=item $r->log_reason($reason[, $file])

Logs "access to FILE failed for HOST, reason: REASON" at level error;
C<$file> defaults to the request's URI.

=item $r->log

An L<Ostrel::Log> object for the request: one method per log level.

=item $r->slurp_filename

A reference to a string holding the whole content of the request's file.
Dies, naming the file and the reason, when the file cannot be read.

=item Ostrel::unescape_url($string), Ostrel::unescape_url_info($string)

The string with its C<%XX> escapes decoded; the argument itself is
decoded in place too (so C<unescape_url> dies on a constant).
C<unescape_url_info> also reads C<+> as a space and leaves a C<%> that is
not followed by two hexadecimal digits as it is; it returns undef for an
empty or undefined argument.

=back

=head2 Conditional and partial responses, parsed URIs

C<< $r->set_content_length >>, C<set_last_modified>, C<set_etag>,
C<update_mtime>, C<mtime>, C<meets_conditions> (304 and 412 answers
through the server's own rules), C<discard_request_body>,
C<set_byterange> and C<each_byterange> (206 answers) are described with
the file handles in L<Ostrel::File>; C<< $r->parsed_uri >> (an
C<Ostrel::URI> object) in L<Ostrel::URI>.

=head2 Request objects after their request

A request object is valid until its request ends (for a sub-request:
until it is destroyed). A handler that keeps one, say in a global, and uses
it in a later request gets an exception, "Ostrel->METHOD: request object
used after its request ended", which without an C<eval> answers that later
request with a 500; the server goes on.

=head2 Variables

C<$Ostrel::Server::Starting> (1 while the configuration is first read, 2
while it is read again, 0 afterwards), C<$Ostrel::Server::ReStarting> (1
while restart handlers run), C<$Ostrel::Server::CWD> (the working
directory at start-up) and C<$Ostrel::Server::AddPerlVersion> (when it
exists before the server's init, the Perl version is added to the server's
version string).

=head2 Configuration in Perl

C<< <Perl> >> sections in the configuration file run Perl code whose
variables in the package C<OstrelReadConfig> become directives
(C<$Ostrel::Server::StrictPerlSections> makes a failing one an error,
C<$Ostrel::Server::SaveConfig> keeps the variables for the next section);
L<Ostrel::Directives> lets a module declare directives of its own, whose
configuration objects C<Ostrel::ModuleConfig::get($r)> returns.

=head1 SEE ALSO

L<Ostrel::Constants>, L<Ostrel::Table>, L<Ostrel::Log>, L<Ostrel::Server>,
L<Ostrel::Connection>, L<Ostrel::File>, L<Ostrel::URI>, L<Ostrel::Util>,
L<Ostrel::Registry>

=cut
