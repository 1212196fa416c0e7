# A handler that fails after its response began must not leave the client
# with what looks like a whole response: a Perl handler or a PSGI body that
# dies mid-way ends the chunked body without its last chunk and closes the
# connection. What a handler answers on purpose (an error status after its
# own page, a CGI script under the registry that dies after printing, as
# under CGI) still ends properly.
use strict;
use warnings;
use Test::More;
use OstrelTest;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/handlers.pl
PerlModule Ostrel::Registry
PerlModule Plack::Handler::Ostrel
<Location /dies>
  SetHandler perl-script
  PerlHandler My::Dies
</Location>
<Location /answers500>
  SetHandler perl-script
  PerlHandler My::Answers500
</Location>
<Location /perl>
  SetHandler perl-script
  PerlHandler Ostrel::Registry
  PerlSendHeader On
</Location>
<Location /psgi>
  SetHandler perl-script
  PerlHandler Plack::Handler::Ostrel
  PerlSetVar psgi_app app/stream.psgi
</Location>
CONF
    files => {
        'conf/handlers.pl' => <<'PERL',
package My::Dies;
sub handler {
    my $r = shift;
    $r->send_http_header('text/plain');
    $r->print("first part\n");
    $r->rflush;
    die "the report broke off\n";
}
package My::Answers500;
sub handler {
    my $r = shift;
    $r->status(500);
    $r->send_http_header('text/plain');
    $r->print("our own error page\n");
    return 500;
}
1;
PERL
        'htdocs/perl/dies.pl' => "print \"Content-Type: text/plain\\n\\n\";\n"
            . "print \"script output\\n\";\ndie \"script failed\\n\";\n",
        'app/stream.psgi' => <<'PSGI',
sub {
    my $env = shift;
    return sub {
        my $w = shift->([200, ['Content-Type' => 'text/plain']]);
        $w->write("streamed part\n");
        die "the stream broke off\n" if $env->{PATH_INFO} eq '/dies';
        $w->write("rest\n");
        $w->close;
    };
}
PSGI
    },
);

# The raw bytes of one keep-alive HTTP/1.1 request, and whether the server
# closed the connection after them.
sub exchange {
    my ($path) = @_;
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET $path HTTP/1.1\r\nHost: x\r\n\r\n");
    return OstrelTest::read_until_close($s, 3);
}

# path, what the body holds, whether it ends properly
for my $case ([ '/dies',        "first part\n",         0 ],
              [ '/psgi/dies',   "streamed part\n",      0 ],
              [ '/answers500',  "our own error page\n", 1 ],
              [ '/perl/dies.pl', "script output\n",      1 ],
              [ '/psgi/whole',  "rest\n",               1 ]) {
    my ($path, $text, $whole) = @$case;
    my ($raw, $closed) = exchange($path);
    like($raw, qr{\AHTTP/1\.1 \d{3} .*\r\nTransfer-Encoding: chunked\r\n}s, "$path: chunked");
    like($raw, qr{\Q$text\E}, "$path: what the handler wrote went out");
    if ($whole) {
        like($raw, qr{\r\n0\r\n\r\n\z}, "$path: ends with the last chunk");
    } else {
        unlike($raw, qr{\r\n0\r\n\r\n}, "$path: no last chunk");
        ok($closed, "$path: the connection is closed");
    }
}
like($srv->error_log, qr/the report broke off/, 'the failure is logged');
ok($srv->alive, 'server alive');
done_testing;
