package Ostrel::File;

# Anonymous file handles and the conditional-response methods: compiled
# into the server's Perl module and registered by Ostrel::File->bootstrap,
# which loading Ostrel does.

use strict;
use warnings;
require Ostrel;

Ostrel::File->bootstrap unless defined &Ostrel::File::new;

1;

__END__

=head1 NAME

Ostrel::File - anonymous file handles, and the request methods for conditional and partial responses

=head1 SYNOPSIS

    my $fh = Ostrel::File->new($r->filename) or return NOT_FOUND;
    my $other = Ostrel::File->new;            # not opened yet
    $other->open("<$path") or die "$path: $!";
    while (my $line = <$other>) { ... }
    $other->close;

    # a handler that answers 304, 412 and 206 as the server does for files
    $r->update_mtime((stat $fh)[9]);
    $r->set_last_modified;
    $r->set_etag;
    my $rc = $r->meets_conditions;
    return $rc if $rc != OK;                  # 304 Not Modified, 412
    $r->content_type('text/plain');          # before set_byterange
    $r->set_content_length(-s $fh);
    my $ranges = $r->set_byterange;           # true for a Range request
    $r->send_http_header;
    if ($ranges) {
        while (my ($offset, $length) = $r->each_byterange) {
            seek $fh, $offset, 0;
            read $fh, my $buf, $length;
            $r->print($buf);
        }
    } else {
        $r->send_fd($fh);
    }

=head1 DESCRIPTION

=head2 Ostrel::File

=over 4

=item Ostrel::File->new([$name])

A new handle: a reference to a glob that is in no symbol table, blessed
into the class C<new> was called on. It goes away with its last
reference (an open file is closed then). Two handles are always
distinct. With C<$name> the handle is opened with it and undef is
returned when that fails (C<$!> tells why).

=item $fh->open($name)

Perl's two-argument open on the handle: the mode is part of the name
(C<< "<file" >>, C<< ">>file" >>, and also C<"cmd|">, which runs a
command), so never give it a name that came from a client unchecked.
True on success.

=item $fh->close

Closes the handle; true on success.

=back

The handles are ordinary Perl file handles: C<< <$fh> >>, C<print $fh>,
C<read>, C<seek>, C<stat> and the file tests work on them.

=head2 Request methods

=over 4

=item $r->set_content_length([$length])

Sets Content-Length to C<$length> (by default the size of the request's
file as the server found it). A negative length removes the header.

=item $r->update_mtime([$time])

Makes the request's modification time C<$time> (by default the request's
file's) when that is later than the one it has; gives the resulting
time.

=item $r->mtime

The request's modification time (seconds since the epoch; 0 when none).

=item $r->set_last_modified([$time])

With a non-zero C<$time>, first C<update_mtime($time)>; then sets
Last-Modified from the request's modification time (never later than
the request's own time).

=item $r->set_etag

Sets the ETag header from the request's file (or modification time).

=item $r->meets_conditions

Evaluates If-Match, If-Unmodified-Since, If-None-Match and
If-Modified-Since against the ETag and Last-Modified set so far: OK (0)
when the response is to be sent, 304 (HTTP_NOT_MODIFIED) or 412
(HTTP_PRECONDITION_FAILED) otherwise. Return that status from the
handler.

=item $r->discard_request_body

Reads and throws away the request body; OK, or an error status to return.

=item $r->set_byterange

After C<set_content_length>: true when the request's Range header asks
for ranges that can be served; the status is then 206 and the headers
are set (for several ranges the type becomes multipart/byteranges).
False otherwise (the whole entity is sent). Set the content type before
(several ranges replace it by multipart/byteranges, and
C<send_http_header> with a type argument would put it back).

=item $r->each_byterange

The next range to send as (offset, length), or an empty list after the
last. For several ranges it also writes the part headers and, at the end,
the closing boundary.

=back

=head1 DIAGNOSTICS

The usage messages, as in "Usage: Ostrel::File::new(pclass,
filename=Nullsv)" or "Usage: Ostrel::set_last_modified(r, mtime=0)".

=head1 SEE ALSO

L<Ostrel>

=cut
