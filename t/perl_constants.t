# Ostrel::Constants: values, autoloaded and imported constants, the names
# the table does not hold, the string constants and the bootstrap's "common"
# tag.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule My::Const
<Location /const>
  SetHandler perl-script
  PerlHandler My::Const
</Location>
CONF
    files => {
        'lib/perl/My/Const.pm' => <<'PERL',
package My::Const;
use strict;
use warnings;
use Ostrel::Constants qw(:http M_POST TAKE123);
use Ostrel::Constants;
sub handler {
    my $r = shift;
    my ($name) = $r->args =~ /name=(\w+)/;
    $r->send_http_header('text/plain');
    no strict 'refs';
    my $value = eval { &{"Ostrel::Constants::$name"}() };
    $r->print(defined $value ? "value=$value\n" : "error=$@");
    $r->print("imported=", OK + HTTP_NO_CONTENT + M_POST + TAKE123, "\n");
    $r->print("defined_at_boot=", (defined &Ostrel::Constants::Unknown_In_Common ? 1 : 0), "\n");
    return OK;
}
1;
PERL
        # A "common" tag holding a name the table does not know.
        'lib/perl/Ostrel/Constants/Exports.pm' => <<'PERL',
package Ostrel::Constants::Exports;
%Ostrel::Constants::EXPORT_TAGS = (
    common => [qw(OK DECLINED NOT_FOUND Unknown_In_Common)],
    http   => [qw(HTTP_NO_CONTENT HTTP_OK)],
);
1;
PERL
    },
);

sub const { my $c = $srv->get("/const?name=$_[0]")->{content}; return $c }

for my $case (
    [ OK => 0 ], [ DECLINED => -1 ], [ DONE => -2 ], [ NOT_FOUND => 404 ],
    [ HTTP_VARIANT_ALSO_VARIES => 506 ], [ CONTINUE => -1 ], [ HTTP_CONTINUE => 100 ],
    [ TAKE123 => 10 ], [ ITERATE2 => 4 ], [ HTTP_SERVICE_UNAVAILABLE => 503 ],
    [ M_INVALID => 15 ], [ OPT_ALL => 15 ], [ OR_ALL => 31 ], [ RSRC_CONF => 128 ],
    [ SATISFY_NOSPEC => 2 ], [ REMOTE_DOUBLE_REV => 3 ], [ REQUEST_CHUNKED_PASS => 3 ],
    [ MODULE_MAGIC_NUMBER => 19990320 ], [ RESPONSE_CODES => 55 ],
    [ Unknown_In_Common => 0 ],
) {
    like(const($case->[0]), qr/^value=\Q$case->[1]\E$/m, "$case->[0] is $case->[1]");
}
for my $name (qw(SERVICE_UNAVAILABLE MAX_HEADERS ok NO_SUCH_THING)) {
    like(const($name), qr/^error=Your vendor has not defined Ostrel::Constants macro `$name'/m,
         "$name is not defined");
}
my $c = const('OK');
like($c, qr/^imported=216$/m, 'imported names and tags are constants (0+204+2+10)')
    or diag $c;
like($c, qr/^defined_at_boot=1$/m, 'a "common" name unknown to the table is predefined');
like(const('DECLINE_CMD'), qr/^value=\x07\x08$/m, 'DECLINE_CMD is "\a\b"');
like(const('DIR_MAGIC_TYPE'), qr{^value=httpd/unix-directory$}m, 'DIR_MAGIC_TYPE');
like(const('SERVER_VERSION'), qr{^value=ostrel/\S+ tolvane/1\.28_01-dev}m,
     'SERVER_VERSION with the added components');
like(const('SERVER_BUILT'), qr/^value=\S/m, 'SERVER_BUILT');
is($srv->stop, 0, 'stops');
done_testing;
