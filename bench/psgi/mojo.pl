#!/usr/bin/perl
# The Mojolicious::Lite application of the mojo benchmark: one route
# answering the hello-world line, run by Mojolicious's own preforking server
# (hypnotoad mojo.pl, configured from the environment below) and, through
# mojo.psgi, by ostrel-psgi.
use strict;
use warnings;
use Mojolicious::Lite;

# No per-request log lines under either server.
app->log->level('fatal');

app->config(
    hypnotoad => {
        listen             => [ $ENV{BENCH_MOJO_LISTEN} // 'http://127.0.0.1:8080' ],
        workers            => $ENV{BENCH_MOJO_WORKERS} // 2,
        pid_file           => $ENV{BENCH_MOJO_PID} // 'hypnotoad.pid',
        requests           => 1_000_000,    # keep-alive requests per connection
        inactivity_timeout => 65,
    }
);

get '/' => sub {
    my $c = shift;
    $c->render(text => "Hello, world\n", format => 'txt');
};

app->start;
