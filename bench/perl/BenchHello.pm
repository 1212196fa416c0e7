package BenchHello;

# The hello-world handler of the benchmark: the same response as
# bench/perl/app.psgi (text/plain, a Content-Length, one line), so that
# every server keeps its connections alive without chunking.

use strict;
use warnings;

use Ostrel::Constants qw(OK);

my $BODY = "Hello, world\n";

sub handler {
    my $r = shift;
    $r->content_type('text/plain');
    $r->header_out('Content-Length' => length $BODY);
    $r->send_http_header;
    $r->print($BODY);
    return OK;
}

1;
