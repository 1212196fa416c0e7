# The hello-world PSGI application of the psgi benchmark, served alike by
# ostrel (Plack::Handler::Ostrel), uWSGI's PSGI plugin and Starman.
use strict;
use warnings;

my $body = "Hello, world\n";

sub {
    return [ 200, [ 'Content-Type' => 'text/plain', 'Content-Length' => length $body ], [$body] ];
};
