# The Dancer2 application of the psgi benchmark: one route with a
# parameter, served by ostrel and by Starman.
use strict;
use warnings;

package BenchDancer;
use Dancer2;

set logger  => 'null';
set charset => 'UTF-8';

get '/hello/:name' => sub {
    content_type 'text/plain';
    return "Hello, " . route_parameters->get('name') . "\n";
};

__PACKAGE__->to_app;
