package Example::Greeting;

# A directive defined in Perl: `Greeting TEXT` sets the text this handler
# answers with, per location. The example configuration uses it at
# /greeting, and its <Perl> section at /perl-section.

use strict;
use warnings;

use Ostrel::Constants qw(OK);
use Ostrel::Directives;

Ostrel::Directives->declare(__PACKAGE__,
    { name => 'Greeting', args_how => 'TAKE1', errmsg => 'Greeting TEXT' },
);

# Greeting TEXT: kept in the location's configuration object.
sub Greeting {
    my ($cfg, $parms, $text) = @_;
    $cfg->{text} = $text;
    return;
}

sub handler {
    my $r = shift;
    my $cfg = Ostrel::ModuleConfig::get($r);
    $r->content_type('text/plain');
    $r->send_http_header;
    $r->print(($cfg && $cfg->{text} // 'Hello'), "\n");
    return OK;
}

1;

__END__

=head1 NAME

Example::Greeting - a directive defined in Perl, for the example configuration

=head1 SYNOPSIS

    PerlRequire conf/perl/startup.pl
    PerlModule Example::Greeting
    <Location /greeting>
        SetHandler perl-script
        PerlHandler Example::Greeting
        Greeting "Hello from a directive defined in Perl"
    </Location>

=head1 DESCRIPTION

Declares the directive C<Greeting> with L<Ostrel::Directives>; its sub
stores the text in the configuration object of the section it stands in,
and the handler reads it back with C<Ostrel::ModuleConfig::get($r)>.
Without a C<Greeting> line the handler answers "Hello".

=cut
