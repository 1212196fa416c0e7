# Perl code that grows Perl's argument stack (a sub called with a list of a
# million, a sub returning one) while the server's glue has a place on it:
# a content handler, a handler entry resolved from an expression, a PSGI
# application, a <Perl> section, a directive declared in Perl and its
# configuration object, a table walk's callback, the methods that make
# tied tables with the stack one push from full, and 10,000 query
# parameters through $r->args and CGI.pm. Each answers correctly and no
# worker is lost.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $grow = <<'PERL';
package My::Grow;
use strict;
use warnings;
use Ostrel::Constants qw(OK);

# The stack only moves when it grows past its largest size so far, and
# the workers start with what the configuration left: each place grows it
# further than the one before (by more than the fifth Perl adds).
our %Size = (section => 1_000_000, create => 1_500_000, directive => 2_000_000,
             handler => 2_500_000, expr => 3_200_000, psgi => 4_000_000, walk => 5_000_000);
sub count { return scalar @_ }
sub many  { return (1) x $_[0] }
# A sub called with the list, and one returning it.
sub grown { my $size = shift; my $n = count((1) x $size); my $m = () = many($size); return "$n/$m" }
sub last_of { return $_[-1] }

sub handler {
    my $r = shift;
    my $g = grown($Size{handler});
    $r->send_http_header('text/plain');
    $r->print("handler=$g\n");
    # The status too comes back past a grown stack.
    return (many($Size{handler}))[-1] - 1;
}

# An object made by an expression in the handler entry ("${\ ...}->show").
our $Obj = bless { name => 'made' }, __PACKAGE__;
sub object { $Obj->{size} = count((1) x $Size{expr}); return $Obj }
sub show {
    my ($self, $r) = @_;
    $r->send_http_header('text/plain');
    $r->print("object=$self->{name} $self->{size}\n");
    return OK;
}

sub config {
    my $r = shift;
    $r->send_http_header('text/plain');
    my $cfg = Ostrel::ModuleConfig::get($r, 'My::GrowDirective') // {};
    $r->print("section=", $r->dir_config('Grown') // 'none', "\n");
    $r->print("directive=", $cfg->{grown} // 'none', " created=", $cfg->{created} // 'none', "\n");
    return OK;
}

# A tied scalar whose FETCH reaches the next one: every level runs on a
# stack of its own, made fresh (a few dozen entries) the first time the
# level is reached, so the innermost code can fill it to any depth.
package My::Grow::Deep;
sub TIESCALAR { my ($class, $depth, $code) = @_; return bless [ $depth, $code ], $class }
sub FETCH {
    my ($depth, $code) = @{ $_[0] };
    return $code->() if $depth == 0;
    tie my $next, 'My::Grow::Deep', $depth - 1, $code;
    return $next;
}

package My::Grow;
# Calls $method with 0..40 values below it on fresh stacks, so that one of
# the calls finds the stack full within its own pushes.
sub near_full {
    my ($r, $method) = @_;
    my $bad = 0;
    for my $n (0 .. 40) {
        tie my $v, 'My::Grow::Deep', 40 + $n, sub {
            my $t = last_of((1) x $n, scalar $r->$method);
            return ref $t;
        };
        my $got = $v;
        $bad++ unless defined $got && $got eq 'Ostrel::Table';
    }
    return $bad;
}

sub tables {
    my $r = shift;
    my @seen;
    $r->headers_in->do(sub { count((1) x $Size{walk}); push @seen, lc $_[0]; 1 }, 'Host', 'X-One');
    my %bad = map { $_ => near_full($r, $_) } qw(headers_in headers_out err_headers_out subprocess_env);
    $r->send_http_header('text/plain');
    $r->print("do=", join(',', sort @seen), "\n");
    $r->print(map { "$_=$bad{$_}\n" } sort keys %bad);
    return OK;
}

# 10,000 query parameters through $r->args and CGI.pm.
sub args {
    my $r = shift;
    my %args = $r->args;
    require CGI;
    my $q = CGI->new;
    my @names = $q->param;
    $r->send_http_header('text/plain');
    $r->print("args=", scalar(keys %args), " cgi=", scalar(@names), " last=", $q->param('2Bh') // 'none', "\n");
    return OK;
}
1;
PERL

my $directive = <<'PERL';
package My::GrowDirective;
use strict;
use warnings;
use Ostrel::Directives;
Ostrel::Directives->declare(__PACKAGE__, { name => 'GrowHere', args_how => 'TAKE1' });
sub DIR_CREATE {
    my ($class) = @_;
    return bless { created => My::Grow::count((1) x $My::Grow::Size{create}) }, $class;
}
sub GrowHere {
    my ($cfg, $parms, $arg) = @_;
    $cfg->{grown} = "$arg " . My::Grow::grown($My::Grow::Size{directive});
    return;
}
1;
PERL

my $psgi = <<'PERL';
my $app = sub {
    my $env = shift;
    return [ 200, [ 'Content-Type' => 'text/plain' ], [ 'psgi=', My::Grow::grown($My::Grow::Size{psgi}), "\n" ] ];
};
PERL

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LimitRequestLine 65536
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule My::Grow My::GrowDirective Plack::Handler::Ostrel
<Perl>
my @list = (1) x $My::Grow::Size{section};
my $n = My::Grow::count(@list);
my @m = My::Grow::many($My::Grow::Size{section});
$PerlSetVar = "Grown $n/" . scalar(@m);
$Location{'/expr'} = { SetHandler => 'perl-script',
                       PerlHandler => q(${\My::Grow::object()}->show) };
</Perl>
<Location /handler>
  SetHandler perl-script
  PerlHandler My::Grow
</Location>
<Location /config>
  SetHandler perl-script
  GrowHere here
  PerlHandler My::Grow::config
</Location>
<Location /tables>
  SetHandler perl-script
  PerlHandler My::Grow::tables
</Location>
<Location /args>
  SetHandler perl-script
  PerlHandler My::Grow::args
</Location>
<Location /psgi>
  SetHandler perl-script
  PerlSetupEnv Off
  PerlHandler Plack::Handler::Ostrel
  PerlSetVar psgi_app conf/grow.psgi
</Location>
CONF
    files => {
        'lib/perl/My/Grow.pm'          => $grow,
        'lib/perl/My/GrowDirective.pm' => $directive,
        'conf/grow.psgi'               => $psgi,
    },
);

my @cases = (
    [ '/handler', "handler=2500000/2500000\n" ],
    [ '/expr',    "object=made 3200000\n" ],
    [ '/psgi',    "psgi=4000000/4000000\n" ],
    [ '/config',  "section=1000000/1000000\ndirective=here 2000000/2000000 created=1500000\n" ],
    [ '/tables',  "do=host,x-one\nerr_headers_out=0\nheaders_in=0\nheaders_out=0\nsubprocess_env=0\n" ],
);
# Twice each: the first request of a worker loads and compiles, the
# second runs on what the first left.
for my $round (1, 2) {
    for my $case (@cases) {
        my ($path, $want) = @$case;
        my $res = $srv->get($path, { 'X-One' => 'one' });
        is($res->{status}, 200, "$path (round $round): 200");
        is($res->{content}, $want, "$path (round $round): the answer");
    }
}

# Short names (base 62) and values keep the request line within its limit.
my @digits = ('0' .. '9', 'a' .. 'z', 'A' .. 'Z');
sub name62 { my $n = shift; my $s = ''; do { $s = $digits[ $n % 62 ] . $s; $n = int($n / 62) } while $n; $s }
my $query = join '&', map { name62($_) . '=1' } 0 .. 9999;
for my $round (1 .. 4) {
    my $res = $srv->get("/args?$query");
    is($res->{status}, 200, "10,000 query parameters (round $round): 200");
    is($res->{content}, "args=10000 cgi=10000 last=1\n", '... all of them, both ways');
}

unlike($srv->error_log, qr/exited on signal|uninitialized|panic|corrupt/i, 'no worker lost, no warning');
is($srv->stop, 0, 'stops');

done_testing;
