package Ostrel::Constants;

# The server's constants as Perl constant subs. The values are compiled
# into the server's Perl module; a name becomes a sub the first time it is
# used (AUTOLOAD) or when it is imported.

use strict;
use warnings;

our $VERSION = '1.27';
our $AUTOLOAD;
our %EXPORT_TAGS;

# The values exist only where the server's Perl module runs (in a
# server); elsewhere loading this says so instead of recursing forever.
unless (defined &Ostrel::Constants::__AUTOLOAD) {
    defined &Ostrel::Constants::bootstrap
        or die "Ostrel::Constants: the constants come with the server's Perl module; "
        . "load this inside an ostrel server\n";
    Ostrel::Constants->bootstrap;
}

sub AUTOLOAD {
    __AUTOLOAD();
    goto &$AUTOLOAD;
}

sub DESTROY { }

# use Ostrel::Constants qw(OK DECLINED :http); a name is made a constant
# before it is exported, so the caller's uses are inlined.
sub import {
    my $class = shift;
    my $caller = caller;
    my @names;
    # use Ostrel::Constants; exports the "common" tag.
    my @items = @_ ? @_ : (':common');
    for my $item (@items) {
        if ($item =~ /^:(\w+)$/) {
            my $tag = $EXPORT_TAGS{$1}
                or _croak("Ostrel::Constants has no export tag `$1'");
            push @names, @$tag;
        } else {
            push @names, $item;
        }
    }
    no strict 'refs';
    for my $name (@names) {
        unless (defined &{"Ostrel::Constants::$name"}) {
            local $AUTOLOAD = "Ostrel::Constants::$name";
            __AUTOLOAD();
        }
        *{"${caller}::$name"} = \&{"Ostrel::Constants::$name"};
    }
    return;
}

sub _croak {
    require Carp;
    local $Carp::CarpLevel = 1;
    Carp::croak(@_);
}

1;

__END__

=head1 NAME

Ostrel::Constants - status codes and other constants of the Ostrel server

=head1 SYNOPSIS

    use Ostrel::Constants;                       # the :common names
    use Ostrel::Constants qw(:common);           # OK DECLINED NOT_FOUND ...
    use Ostrel::Constants qw(:http M_GET);
    return Ostrel::Constants::HTTP_NO_CONTENT;   # fully qualified works too

=head1 DESCRIPTION

Each constant is a sub without arguments that Perl inlines. Without an
import list the names of the tag C<common> are imported. Names can be
imported one by one or by tag; the tags are listed in
L<Ostrel::Constants::Exports>: C<common>, C<response>, C<http>,
C<methods>, C<options>, C<override>, C<args_how>, C<satisfy>,
C<remotehost>, C<request_body>, C<server>, C<config>.

A name the server does not define dies with "Your vendor has not defined
Ostrel::Constants macro `NAME'".

C<SERVER_VERSION>, C<SERVER_BUILT>, C<DECLINE_CMD> and C<DIR_MAGIC_TYPE>
return strings: the server's version string (with the components modules
added), its build date, the value a directive handler returns to pass a
directive on, and the content type of directories.

=cut
