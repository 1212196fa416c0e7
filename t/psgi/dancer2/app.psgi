# A Dancer2 application for t/psgi_frameworks.t: routes with parameters,
# a POST form, JSON, a static file, an error page and a redirect that
# knows its mount point.
use strict;
use warnings;
use File::Basename qw(dirname);
use File::Spec;

package Ostrel::Test::Dancer;
use Dancer2;

my $here = File::Spec->rel2abs(dirname(__FILE__));
set appdir      => $here;
set public_dir  => "$here/public";
set show_errors => 0;
set logger      => 'null';
set charset     => 'UTF-8';

get '/hello/:name' => sub {
    my $n = query_parameters->get('n') // 1;
    return join ' ', ("Hello, " . route_parameters->get('name')) x $n;
};

post '/form' => sub {
    return "name=" . body_parameters->get('name') . ";age=" . body_parameters->get('age');
};

get '/json/:id' => sub {
    send_as JSON => { id => route_parameters->get('id') + 0, list => [ 1, 2, 3 ] };
};

get '/fail' => sub { die "the route failed\n" };

get '/away' => sub { redirect uri_for('/hello/there') };

__PACKAGE__->to_app;
