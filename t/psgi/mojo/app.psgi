# A Mojolicious application for t/psgi_frameworks.t: routes with
# parameters, a POST form, JSON, a static file, an error page and a
# redirect that knows its mount point.
use strict;
use warnings;
use File::Basename qw(dirname);
use File::Spec;
use Mojolicious::Lite;

my $here = File::Spec->rel2abs(dirname(__FILE__));
app->mode('production');
app->home(Mojo::Home->new($here));
app->static->paths([ "$here/public" ]);
app->log->level('fatal');

get '/hello/:name' => sub {
    my $c = shift;
    my $n = $c->param('n') // 1;
    $c->render(text => join ' ', ("Hello, " . $c->param('name')) x $n);
};

post '/form' => sub {
    my $c = shift;
    $c->render(text => "name=" . $c->param('name') . ";age=" . $c->param('age'));
};

get '/json/:id' => sub {
    my $c = shift;
    $c->render(json => { id => $c->param('id') + 0, list => [ 1, 2, 3 ] });
};

get '/fail' => sub { die "the route failed\n" };

get '/away' => sub { my $c = shift; $c->redirect_to($c->url_for('/hello/there')->to_abs) };

app->start;
