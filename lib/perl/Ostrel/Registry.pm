package Ostrel::Registry;

# The script registry: runs CGI scripts inside the server's interpreter.
# Each script file is compiled once into a package of its own, as the body
# of a sub `handler`, and that sub is called for every request of the file
# until the file's modification time changes. The request's STDOUT, STDIN
# and %ENV are set up by the server's Perl module before the handler runs,
# so a script written for CGI reads and prints as it would under CGI.

# Script text is compiled here, before this file's own pragmas, so that a
# script starts with Perl's defaults (no strict, no lexical warnings) and
# sees none of this file's lexical variables.
sub _compile_script { eval $_[0]; return $@ }    ## no critic (ProhibitStringyEval)

use strict;
use warnings;

use Cwd ();
use Ostrel::Constants qw(OK NOT_FOUND FORBIDDEN SERVER_ERROR);

our $VERSION = '1.27';

# The package of the script being compiled or run. The server's Perl module
# reads it at the end of each request to run the END blocks it keeps for
# that package, and empties it.
our $curstash;

# Set to 1 to log each compilation.
our $Debug = 0;

# One entry per script file that has been compiled:
# { package, mtime, size, ino, ctime (the status of the file it was
#   compiled from), handler (code), data (text after __DATA__ or undef),
#   compiled (the time it was compiled),
#   warn (-w on its #! line), dir (its directory),
#   end (END blocks kept here when the module cannot keep them) }.
our %Scripts;

# The package name of a script file: Ostrel::ROOT:: followed by the file's
# path segments joined by "::". Within a segment every character other than
# an ASCII letter or digit becomes "_" and two hex digits (so "_" itself is
# "_5f"); the mapping can be reversed, so two different paths never share a
# package. Empty and "." segments are dropped: they name the same file.
sub package_for {
    my ($file) = @_;
    my $path = "$file";
    utf8::encode($path) if utf8::is_utf8($path);
    my @parts = grep { length && $_ ne '.' } split m{/+}, $path;
    s/([^A-Za-z0-9])/sprintf('_%02x', ord $1)/ge for @parts;
    return join '::', 'Ostrel::ROOT', @parts;
}

# Writes a message to the server's error log for the request.
sub _log {
    my ($r, $msg) = @_;
    $msg =~ s/\s+\z//;
    if (ref $r && $r->can('log_error')) {
        $r->log_error($msg);
    } else {
        # Straight to the log, past the warning handler a script (or
        # CGI::Carp) may have installed for its own warnings.
        local $SIG{__WARN__};
        warn "$msg\n";
    }
    return;
}

# A script's `exit` comes here (it is imported into every script package):
# the module's Ostrel::exit ends the running script; without it a marker
# exception does, which handler() recognises.
sub _script_exit {
    goto &Ostrel::exit if defined &Ostrel::exit;
    die bless({ status => (@_ ? $_[0] : 0) }, 'Ostrel::Registry::Exit');
}

# The END blocks compiled since the content phase began, for a module that
# cannot keep them itself: taken from the interpreter's END list.
sub _end_blocks {
    require B;
    my $av = B::end_av();
    return [] unless ref $av && $av->isa('B::AV');
    return [ map { $_->object_2svref } grep { $_->isa('B::CV') } $av->ARRAY ];
}

# Runs END blocks kept by this registry, each trapped, logging failures.
sub _run_end_blocks {
    my ($r, $blocks) = @_;
    for my $end (@$blocks) {
        local $@;
        eval { $end->(); 1 } or _log($r, "$@END failed--cleanup aborted");
    }
    return;
}

# Reads the script and compiles it into its package as `sub handler`.
# Returns the new entry, or undef with the error logged.
sub _compile {
    my ($r, $file, $stamp, $old) = @_;
    my $package = $old ? $old->{package} : package_for($file);

    my $fh;
    if (!open $fh, '<:raw', $file) {
        _log($r, "Ostrel::Registry: cannot read $file: $!");
        return;
    }
    my $source = do { local $/; <$fh> };
    close $fh;
    $source = '' unless defined $source;
    # The configuration made this file a script: under taint checks its
    # text is trusted like any other code the server loads.
    ($source) = $source =~ /\A(.*)\z/s;

    # __END__ / __DATA__ would cut the wrapping sub short: the text after
    # them becomes the script's DATA handle instead.
    my $data;
    if ($source =~ s/^__(?:END|DATA)__[^\n]*\n?(.*)\z//ms) {
        $data = $1;
    }
    # "#!/usr/bin/perl -w" turns warnings on, as it would under CGI.
    my $warn = $source =~ /\A#![^\n]*\s-\w*w/ ? 1 : 0;

    # A changed script starts afresh: its old subs and variables go, so
    # nothing of the previous version lingers or warns about redefinition.
    if ($old) {
        $r->clear_rgy_endav($package) if $r->can('clear_rgy_endav');
        _delete_package($package);
    }
    {
        no strict 'refs';
        *{"${package}::exit"} = \&_script_exit;
    }

    (my $line_file = $file) =~ s/["\n]/_/g;
    my $code = "package $package;\nsub handler {\n#line 1 \"$line_file\"\n$source\n}\n1;\n";
    $curstash = $package;
    my $findbin = $source =~ /\bFindBin\b/ ? 1 : 0;
    my $sig_before = _sig_hooks();
    _preload_modules($source);
    my $globals_before = _script_globals();
    my ($err, $globals_after);
    {
        local $^W = $warn;
        $err = _as_script($file, sub {
            _findbin_again() if $findbin;
            my $e = _compile_script($code);
            $globals_after = _script_globals();
            return $e;
        });
    }
    my $sig = _sig_hooks_taken($sig_before);
    my $globals = _script_globals_taken($globals_before, $globals_after);
    if ($err) {
        _compile_error_hook($r, $file, $err, $sig, $globals);
        _log($r, "Ostrel::Registry: $file did not compile: $err");
        _note_error($r, $err);
        delete $Scripts{$file};
        _delete_package($package);
        return;
    }

    # The script's directory, its working directory while it runs.
    my $dir = $file =~ m{\A(.*)/[^/]*\z}s ? ($1 eq '' ? '/' : $1) : undef;
    my $entry = {
        %$stamp,
        package => $package,
        compiled => time,
        handler => do { no strict 'refs'; \&{"${package}::handler"} },
        data    => $data,
        warn    => $warn,
        dir     => $dir,
        findbin => $findbin,
        globals => $globals,
        sig     => $sig,
    };
    # END blocks of the script run at the end of each request: the module
    # keeps them (and runs them from the request cleanup) when it can;
    # otherwise this registry keeps them and runs them after the script.
    if ($r->can('stash_rgy_endav')) {
        $r->stash_rgy_endav($package);
    } else {
        $entry->{end} = _end_blocks();
    }
    _log($r, "Ostrel::Registry: compiled $file as $package") if $Debug;
    return $Scripts{$file} = $entry;
}

# A CGI program that does not compile dies, and the die handler it set up
# meanwhile (CGI::Carp's fatalsToBrowser) runs. A compilation inside an
# eval that fails on a syntax error only leaves $@; the handler is called
# here, unless it already answered (the header is sent).
sub _compile_error_hook {
    my ($r, $file, $err, $sig, $globals) = @_;
    my $hook = $sig && $sig->{__DIE__};
    return unless ref $hook eq 'CODE' && ref $r && $r->can('sent_header') && !$r->sent_header;
    my $was = _set_globals($globals);
    _as_script($file, sub {
        local $SIG{__DIE__};
        local $@;
        eval { $hook->($err); 1 };
    });
    _restore_globals($was);
    return;
}

sub _delete_package {
    my ($package) = @_;
    require Symbol;
    Symbol::delete_package($package);
    return;
}

sub _note_error {
    my ($r, $err) = @_;
    $r->notes('error-notes', $err) if $r->can('notes');
    return;
}

# The globals in which CGI.pm and CGI::Carp keep what a script's `use`
# line asked for: CGI.pm's -nosticky, -utf8, -xhtml ..., CGI::Carp's
# fatalsToBrowser, warningsToBrowser, noTimestamp, name=... Under CGI each
# script has a process of its own; here the values a script's compilation
# gives them are taken out after it, kept with the script and set again
# (until it returns) whenever it runs. CGI.pm's reset at the end of every
# request would lose them as well.
my @SCRIPT_GLOBALS = (
    (map { "CGI::$_" } qw(XHTML NOSTICKY NPH DEBUG TABINDEX CLOSE_UPLOAD_FILES HEADERS_ONCE
        USE_PARAM_SEMICOLONS NO_UNDEF_PARAMS PARAM_UTF8 PUTDATA_UPLOAD APPEND_QUERY_STRING
        DEFAULT_DTD)),
    (map { "CGI::Carp::$_" } qw(WRAP WARN NO_TIMESTAMP PROGNAME CUSTOM_MSG DIE_HANDLER
        FULL_PATH TO_BROWSER)),
);

# A module first loaded by a script's compilation sets its globals to
# their defaults as it loads: they are no option of the script's. Such a
# module is loaded before the compilation (and its globals noted then).
sub _preload_modules {
    my ($source) = @_;
    for my $module ('CGI', 'CGI::Carp') {
        (my $file = "$module.pm") =~ s{::}{/}g;
        next if $INC{$file} || $source !~ /\b(?:use|require)\s+\Q$module\E\b(?!::)/;
        local $@;
        eval { require $file; 1 };
    }
    return;
}

sub _script_globals {
    no strict 'refs';
    return { map { $_ => ${$_} } @SCRIPT_GLOBALS };
}

sub _same_value {
    my ($x, $y) = @_;
    return !defined $y if !defined $x;
    return 0 if !defined $y || ref $x ne ref $y;
    return ref $x ? $x == $y : $x eq $y;
}

# The globals a compilation changed (undef for none); they get their
# values of before again.
sub _script_globals_taken {
    my ($before, $after) = @_;
    my %own;
    no strict 'refs';
    for my $name (@SCRIPT_GLOBALS) {
        next if _same_value($before->{$name}, $after->{$name});
        $own{$name} = $after->{$name};
        ${$name} = $before->{$name};
    }
    return %own ? \%own : undef;
}

# Sets a script's globals; returns what they were, for _restore_globals.
sub _set_globals {
    my ($own) = @_;
    return undef unless $own;
    no strict 'refs';
    my %was;
    for my $name (keys %$own) {
        $was{$name} = ${$name};
        ${$name} = $own->{$name};
    }
    return \%was;
}

sub _restore_globals {
    my ($was) = @_;
    return unless $was;
    no strict 'refs';
    ${$_} = $was->{$_} for keys %$was;
    return;
}

# CGI::Carp sends a fatal error to the browser only when it is not caught
# by an eval. It asks $^S and the call stack, and both show the evals the
# server and this registry wrap around every script. While a script
# compiles or runs, this takes the place of its test and looks only at
# the frames inside the script: those below the first one called from this
# file. An eval inside the script counts; a require does not (as under
# CGI, where $^S is false inside a require of the main program).
sub _carp_ineval {
    my $here = __FILE__;
    for (my $i = 1; my @frame = caller($i); ++$i) {
        return 0 if $frame[1] eq $here;
        return 1 if $frame[3] eq '(eval)' && !$frame[7];
    }
    return 0;
}

# Runs $code with what a CGI program sees of itself in place: $0 is the
# script's file (FindBin, CGI::Carp and scripts that find their own files
# by their name read it) and CGI::Carp's stamps and eval test are the
# script's. $0 is given a scalar of its own instead of being assigned, so
# that the process's title stays as it is.
sub _as_script {
    my ($file, $code) = @_;
    no strict 'refs';
    no warnings 'redefine';
    local *0 = \(my $name = $file);
    # $^X is the program that runs the script: perl, not the server.
    local $^X = _perl_path();
    if (defined &CGI::Carp::ineval) {
        local *CGI::Carp::ineval = \&_carp_ineval;
        local $CGI::Carp::PROGNAME = defined $CGI::Carp::PROGNAME ? $CGI::Carp::PROGNAME : $file;
        return $code->();
    }
    return $code->();
}

my $perl_path;
sub _perl_path {
    return $perl_path if defined $perl_path;
    require Config;
    my $path = $Config::Config{perlpath};
    $path = $^X unless defined $path && -x $path;
    return $perl_path = $path;
}

# The die and warning handlers a script installs while it compiles (as
# CGI::Carp's fatalsToBrowser does) are that script's: they are taken out
# of %SIG after the compilation and put back, with local, while it runs.
my @SIG_HOOKS = qw(__DIE__ __WARN__);

sub _sig_hooks { return [ @SIG{@SIG_HOOKS} ] }

sub _sig_hooks_taken {
    my ($before) = @_;
    my %own;
    for my $i (0 .. $#SIG_HOOKS) {
        my ($was, $now) = ($before->[$i], $SIG{ $SIG_HOOKS[$i] });
        next if (defined $was ? "$was" : '') eq (defined $now ? "$now" : '');
        $own{ $SIG_HOOKS[$i] } = $now;
        if (defined $was) {
            $SIG{ $SIG_HOOKS[$i] } = $was;
        } else {
            delete $SIG{ $SIG_HOOKS[$i] };
        }
    }
    return %own ? \%own : undef;
}

# FindBin looks for the script once, when it is first loaded; each script
# of the registry has its own directory, so FindBin looks again before a
# script that mentions it compiles and runs.
sub _findbin_again {
    return unless defined &FindBin::again;
    local $@;
    eval { FindBin::again(); 1 };
    return;
}

=head1 NAME

Ostrel::Registry - run CGI scripts inside the server, compiled once

=head1 SYNOPSIS

    # ostrel.conf (PerlModule Ostrel::Registry preloads it; without the
    # line it is loaded by the first request)
    LoadModule perl_module modules/mod_tolvane.so
    PerlModule Ostrel::Registry
    Alias /perl/ /srv/www/perl/
    <Location /perl>
        SetHandler perl-script
        PerlHandler Ostrel::Registry
        PerlSendHeader On
    </Location>

    # /srv/www/perl/hello.pl, an ordinary CGI script
    use CGI;
    my $q = CGI->new;
    print $q->header('text/plain'), "hello, ", $q->param('name') // 'world', "\n";

=head1 DESCRIPTION

C<Ostrel::Registry> is a content handler that runs CGI scripts without
starting a process for each request. The script is the request's file (the
file the URI maps to). On its first request the registry reads the file
and compiles it, as the body of a sub C<handler>, into a package of its
own below C<Ostrel::ROOT::>; later requests call that sub again. When the
file's modification time (or its size, inode or permissions) changes, the next
request compiles it afresh
(its package is emptied first, so package variables start over).

The package name comes from the file's path: each path segment becomes a
package name segment in which every character other than an ASCII letter
or digit is written as C<_> and two hex digits, so
F</srv/www/perl/form.pl> runs as C<Ostrel::ROOT::srv::www::perl::form_2epl>
and two different files never share a package.

While the script runs, C<STDOUT> and C<STDIN> are tied to the request and
C<%ENV> holds the request's CGI variables (the server's Perl module sets
them up). With C<PerlSendHeader On> the header the script prints
(C<Content-Type:>, C<Status:>, C<Location:> ...) is parsed and sent as the
response header, so scripts written for CGI, and CGI.pm, work unchanged.
CGI.pm's globals are reset after each request (by the server's Perl module
at the end of the request, or by the registry after the script when the
module does not), so the function interface of CGI.pm (C<param()> without
an object) sees each request's own parameters.

Errors and statuses:

=over 4

=item *

A file that does not exist answers 404 (C<NOT_FOUND>); a directory or a
file that cannot be read answers 403 (C<FORBIDDEN>). The reason is logged.

=item *

A script that does not compile, or dies, answers 500; its error text, with
the script's file name and line, is written to the error log and kept in
the request's notes under C<error-notes>.

=item *

C<exit> in a script ends the script (not the server) and the request is
answered with what the script printed. A script that dies with a bare
status (C<die "404\n">) or calls C<exit(404)> answers that status.

=item *

Otherwise the handler returns C<OK>; the status the script set (for
example with a C<Status:> header) is the response's.

=back

C<END> blocks of a script run at the end of every request that ran it,
instead of at server shutdown. C<$Ostrel::Registry::curstash> names the
package of the script being compiled or run; the module runs the END
blocks it keeps for that package from the request cleanup. Note that END
blocks of modules that a script loads for the first time while it compiles
count as the script's.

Text after a C<__END__> or C<__DATA__> line is the script's C<DATA> handle,
reopened at its start for every request. A C<-w> on the script's C<#!>
line turns warnings on while it compiles and runs. The working directory
is the script's directory while it runs.

=head2 What a script sees of itself

A script runs as it would as a CGI program:

=over 4

=item *

C<$0> is the script's file while it compiles and runs (the process's
title does not change), so C<FindBin> (looked up again for each script
that mentions it), CGI::Carp's stamps and scripts that find their own
files by their name work. C<$^X> is the perl program, not the server.

=item *

What the script's compilation set up in CGI.pm (C<use CGI qw(-nosticky
-utf8 -no_xhtml ...)>), in CGI::Carp (C<fatalsToBrowser>,
C<warningsToBrowser>, C<noTimestamp>, C<name=...>) and in
C<$SIG{__DIE__}> and C<$SIG{__WARN__}> belongs to that script: it holds
on every request of the script, and not for other scripts.

=item *

CGI::Carp's C<fatalsToBrowser> sends the error page (status 500) as under
CGI: the evals the server and the registry wrap around a script do not
count as the script's own; an C<eval> inside the script still catches.

=item *

C<print> honours C<$,> and C<$\>, C<say> and C<printf> work as Perl's, and
C<binmode(STDOUT, ...)> layers (C<:utf8>, C<:encoding(...)>, C<:crlf>,
C<:raw>) apply to what follows, until the end of the request. Each run
starts with Perl's own C<$,>, C<$\>, C<$"> and C<$;>; what a script sets
them to is put back afterwards.

=item *

The standard output of child processes (C<system>, a piped C<open>, a
forked child) goes to the response, after what the script printed before
starting them; C<fileno(STDOUT)> is 1 and C<fileno(STDIN)> 0, the
descriptors a child has them on. Output a child writes after the script
has returned is lost.

=item *

A C<Status:> header holds with an absolute C<Location:> (CGI.pm's
C<< redirect(-status => 301) >> answers 301); only a C<Location:> without a
status answers 302. A redirect without a C<Content-Type> goes out with the
type of the server's own redirect pages, not the script file's type.

=back

Things that differ from CGI, as with any persistent interpreter: package
variables and C<my> variables at the script's file level keep their values
between requests (a named sub in a script that uses such a C<my> variable
sees only its first value); handles left open in globals stay open between
requests (a lock held through a global file handle is held until the script
closes it, and makes another worker wait for it); C<exit> inside an
C<eval> block is caught by that C<eval>, and C<$@> is empty after it.

=head1 VARIABLES

=over 4

=item C<$Ostrel::Registry::curstash>

The package of the script being compiled or run (emptied at the end of
each request).

=item C<$Ostrel::Registry::Debug>

When true, each compilation is logged.

=back

=head1 FUNCTIONS

=over 4

=item handler($r)

The content handler.

=item package_for($file)

The package name a script file is compiled into.

=back

=head1 SEE ALSO

L<Ostrel>

=cut

sub handler {
    my $r = shift;
    $r = shift if !ref $r && @_;    # called as a class method
    my $file = $r->filename;

    # The file's status goes to Perl's stat cache ("_"): the one the server
    # took for this request when the module can give it, else a stat.
    my $exists = defined $file && $file ne ''
        && (defined &Ostrel::__request_file_status && ref $r && $r->isa('Ostrel')
            ? Ostrel::__request_file_status($r) : -e $file);
    if (!$exists) {
        _log($r, 'Ostrel::Registry: file does not exist: ' . ($file // $r->uri));
        return NOT_FOUND;
    }
    if (-d _) {
        _log($r, "Ostrel::Registry: $file is a directory");
        return FORBIDDEN;
    }
    if (!-f _) {
        _log($r, "Ostrel::Registry: file permissions deny server execution: $file");
        return FORBIDDEN;
    }
    # A new modification time means a new version; so do a new size or
    # inode (a file replaced within the same second). A new change time
    # (new permissions) brings the file up again, so that one the server
    # may no longer read stops being served.
    my ($ino, $size, $mtime, $ctime) = (stat _)[1, 7, 9, 10];

    my $entry = $Scripts{$file};
    if (!$entry || $entry->{mtime} != $mtime || $entry->{size} != $size
        || $entry->{ino} != $ino || $entry->{ctime} != $ctime) {
        if (!-r _) {
            _log($r, "Ostrel::Registry: file permissions deny server execution: $file");
            return FORBIDDEN;
        }
        $entry = _compile($r, $file, { mtime => $mtime, size => $size, ino => $ino,
                                       ctime => $ctime }, $entry)
            or return SERVER_ERROR;
    }
    my $package = $entry->{package};
    $curstash = $package;

    if (defined $entry->{data}) {
        no strict 'refs';
        open *{"${package}::DATA"}, '<', \$entry->{data};
    }

    # The script's directory is the working directory while it runs, as a
    # CGI program's would be; the interpreter lock keeps other scripts out.
    # (Both paths are untainted: they are the server's own, not input.)
    my $dir = $entry->{dir};
    my $back = defined $dir && Cwd::getcwd() =~ /\A(.+)\z/s ? $1 : undef;
    my $moved = 0;
    if (defined $back && $back ne $dir) {
        $moved = chdir $dir;
    }

    my $ok;
    {
        local $^W = $^W || $entry->{warn};
        # A CGI program starts with Perl's own separators, and what it
        # sets them to is put back for the next script.
        local ($,, $\);
        local $" = ' ';
        local $; = "\034";
        my $sig = $entry->{sig} || {};
        local $SIG{__DIE__} = exists $sig->{__DIE__} ? $sig->{__DIE__} : $SIG{__DIE__};
        local $SIG{__WARN__} = exists $sig->{__WARN__} ? $sig->{__WARN__} : $SIG{__WARN__};
        my @args = @_;
        my $was = _set_globals($entry->{globals});
        $ok = _as_script($file, sub {
            _findbin_again() if $entry->{findbin};
            eval { $entry->{handler}->($r, @args); 1 };
        });
        _restore_globals($was);
    }
    my $err = $ok ? '' : $@;

    if ($moved && !chdir $back) {
        _log($r, "Ostrel::Registry: cannot change back to $back: $!");
    }
    _run_end_blocks($r, $entry->{end}) if $entry->{end} && @{ $entry->{end} };
    # CGI.pm keeps a request's parameters in globals; the module resets them
    # at the end of every request when it knows how, else this does.
    CGI::_reset_globals() if defined &CGI::_reset_globals && !defined &Ostrel::__request_end;

    return OK if $ok;
    # exit: Ostrel::exit ends the script with an empty error, or one that
    # is only the place of the halt (" at FILE line N."); without the
    # module's exit the marker object does.
    return OK if !ref $err && ($err eq '' || $err =~ /\A at .* line \d+\.?\n?\z/s);
    if (ref $err eq 'Ostrel::Registry::Exit') {
        my $st = $err->{status};
        return defined $st && $st =~ /\A\d{3}\z/ && $st >= 100 && $st < 600 ? $st : OK;
    }
    # die "404\n" or exit(404): that status.
    return $1 if !ref $err && $err =~ /\A(\d{3})\n?\z/ && $1 >= 100;
    _log($r, "Ostrel::Registry: $file: $err");
    _note_error($r, "$err");
    return SERVER_ERROR;
}

1;
