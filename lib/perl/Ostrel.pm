package Ostrel;

# The Perl side of the request class. The methods themselves are compiled
# into the server's Perl module and registered by Ostrel->bootstrap; this
# file adds what is better written in Perl.

use strict;
use warnings;

our $VERSION = '1.27';

Ostrel->bootstrap unless defined &Ostrel::request;
# Tables (notes, headers, dir_config) are hashes tied to Ostrel::Table.
Ostrel::Table->bootstrap unless defined &Ostrel::Table::TIEHASH;

# printf on a request object, or on STDOUT while it is tied to the request.
sub PRINTF {
    my $r   = shift;
    my $fmt = shift;
    return $r->print(sprintf($fmt, @_));
}
*printf = \&PRINTF;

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

=item $r->uri([$new]), $r->filename([$new]), $r->args([$new]), $r->path_info([$new]), $r->method([$new]), $r->content_type([$new]), $r->handler([$new])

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

=item $r->push_handlers($phase => $handler)

Adds a handler (a name or a code reference) to the handlers of a phase for
this request only; C<$phase> is the directive name, such as
C<"PerlHandler">.

=item $r->current_callback

The directive name of the running phase.

=item $r->sent_header([$value]), Ostrel->seqno([$inc])

Whether the response header counts as sent; the number of requests served
by this process.

=item Ostrel::exit([$status])

Ends the running handler; C<exit> anywhere in Perl code lands here. A
status from 100 to 599 becomes the request's status.

=back

=head2 Variables

C<$Ostrel::Server::Starting> (1 while the configuration is first read, 2
while it is read again, 0 afterwards), C<$Ostrel::Server::ReStarting> (1
while restart handlers run), C<$Ostrel::Server::CWD> (the working
directory at start-up) and C<$Ostrel::Server::AddPerlVersion> (when it
exists before the server's init, the Perl version is added to the server's
version string).

=head1 SEE ALSO

L<Ostrel::Constants>

=cut
