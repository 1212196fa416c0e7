package Ostrel::Log;

# The leveled error log: compiled into the server's Perl module and
# registered by Ostrel::Log->bootstrap, which loading Ostrel does.

use strict;
use warnings;
require Ostrel;

Ostrel::Log->bootstrap unless defined &Ostrel::Log::emerg;

1;

__END__

=head1 NAME

Ostrel::Log - write to the server's error log at one of its eight levels

=head1 SYNOPSIS

    my $log = $r->log;                     # entries carry the client's address
    $log->error("cannot read ", $file);    # parts are joined: one entry
    $log->warn("slow backend");
    $log->debug(sub { expensive_dump() }); # called only when debug is on

    my $slog = $r->server->log;            # entries on the server only
    $slog->notice("cache rebuilt");

    my $old = $r->server->loglevel;        # read the server's LogLevel
    $r->server->loglevel(Ostrel::Log::DEBUG);

=head1 DESCRIPTION

A log object is made from a request object (C<< $r->log >>, class
C<Ostrel::Log::Request>) or from a server object (C<< $s->log >>, class
C<Ostrel::Log::Server>); both classes inherit from C<Ostrel::Log>. Each
level has a method that writes one entry at that level to the error log
of the request's server or of that server. An entry is written only when
the server's C<LogLevel> lets its level through.

=head2 Level methods

    $log->emerg(@parts)    # 0, also $log->emergency
    $log->alert(@parts)    # 1
    $log->crit(@parts)     # 2, also $log->critical
    $log->error(@parts)    # 3
    $log->warn(@parts)     # 4
    $log->notice(@parts)   # 5
    $log->info(@parts)     # 6
    $log->debug(@parts)    # 7

With several parts the entry is their concatenation, without a
separator. With one part that is a code reference, the code is called
(in scalar context, without arguments) only when the level is enabled,
and the entry is what it returns; an error it raises propagates to the
caller of the level method. Debug entries begin with the file and line
of the Perl statement that wrote them, as C<file(line): message>.

The level methods accept objects of exactly the two classes above (not
of subclasses of them); C<log> accepts any object derived from C<Ostrel>
or C<Ostrel::Server>.

=head2 Constants

C<Ostrel::Log::EMERG> (0), C<ALERT> (1), C<CRIT> (2), C<ERR> (3),
C<WARNING> (4), C<NOTICE> (5), C<INFO> (6), C<DEBUG> (7).

=head2 Ostrel::Server::loglevel($s [, $level])

The server's log level before the call; with C<$level> the level is set
for that server until the configuration is read again.

=head2 Lifetime

A log object made from a request is valid while that request runs; kept
and used later, its methods raise "Ostrel::Log::Request object used after
its request ended". A log object made from a server is valid until the
configuration is replaced by a restart.

=head1 DIAGNOSTICS

"Argument is not a reference", "Argument is not an Ostrel or
Ostrel::Server object", "server is not of type Ostrel::Server", and the
usage messages, as in "Usage: Ostrel::Log::log(sv)" or "Usage:
Ostrel::Log::emerg(s, ...)".

=head1 SEE ALSO

L<Ostrel>, L<Ostrel::Server>

=cut
