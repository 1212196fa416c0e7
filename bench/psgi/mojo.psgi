# The Mojolicious::Lite application of mojo.pl as a PSGI application, for
# ostrel-psgi.
use strict;
use warnings;
use File::Basename qw(dirname);
use File::Spec;
use Mojo::Server::PSGI;

my $server = Mojo::Server::PSGI->new;
$server->load_app(File::Spec->catfile(dirname(File::Spec->rel2abs(__FILE__)), 'mojo.pl'));
$server->to_psgi_app;
