package Ostrel::Server;

# The server record class: compiled into the server's Perl module and
# registered by Ostrel::Server->bootstrap, which loading Ostrel does.

use strict;
use warnings;
require Ostrel;

Ostrel::Server->bootstrap unless defined &Ostrel::Server::server_hostname;

1;

__END__

=head1 NAME

Ostrel::Server - the main server and its virtual hosts, as Perl sees them

=head1 SYNOPSIS

    my $s = $r->server;              # the request's (virtual) server
    my $main = Ostrel->server;       # the main server, also outside requests

    print $s->server_hostname, ":", $s->port, "\n";
    for (my $v = $main; $v; $v = $v->next) {   # every server of the list
        print $v->server_hostname, " ", join(',', @{ $v->names }), "\n";
    }

    Ostrel::Server->register_cleanup(sub { close_pool() });
    $s->log_error("something for this server's log");

=head1 DESCRIPTION

An C<Ostrel::Server> object stands for a server record: the main server
or a virtual host. Objects come from C<< $r->server >>, C<< Ostrel->server >>,
the C<server> method of a directive's parameters, and C<next>. A new
object is made for every result.

=head2 Methods

=over 4

=item server_hostname, server_admin, error_fname

The server's name, its administrator's address and its error log's file
name; undef when not set. C<server_admin> ignores further arguments.

=item port([$port])

The port before the call (0: the port the request came in on). With an
argument the port is set to it, kept to 16 bits (70000 stores 4464).

=item timeout([$seconds])

The time-out before the call; a non-zero argument replaces it (0 leaves
it as it is).

=item uid, gid, is_virtual

The user and group the server runs as, and whether the record is a
virtual host (non-zero) or the main server (0).

=item names

A reference to a new array with the server's C<ServerAlias> names (an
empty array when it has none).

=item next

The next server record of the list, or undef after the last one. Walking
C<next> from the main server visits every virtual host.

=item register_cleanup($code)

Runs C<$code> (a code reference or a handler name, as for C<PerlHandler>)
when the configuration pool is cleared: at a restart and at the stop of
the server process that read the configuration. The code runs once,
under the interpreter lock, with a placeholder request whose URI is
"Ostrel::Server::register_cleanup" and whose server is C<$s> (or the main
server when called on the class). The module keeps its own copy of the
code until then. The server reads its configuration twice at start, so a
registration of the first read runs when the second begins. With the
module loaded by C<LoadModule> start-up code runs again at every read and
registers again; with the module linked into the server (C<ostrel-perl>)
a C<PerlRequire> file is loaded once, so code that should run at every
restart registers itself again, for example from a C<PerlRestartHandler>.
Registrations made while a request is served belong to the worker
process, whose configuration is never read again; they are meant for
start-up code.

=item log_error(@parts), warn(@parts)

Write the concatenated parts to the server's error log at the error and
the warning level. During the server's first configuration pass nothing
is logged and undef is returned.

=item log, loglevel, dir_config

See L<Ostrel::Log> and L<Ostrel>.

=back

=head2 Lifetime

Server records belong to the configuration. An object kept past a
restart (which replaces the configuration) raises "Ostrel::Server object
used after its configuration was replaced" when it is used.

=head1 DIAGNOSTICS

"server is not of type Ostrel::Server" for an argument of another kind;
the usage messages, as in "Usage: Ostrel::Server::port(server, ...)".

=head1 SEE ALSO

L<Ostrel>, L<Ostrel::Log>

=cut
