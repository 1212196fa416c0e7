package Ostrel::Util;

# Utility functions: compiled into the server's Perl module and registered
# by Ostrel::Util->bootstrap, which loading Ostrel does. Any of them may be
# imported by name.

use strict;
use warnings;
require Ostrel;
use Exporter 'import';

our @EXPORT_OK = qw(size_string escape_uri escape_html ht_time parsedate validate_password);

Ostrel::Util->bootstrap unless defined &Ostrel::Util::size_string;

1;

__END__

=head1 NAME

Ostrel::Util - size strings, URI and HTML escaping, HTTP dates, password checks

=head1 SYNOPSIS

    use Ostrel::Util qw(escape_html size_string ht_time);

    print "<td>", size_string(-s $file), "</td>";       # " 1.5M"
    print "<a title='", escape_html($title), "'>";      # quotes escaped
    my $date = ht_time(time, '%Y-%m-%d', 0);            # local time
    my $t = Ostrel::Util::parsedate($r->header_in('If-Modified-Since'));
    my $ok = Ostrel::Util::validate_password($pw, $hash_from_file);

=head1 FUNCTIONS

=over 4

=item size_string($bytes)

A size of at least five characters, as directory listings show it:
"   0k", "   1k" up to 1023 bytes, whole kilobytes below 1 MB ("1024k"),
one decimal of megabytes below 99 MB (" 1.5M"), whole megabytes above
("  99M", "5120M"). Sizes are 64-bit numbers; a negative size (-1 for
unknown) gives "    -".

=item escape_uri($path)

The path with every character that may not stand in a URI path escaped
as %XX; "/" stays.

=item escape_html($text)

The text with E<lt>, E<gt>, &, " and ' replaced by &lt;, &gt;, &amp;,
&quot; and &#39;, safe in element content and in attribute values quoted
either way. The text ends at its first NUL byte.

=item ht_time([$time [, $format [, $gmt]]])

C<$time> (default: now; fractions dropped) formatted with the strftime
format C<$format> (default "%a, %d %b %Y %H:%M:%S %Z"), in GMT unless
C<$gmt> is 0.

=item parsedate($date)

Seconds since the epoch of an HTTP date (RFC 1123, RFC 850 or asctime
form); 0 when the text is none of them.

=item validate_password($clear, $hash)

1 when the clear-text password matches the crypt(3) hash (as written in
password files), else 0.

=back

=head1 DIAGNOSTICS

The usage messages, as in "Usage: Ostrel::Util::escape_html(s)".

=head1 SEE ALSO

L<Ostrel>

=cut
