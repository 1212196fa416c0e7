package Ostrel::Reload;

# Reloads Perl modules whose files changed, so a developer need not restart
# the server after every edit. Run as an init (or post-read-request)
# handler: at most once a second per process it compares the modification
# times (with size and inode) of the modules in %INC (or of those PerlSetVar
# ReloadModules names) with the ones it saw, and loads a changed file again. A file that no
# longer compiles (or dies while it loads) leaves the module's old code in
# place: the subs the failed load replaced are put back, and the error is
# logged; the next change of the file is tried again.

use strict;
use warnings;

use Time::HiRes ();
use Ostrel::Constants qw(DECLINED);

our $VERSION = '1.00';

# Seconds between two checks in one process.
our $Interval = 1;

# file => signature (modification time, size, inode) last seen or tried.
our %Seen;

my $last_check = 0;

# The files loaded when this module is, with their times, so an edit
# before the first request is not taken for the file's first sight.
_note_all();

sub _note_all {
    for my $key (keys %INC) {
        my $file = $INC{$key};
        next unless defined $file && !ref $file && $key =~ /\.pm\z/;
        my $sig = _signature($file);
        $Seen{$file} = $sig if defined $sig && !exists $Seen{$file};
    }
    return;
}

# What tells a file's versions apart: its modification time to the
# fraction of a second, its size and its inode (an editor that writes a
# new file and renames it over the old one changes the inode), so that a
# file replaced within the second it was loaded in is still seen.
sub _signature {
    my ($file) = @_;
    my @st = Time::HiRes::stat($file);
    return @st ? join(':', $st[9], $st[7], $st[1]) : undef;
}

sub _log {
    my ($r, $level, $msg) = @_;
    $msg =~ s/\s+\z//;
    if (ref $r && $r->can('log')) {
        my $log = eval { $r->log };
        if (ref $log && $log->can($level)) {
            $log->$level($msg);
            return;
        }
    }
    if ($level eq 'error' && ref $r && $r->can('log_error')) {
        $r->log_error($msg);
        return;
    }
    # Standard error is the error log in a worker: a line in its format.
    warn '[' . scalar(localtime) . "] [$level] $msg\n";
    return;
}

# ReloadModules "My::* Other::Module": a pattern per word, "*" standing for
# any run of characters (so "My::*" takes every module below My::).
sub _patterns {
    my ($r) = @_;
    my $list = ref $r && $r->can('dir_config') ? $r->dir_config('ReloadModules') : undef;
    return () unless defined $list && length $list;
    my @pats;
    for my $word (split ' ', $list) {
        my $re = join '.*', map { quotemeta } split /\*/, $word, -1;
        push @pats, qr/\A$re\z/;
    }
    return @pats;
}

sub _module_of {
    my ($key) = @_;
    (my $name = $key) =~ s{\.pm\z}{};
    $name =~ s{/}{::}g;
    return $name;
}

# The %INC keys to check for this request.
sub _candidates {
    my ($r) = @_;
    my $all = ref $r && $r->can('dir_config') ? $r->dir_config('ReloadAll') : undef;
    my $limit = defined $all && $all =~ /\A(?:off|no|0|false)\z/i;
    my @pats = _patterns($r);
    my @keys;
    for my $key (sort keys %INC) {
        next unless $key =~ /\.pm\z/;
        next if $key eq 'Ostrel/Reload.pm';
        my $file = $INC{$key};
        next unless defined $file && !ref $file;
        if ($limit) {
            my $name = _module_of($key);
            next unless grep { $name =~ $_ } @pats;
        }
        push @keys, $key;
    }
    return @keys;
}

# The subs of a package, name => code, so a failed load can put them back.
sub _save_subs {
    my ($package) = @_;
    no strict 'refs';
    my $stash = \%{"${package}::"};
    my %subs;
    for my $name (keys %$stash) {
        next if $name =~ /::\z/;
        my $glob = $stash->{$name};
        next unless ref \$glob eq 'GLOB';
        my $code = *{$glob}{CODE} or next;
        $subs{$name} = $code;
    }
    return \%subs;
}

sub _restore_subs {
    my ($package, $saved) = @_;
    no strict 'refs';
    no warnings 'redefine';
    my $stash = \%{"${package}::"};
    for my $name (keys %$stash) {
        next if $name =~ /::\z/ || exists $saved->{$name};
        my $glob = $stash->{$name};
        next unless ref \$glob eq 'GLOB' && defined *{$glob}{CODE};
        # A sub the failed load added: gone again.
        undef &{"${package}::$name"};
    }
    for my $name (keys %$saved) {
        *{"${package}::$name"} = $saved->{$name};
    }
    return;
}

# Loads one file again. True when it loaded; else the error is logged and
# the module keeps the code it had.
sub reload_file {
    my ($r, $key) = @_;
    my $file = $INC{$key};
    my $package = _module_of($key);
    my $saved = _save_subs($package);
    delete $INC{$key};
    my $ok;
    {
        local $SIG{__WARN__} = sub {
            return if $_[0] =~ /^(?:Constant s|S)ubroutine .* redefined at /;
            warn @_;
        };
        local $@;
        $ok = eval { require $key; 1 };
        if (!$ok) {
            my $err = $@;
            $err = 'it did not return a true value' unless length $err;
            _restore_subs($package, $saved);
            # A failed require leaves a read-only undef in %INC: replace it.
            delete $INC{$key};
            $INC{$key} = $file;
            _log($r, 'error', "Ostrel::Reload: $file could not be reloaded, "
                 . "keeping the code loaded before: $err");
        }
    }
    return 0 unless $ok;
    _log($r, 'info', "reloaded $file");
    return 1;
}

# Checks the files now (whatever the time of the last check). Answers the
# number of files reloaded.
sub check {
    my ($r) = @_;
    my $n = 0;
    for my $key (_candidates($r)) {
        my $file = $INC{$key};
        my $sig = _signature($file);
        next unless defined $sig;
        if (!exists $Seen{$file}) {
            $Seen{$file} = $sig;    # first sight: as it is now is as it was loaded
            next;
        }
        next if $Seen{$file} eq $sig;
        # Tried once per change: a file that fails waits for its next edit.
        $Seen{$file} = $sig;
        $n += reload_file($r, $key);
    }
    return $n;
}

sub handler {
    my $r = shift;
    $r = shift if !ref $r && @_;    # called as a class method
    my $now = Time::HiRes::time();
    return DECLINED if $now - $last_check < $Interval && $now >= $last_check;
    $last_check = $now;
    my $ok = eval { check($r); 1 };
    _log($r, 'error', "Ostrel::Reload: $@") unless $ok;
    return DECLINED;
}

1;

__END__

=head1 NAME

Ostrel::Reload - reload changed Perl modules without restarting the server

=head1 SYNOPSIS

    # ostrel.conf, on a development server
    PerlModule Ostrel::Reload
    PerlInitHandler Ostrel::Reload

    # only some modules
    PerlSetVar ReloadAll Off
    PerlSetVar ReloadModules "My::* Other::Module"

=head1 DESCRIPTION

C<Ostrel::Reload> is a handler for the init phase (C<PerlInitHandler>) or
the post-read-request phase (C<PerlPostReadRequestHandler>). At most once
a second per worker process it looks at the modification time (to the
fraction of a second the file system keeps), size and inode of every
module in C<%INC> and loads each file where one of them changed again (with
C<require>), logging "reloaded FILE" at the info level. Code that runs
afterwards in that process runs the new code; requests already past the
check finish with the code they began with. Each worker process checks
for itself, so every worker picks an edit up on its next request.

When a reloaded file does not compile, or dies (or returns false) while it
loads, the module keeps its old code: the subs of the module's package that
the failed load replaced are put back and subs it added are removed, the
error is logged with the file name, and the request is served with the old
code. The server and the worker go on. The file is tried again when it
changes again.
The subs put back are those of the package the file is named after
(F<My/Module.pm>: C<My::Module>); other packages the file defines keep
whatever the failed load left of them.

Only files of modules (C<%INC> keys ending in C<.pm>) are checked; files
loaded with C<PerlRequire> or C<do> are not run again. Subs that a new
version of a module no longer defines stay defined until the server
restarts.

=head2 Variables

=over 4

=item C<PerlSetVar ReloadAll Off>

Checks only the modules C<ReloadModules> names instead of all of C<%INC>.
The default is On.

=item C<PerlSetVar ReloadModules "My::* Other::Module">

Module names, separated by spaces; C<*> matches any run of characters, so
C<My::*> takes every module below C<My::>. Used with C<ReloadAll Off>.

=back

=head1 FUNCTIONS

=over 4

=item handler($r)

The init handler: checks when the last check is a second old or older.
Always answers C<DECLINED>, so other handlers of the phase run too.

=item check($r)

Checks now; answers the number of files reloaded.

=item reload_file($r, $inc_key)

Loads one C<%INC> entry again; true when it loaded.

=back

=head1 VARIABLES

=over 4

=item C<$Ostrel::Reload::Interval>

Seconds between two checks in one process (1).

=item C<%Ostrel::Reload::Seen>

The signature (modification time, size and inode, joined by colons) last
seen of each checked file.

=back

=head1 SEE ALSO

L<Ostrel>, L<Ostrel::Status>

=cut
