# The hello-world PSGI application the benchmark runs under Starman and
# uWSGI: the response of bench/perl/BenchHello.pm.
use strict;
use warnings;

my $body = "Hello, world\n";

sub {
    return [ 200, [ 'Content-Type' => 'text/plain', 'Content-Length' => length $body ], [$body] ];
};
