package Ostrel::Directives;

# Directives written in Perl: a package declares them when it is loaded,
# and the server's Perl module builds a module record for it on the spot,
# so the directives are known for the rest of the configuration file.

use strict;
use warnings;

use Carp ();

our $VERSION = '1.00';

Ostrel::ModuleConfig->bootstrap unless defined &Ostrel::ModuleConfig::get;

my %ARGS_HOW = (
    RAW_ARGS => 0, TAKE1 => 1, TAKE2 => 2, ITERATE => 3, ITERATE2 => 4, FLAG => 5,
    NO_ARGS => 6, TAKE12 => 7, TAKE3 => 8, TAKE23 => 9, TAKE123 => 10,
);
my %OVERRIDE = (
    OR_NONE => 0, OR_LIMIT => 1, OR_OPTIONS => 2, OR_FILEINFO => 4, OR_AUTHCFG => 8,
    OR_INDEXES => 16, OR_UNSET => 32, ACCESS_CONF => 64, RSRC_CONF => 128, OR_ALL => 31,
);
my %KEYS = map { $_ => 1 } qw(name func args_how req_override errmsg cmd_data);

sub _args_how {
    my ($pkg, $name, $v) = @_;
    return $ARGS_HOW{TAKE1} unless defined $v;
    return $v + 0 if $v =~ /^\d+$/ && grep { $_ == $v } values %ARGS_HOW;
    return $ARGS_HOW{$v} if exists $ARGS_HOW{$v};
    Carp::croak("$pkg: directive `$name' has an unknown args_how `$v'");
}

sub _req_override {
    my ($pkg, $name, $v) = @_;
    return $OVERRIDE{OR_ALL} unless defined $v;
    return $v + 0 if $v =~ /^\d+$/;
    my $mask = 0;
    for my $part (split /\s*\|\s*/, $v) {
        exists $OVERRIDE{$part}
            or Carp::croak("$pkg: directive `$name' has an unknown req_override `$part'");
        $mask |= $OVERRIDE{$part};
    }
    return $mask;
}

sub declare {
    my ($class, $pkg, @decls) = @_;
    Carp::croak('Usage: Ostrel::Directives->declare(PACKAGE, {name => ...}, ...)')
        unless defined $pkg && !ref $pkg && length $pkg;
    Carp::croak("$pkg declares no directives") unless @decls;
    my @list;
    for my $decl (@decls) {
        ref $decl eq 'HASH' or Carp::croak("$pkg: a directive must be given as a hash reference");
        my @unknown = grep { !$KEYS{$_} } sort keys %$decl;
        Carp::croak("$pkg: unknown key `$unknown[0]' in a directive") if @unknown;
        my $name = $decl->{name};
        Carp::croak("$pkg: a directive without a name") unless defined $name && length $name;
        my $func = $decl->{func} // $name;
        $func =~ s/^<//;
        $func = "${pkg}::$func" unless $func =~ /::/;
        push @list, [
            $name, $func,
            _args_how($pkg, $name, $decl->{args_how}),
            _req_override($pkg, $name, $decl->{req_override}),
            $decl->{errmsg}, $decl->{cmd_data},
        ];
    }
    eval { _declare($pkg, \@list); 1 } or do {
        my $err = $@;
        chomp $err;
        Carp::croak($err);
    };
    return 1;
}

1;

__END__

=head1 NAME

Ostrel::Directives - configuration directives written in Perl

=head1 SYNOPSIS

    package My::Greeting;
    use strict;
    use warnings;
    use Ostrel::Directives;

    Ostrel::Directives->declare(__PACKAGE__,
        { name => 'Greeting', args_how => 'TAKE1', req_override => 'OR_ALL',
          errmsg => 'Greeting TEXT', cmd_data => 'free text for $parms->info' },
        { name => '<GreetingList', func => 'GreetingList', args_how => 'RAW_ARGS' },
    );

    sub Greeting { my ($cfg, $parms, $text) = @_; $cfg->{text} = $text; return }

    sub GreetingList($$$*) {
        my ($cfg, $parms, $arg, $fh) = @_;
        while (defined(my $line = <$fh>)) {
            last if $line =~ m{^</GreetingList>}i;
            push @{ $cfg->{list} }, $line;
        }
        return;
    }

    sub handler {
        my $r = shift;
        my $cfg = Ostrel::ModuleConfig::get($r);
        $r->send_http_header('text/plain');
        $r->print($cfg->{text});
        return 0;
    }
    1;

and in the configuration:

    PerlModule My::Greeting
    <IfModule My::Greeting>
      Greeting "Hello, world"
    </IfModule>

=head1 DESCRIPTION

A package that calls C<< Ostrel::Directives->declare >> while it is loaded
(by C<PerlModule>, C<PerlRequire>, or C<use> in a C<< <Perl> >> section)
gets a module record of its own in the server: from that line on the
configuration knows its directives, C<< <IfModule PACKAGE> >> holds, and
the package's configuration objects are kept per directory and per
server. The record lasts for one reading of the configuration; a restart
declares it again.

=head2 Ostrel::Directives->declare(PACKAGE, DECLARATION, ...)

Each DECLARATION is a hash reference:

=over

=item name

The directive's name, as written in the configuration (C<< <Name >> for a
container directive). It may not be a name a compiled module already
defines; declaring one is an error.

=item func

The sub that implements it: a name in PACKAGE, or a full name. Defaults to
the directive's name (without a leading C<< < >>).

=item args_how

How the line's arguments are passed: C<RAW_ARGS>, C<TAKE1> (the default),
C<TAKE2>, C<TAKE12>, C<TAKE3>, C<TAKE23>, C<TAKE123>, C<ITERATE> (the sub is
called once per word), C<ITERATE2>, C<FLAG> (the sub gets C<"1"> for On,
C<"0"> for Off), C<NO_ARGS>, or the constant's number.

=item req_override

Where the directive is allowed: C<OR_ALL> (the default: everywhere,
including sections and per-directory files), C<RSRC_CONF> (server level
and virtual hosts), C<ACCESS_CONF>, C<OR_LIMIT>, C<OR_OPTIONS>,
C<OR_FILEINFO>, C<OR_AUTHCFG>, C<OR_INDEXES>, several joined with C<|>, or a
number.

=item errmsg

The usage text the server shows when the arguments do not fit.

=item cmd_data

Free text, read back in the sub with C<< $parms->info >>.

=back

Errors (an unknown C<args_how>, a name taken by a compiled module, a declaration
that is not a hash reference) croak at the declaration, so the
C<PerlModule> line that loaded the package fails with the message.

=head2 The directive's sub

The sub is called as C<< SUB($cfg, $parms, ARGS...) >>: C<$cfg> is the
configuration object of the package for the section (or server) the line
stands in, C<$parms> an C<Ostrel::CmdParms> object, then the words of the
line as C<args_how> says. A sub declared with an empty prototype (C<()>)
gets no arguments at all. A sub whose prototype ends in C<*> gets, as its
last argument, a file handle tied to C<$parms>: reading it
(C<< <$fh> >>, C<getc>, C<read>) reads the configuration lines that follow,
so a container directive reads up to its own closing line.

The sub's return value is ignored, except the value of
C<Ostrel::Constants::DECLINE_CMD>, which offers the line to the next
package that declares the same directive. A C<die> in the sub is the
configuration error of that line.

=head2 Configuration objects

The first directive of the package in a section makes the section's
object: the package's C<DIR_CREATE> method (called as
C<< PACKAGE->DIR_CREATE($parms) >>) when it has one, else an empty hash
blessed into the package; the server's object is made the same way by
C<SERVER_CREATE>. Later directives in the same section get the same
object. When a request is served, the objects of the enclosing sections
are merged: C<< $base->DIR_MERGE($add) >> when the class has that method,
else the more specific object is used as it is (C<SERVER_MERGE> merges a
virtual host's object over the main server's).

=head2 Ostrel::ModuleConfig::get($r_or_server [, PACKAGE])

At request time, returns the merged object of the calling package (or of
PACKAGE) for the request's location, or, given an C<Ostrel::Server>
object, that server's object. Undef when the package declared no
directives or none of them was used there.

=head2 Ostrel::CmdParms methods

C<info> (the C<cmd_data> text), C<path> (the enclosing section's argument,
undef at server level), C<server> (an C<Ostrel::Server> object), C<cmd> (an
C<Ostrel::Command> object), C<override> and C<limited> (the allowed-override
and method masks), C<getline($buf [, $len])> (1 when a line was read into
C<$buf>, 0 at the end), C<READ>, C<READLINE> and C<GETC> (the tied handle's
methods). The object is valid only while its directive is processed.

=cut
