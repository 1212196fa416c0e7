package Ostrel::URI;

# The parsed URI class: compiled into the server's Perl module and
# registered by Ostrel::URI->bootstrap, which loading Ostrel does.

use strict;
use warnings;
require Ostrel;

Ostrel::URI->bootstrap unless defined &Ostrel::URI::parse;

1;

__END__

=head1 NAME

Ostrel::URI - the server's parsed form of a URI

=head1 SYNOPSIS

    my $uri = $r->parsed_uri;                 # the request's own URI
    print $uri->path, "?", $uri->query;
    my $script = $uri->rpath;                 # the path without the path info

    my $self = Ostrel::URI->parse($r);        # the request's full URL
    $self->scheme('https');
    $self->port(8443);
    my $url = $self->unparse;                 # "https://host:8443/path?query"

    my $other = Ostrel::URI->parse($r, 'http://user:pw@example.com/x#top');
    $other->unparse;                          # password shown as XXXXXXXX

=head1 DESCRIPTION

=over 4

=item $r->parsed_uri

A new object holding a copy of the request's parsed URI, with the
request's path info.

=item Ostrel::URI->parse($r [, $uri])

A new object from parsing C<$uri>; without it, from the request's fully
qualified URL, with the request's query string. A text that is no URI
gives the components the parser could fill. The object has no path info.

=item $uri->unparse([$flags])

The URI put together from its components as they stand, without the
path info. C<$flags> are the server's bits: 1 omits the scheme and host
part, 2 the user, 4 the password (the default: the password shows as
"XXXXXXXX"), 8 shows the password, 16 omits the path, 32 the query and
fragment.

=item $uri->scheme, hostinfo, user, password, hostname, path, query, fragment, path_info

Each gives the component before the call (undef when absent); with an
argument it sets it, undef removing it. Setting one component changes no
other: C<hostinfo> is not rebuilt from C<hostname> and C<port>.

=item $uri->port([$port])

As above on the port text; setting it also sets the port number (kept to
16 bits; undef gives 0), which C<unparse> uses.

=item $uri->rpath

The path without the path info at its end (undef when nothing is left),
or the whole path when there is no path info.

=back

A component may not be set to a text holding NUL, CR or LF: that dies
with "Ostrel::URI::NAME: a URI component may not hold NUL, CR or LF".

=head2 Lifetime

The components live in the request's pool: an object used after its
request ended raises "Ostrel::URI object used after its request ended".
The object's own record is freed when the object goes.

=head1 DIAGNOSTICS

"uri is not of type Ostrel::URI" for an argument of another kind, "uri is
not a reference" from DESTROY, and the usage messages, as in "Usage:
Ostrel::URI::parse(self, r, uri=NULL)".

=head1 SEE ALSO

L<Ostrel>

=cut
