package Ostrel::Status;

# A content handler that shows the Perl side of the worker process that
# serves it: the interpreter, the modules and scripts it has loaded, the
# Perl handlers configured for the request's server and location, @INC,
# the module's directives as the request sees them, and the environment.
# Every text on the page is HTML-escaped; environment values and PerlSetVar
# values whose names look like secrets are never shown.

use strict;
use warnings;

use Ostrel::Constants qw(OK DECLINED);

our $VERSION = '1.00';

# The parts of the page, in the order they are shown; the query string may
# name some of them to see only those.
our @Parts = qw(summary inc registry handlers inc_path directives env);
my %Part_alias = (inc => 'inc', registry => 'registry', handlers => 'handlers',
                  summary => 'summary', env => 'env', directives => 'directives',
                  isa => 'inc_path', inc_path => 'inc_path', path => 'inc_path');

my %Title = (
    summary    => 'Interpreter',
    inc        => 'Loaded modules (%INC)',
    registry   => 'Scripts compiled by Ostrel::Registry',
    handlers   => 'Perl handlers',
    inc_path   => 'Module search path (@INC)',
    directives => 'Perl module directives',
    env        => 'Environment',
);

# Names whose values are never shown (HTTP_COOKIE and HTTP_AUTHORIZATION
# carry the client's session and credentials).
our $SecretName = qr/PASS|SECRET|TOKEN|KEY|COOKIE|AUTHORIZATION/i;

# The handler phases with a configured list: the server's first, then the
# location's.
my @Server_phases = qw(PerlPostReadRequestHandler PerlTransHandler);
my @Location_phases = qw(PerlHeaderParserHandler PerlAccessHandler PerlAuthenHandler
    PerlAuthzHandler PerlTypeHandler PerlFixupHandler PerlHandler PerlLogHandler
    PerlCleanupHandler);

sub esc {
    my ($s) = @_;
    $s = '' unless defined $s;
    $s = "$s";
    $s =~ s/&/&amp;/g;
    $s =~ s/</&lt;/g;
    $s =~ s/>/&gt;/g;
    $s =~ s/"/&quot;/g;
    $s =~ s/'/&#39;/g;
    $s =~ s/([\x00-\x08\x0b-\x1f\x7f])/?/g;
    return $s;
}

sub _when {
    my ($t) = @_;
    return 'unknown' unless defined $t && $t =~ /\A\d+\z/;
    my @g = gmtime $t;
    return sprintf '%04d-%02d-%02d %02d:%02d:%02d UTC', $g[5] + 1900, $g[4] + 1, @g[3, 2, 1, 0];
}

sub _table {
    my ($head, @rows) = @_;
    my $html = "<table>\n<tr>" . join('', map { '<th>' . esc($_) . '</th>' } @$head) . "</tr>\n";
    for my $row (@rows) {
        $html .= '<tr>' . join('', map { '<td>' . esc($_) . '</td>' } @$row) . "</tr>\n";
    }
    return $html . "</table>\n";
}

# The parts the query string asks for ("?inc", "?registry&handlers"), or
# all of them. Unknown words are ignored.
sub parts_wanted {
    my ($query) = @_;
    my %want;
    for my $word (split /[&;]/, defined $query ? $query : '') {
        $word =~ s/=.*//s;
        my $part = $Part_alias{ lc $word } or next;
        $want{$part} = 1;
    }
    return %want ? grep { $want{$_} } @Parts : @Parts;
}

sub _part_summary {
    my ($r) = @_;
    my $seqno = eval { Ostrel->seqno };
    my @rows = (
        [ 'Process id', $$ ],
        [ 'Perl version', sprintf('%vd', $^V) ],
        [ 'Interpreter started', _when($^T) ],
        [ 'Requests served (seqno)', defined $seqno ? $seqno : 'unknown' ],
        [ 'Taint checks', ${^TAINT} ? 'on' : 'off' ],
        [ 'Warnings (-w)', $^W ? 'on' : 'off' ],
        [ 'Modules loaded', scalar keys %INC ],
    );
    # What the server's classes tell, where this build has them.
    my $version = eval { Ostrel::Constants::SERVER_VERSION() };
    push @rows, [ 'Server version', $version ] if defined $version;
    my $s = eval { $r->server };
    if (ref $s) {
        my $name = eval { $s->server_hostname };
        my $port = eval { $s->port };
        push @rows, [ 'Server', $name . ($port ? ":$port" : '') ] if defined $name;
        my $level = eval { $s->loglevel };
        push @rows, [ 'Log level', $level ] if defined $level;
    }
    return _table([ 'What', 'Value' ], @rows);
}

# Module name of an %INC key ("My/Module.pm" -> "My::Module"), or the key.
sub module_of {
    my ($key) = @_;
    (my $name = $key) =~ s{\.pm\z}{} or return $key;
    $name =~ s{/}{::}g;
    return $name;
}

sub _version_of {
    my ($module) = @_;
    no strict 'refs';
    my $v = ${"${module}::VERSION"};
    return defined $v ? "$v" : '';
}

sub _part_inc {
    my @rows;
    for my $key (sort keys %INC) {
        my $file = $INC{$key};
        my $mtime = defined $file && !ref $file ? (stat $file)[9] : undef;
        push @rows, [ module_of($key), defined $file ? "$file" : '(failed to load)',
                      _version_of(module_of($key)), defined $mtime ? _when($mtime) : '' ];
    }
    return _table([ 'Module', 'File', 'Version', 'Modified' ], @rows);
}

sub _part_registry {
    no warnings 'once';
    my $scripts = \%Ostrel::Registry::Scripts;
    return "<p>No script has been compiled by this process.</p>\n" unless %$scripts;
    my @rows;
    for my $file (sort keys %$scripts) {
        my $e = $scripts->{$file};
        next unless ref $e eq 'HASH';
        push @rows, [ $file, $e->{package}, _when($e->{compiled}), _when($e->{mtime}) ];
    }
    return _table([ 'Script', 'Package', 'Compiled', 'File modified' ], @rows);
}

# A printable name for a configured handler entry.
sub handler_name {
    my ($h) = @_;
    return 'undef' unless defined $h;
    if (ref $h eq 'CODE') {
        require B;
        my $gv = B::svref_2object($h)->GV;
        return ref $gv && $gv->can('STASH') && $gv->STASH->can('NAME')
            ? 'sub ' . $gv->STASH->NAME . '::' . $gv->NAME : "$h";
    }
    return "$h";
}

sub _part_handlers {
    my ($r) = @_;
    return "<p>This server's request class cannot list its handlers.</p>\n"
        unless $r->can('get_handlers');
    my @rows;
    for my $phase (@Server_phases, @Location_phases) {
        my $list = eval { $r->get_handlers($phase) };
        my @names = ref $list eq 'ARRAY' ? map { handler_name($_) } @$list : ();
        my $where = (grep { $_ eq $phase } @Server_phases) ? 'server' : 'location';
        push @rows, [ $where, $phase, @names ? join(', ', @names) : '-' ];
    }
    my $loc = $r->can('location') ? $r->location : undef;
    my $html = defined $loc && length $loc
        ? '<p>Location: ' . esc($loc) . "</p>\n" : '';
    return $html . _table([ 'Configured for', 'Phase', 'Handlers' ], @rows);
}

sub _part_inc_path {
    return _table([ '#', 'Directory' ], map { [ $_, ref $INC[$_] ? "$INC[$_]" : $INC[$_] ] }
                  0 .. $#INC);
}

sub _shown {
    my ($name, $value) = @_;
    return '(hidden)' if $name =~ $SecretName;
    return '' unless defined $value;
    # a secret inside an ordinary-looking value: the password of a URL
    # (scheme://user:password@host) or of a DSN (password=...; pwd=...)
    $value =~ s{(\w[\w+.-]*://[^/:@\s]*:)[^@/\s]*@}{$1(hidden)\@}g;
    $value =~ s{\b((?:password|passwd|pwd|secret|token|api_?key)\s*=\s*)[^;&\s]*}{$1(hidden)}gi;
    return $value;
}

sub _part_directives {
    my ($r) = @_;
    my @rows;
    my $vars = $r->can('dir_config') ? $r->dir_config : undef;
    if (ref $vars) {
        my %seen;
        for my $key (grep { !$seen{$_}++ } sort keys %$vars) {
            # PerlAddVar gives a name several values.
            my @values = eval { $vars->get($key) };
            @values = (scalar $vars->{$key}) unless @values;
            push @rows, [ 'PerlSetVar', $key, _shown($key, join ', ', map { $_ // '' } @values) ];
        }
    }
    my $env = $r->can('subprocess_env') ? $r->subprocess_env : undef;
    my $send = ref $env ? $env->{PERL_SEND_HEADER} : undef;
    push @rows, [ 'PerlSendHeader', '', defined $send && $send eq 'On' ? 'On' : 'Off' ];
    push @rows, [ 'PerlTaintCheck', '', ${^TAINT} ? 'On' : 'Off' ];
    push @rows, [ 'PerlWarn', '', $^W ? 'On' : 'Off' ];
    my $loc = $r->can('location') ? $r->location : undef;
    push @rows, [ 'Location', '', defined $loc ? $loc : '' ];
    return _table([ 'Directive', 'Name', 'Value' ], @rows);
}

sub _part_env {
    return _table([ 'Name', 'Value' ], map { [ $_, _shown($_, $ENV{$_}) ] } sort keys %ENV);
}

my %Builder = (
    summary    => \&_part_summary,
    inc        => \&_part_inc,
    registry   => \&_part_registry,
    handlers   => \&_part_handlers,
    inc_path   => \&_part_inc_path,
    directives => \&_part_directives,
    env        => \&_part_env,
);

sub handler {
    my $r = shift;
    $r = shift if !ref $r && @_;    # called as a class method
    my $method = $r->method;
    return 405 unless $method eq 'GET' || $method eq 'HEAD';
    my @parts = parts_wanted(scalar $r->args);
    $r->content_type('text/html; charset=utf-8');
    $r->no_cache(1) if $r->can('no_cache');
    $r->send_http_header;
    return OK if $r->header_only;

    my $html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
        . '<title>Perl status of process ' . esc($$) . "</title>\n"
        . "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
        . "td,th{border:1px solid #999;padding:2px 6px;text-align:left}</style>\n"
        . "</head><body>\n<h1>Perl status of process " . esc($$) . "</h1>\n";
    my $uri = esc($r->uri);
    $html .= '<p>' . join(' | ', map { "<a href=\"$uri?$_\">" . esc($Title{$_}) . '</a>' }
                              @Parts) . " | <a href=\"$uri\">all</a></p>\n";
    for my $part (@parts) {
        my $body = eval { $Builder{$part}->($r) };
        $body = '<p>This part could not be made: ' . esc($@) . "</p>\n" unless defined $body;
        $html .= "<h2 id=\"$part\">" . esc($Title{$part}) . "</h2>\n" . $body;
    }
    $html .= "</body></html>\n";
    utf8::encode($html) if utf8::is_utf8($html);
    $r->print($html);
    return OK;
}

1;

__END__

=head1 NAME

Ostrel::Status - a status page of the Perl interpreter of a worker process

=head1 SYNOPSIS

    # ostrel.conf
    PerlModule Ostrel::Status
    <Location /perl-status>
        SetHandler perl-script
        PerlHandler Ostrel::Status
        Order deny,allow
        Deny from all
        Allow from 127.0.0.1
    </Location>

=head1 DESCRIPTION

C<Ostrel::Status> is a content handler. It answers an HTML page about the
Perl interpreter of the worker process that serves the request (each worker
process has its own interpreter, so the page shows its process id; reload
to see another worker). The page has these parts:

=over 4

=item Interpreter (C<?summary>)

The process id, the Perl version, the time the interpreter started, the
number of requests it has served (C<< Ostrel->seqno >>), whether taint
checks and warnings are on, the number of loaded files, the server's version,
name and port, and its log level.

=item Loaded modules (C<?inc>)

Every entry of C<%INC>: the module name, the file it was loaded from, its
C<$VERSION> and the file's modification time.

=item Registry scripts (C<?registry>)

The scripts L<Ostrel::Registry> has compiled in this process: the file,
the package it was compiled into, when it was compiled and the file's
modification time when it was.

=item Perl handlers (C<?handlers>)

The handlers configured for each phase: those of the server
(C<PerlPostReadRequestHandler>, C<PerlTransHandler>) and those of the
request's location (C<PerlHeaderParserHandler> to C<PerlCleanupHandler>),
including handlers pushed for the request.

=item Module search path (C<?inc_path>)

C<@INC>, in order.

=item Directives (C<?directives>)

The module's directives as they stand for this request: every
C<PerlSetVar> and C<PerlAddVar> (all values of a name), C<PerlSendHeader>,
whether taint checks and warnings are
on, and the location.

=item Environment (C<?env>)

C<%ENV> as the handler sees it.

=back

Without a query string every part is shown; with one, only the parts it
names (C<?inc>, C<?registry&handlers>). Unknown words are ignored.

Values of environment variables and of C<PerlSetVar> variables whose names
contain C<PASS>, C<SECRET>, C<TOKEN>, C<KEY>, C<COOKIE> or C<AUTHORIZATION>
(in any case; so C<HTTP_COOKIE> too) are never
shown: the page shows the name and "(hidden)". In other values, the password
of a URL (C<scheme://user:password@host>) and the value of a
C<password=>, C<passwd=>, C<pwd=>, C<secret=>, C<token=> or C<api_key=>
item (as in a database DSN) are shown as "(hidden)". Every text on the page
is HTML-escaped.

The page tells a lot about the server: protect its location, for example
with C<Order>, C<Deny> and C<Allow> as above, so that only the loopback
address may see it.

=head1 FUNCTIONS

=over 4

=item handler($r)

The content handler. Answers C<OK>; methods other than GET and HEAD get
405.

=item parts_wanted($query)

The parts a query string asks for, in page order.

=item module_of($inc_key)

The module name of an C<%INC> key (C<My/Module.pm> gives C<My::Module>).

=item handler_name($entry)

A printable name of a configured handler entry (a name, or C<sub
Package::name> for a code reference).

=item esc($text)

C<$text> HTML-escaped.

=back

=head1 VARIABLES

=over 4

=item C<$Ostrel::Status::SecretName>

The pattern of names whose values are hidden
(C<qr/PASS|SECRET|TOKEN|KEY|COOKIE|AUTHORIZATION/i>).

=back

=head1 SEE ALSO

L<Ostrel>, L<Ostrel::Registry>, L<Ostrel::Reload>

=cut
