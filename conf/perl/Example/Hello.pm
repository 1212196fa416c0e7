package Example::Hello;

# The smallest content handler: answers every request with a line of plain
# text. The example configuration serves it at /hello.

use strict;
use warnings;

use Ostrel::Constants qw(OK);

sub handler {
    my $r = shift;
    $r->content_type('text/plain');
    $r->send_http_header;
    $r->print("Hello, world\n");
    return OK;
}

1;

__END__

=head1 NAME

Example::Hello - a hello-world handler for the example configuration

=head1 SYNOPSIS

    PerlRequire conf/perl/startup.pl
    <Location /hello>
        SetHandler perl-script
        PerlHandler Example::Hello
    </Location>

=head1 DESCRIPTION

Sends the header with the content type C<text/plain>, then "Hello, world",
and returns C<OK>. (For a HEAD request the server sends the header only.)

=cut
