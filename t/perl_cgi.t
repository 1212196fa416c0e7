# The CGI setting of Perl handlers: %ENV cleared and filled per request,
# @INC and $/ put back after each request, CGI output parsed under
# PerlSendHeader On (a header in pieces, Status, Location, malformed
# headers), the request body through STDIN, args and content, and request
# objects kept after their request ended.
use strict;
use warnings;
use Test::More;
use OstrelTest;

# The process environment the server starts with.
local $ENV{TZ} = 'UTC0';
local $ENV{TOLVANE_TEST_PASS} = 'from-process';
delete local $ENV{TOLVANE_TEST_DEFAULT};

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlPassEnv TOLVANE_TEST_PASS TOLVANE_TEST_DEFAULT:fallback
PerlRequire conf/cgi.pl
<Location /env>
  SetHandler perl-script
  PerlSetEnv SET_BY_CONF conf-value
  PerlFixupHandler My::CGI::fixup
  PerlHandler My::CGI::env
</Location>
<Location /noenv>
  SetHandler perl-script
  PerlSetupEnv Off
  PerlHandler My::CGI::env
</Location>
<Location /inc>
  SetHandler perl-script
  PerlHandler My::CGI::inc
</Location>
<Location /cgi>
  SetHandler perl-script
  PerlSendHeader On
  PerlHandler My::CGI::cgi
</Location>
<Location /cut>
  SetHandler perl-script
  PerlSendHeader On
  PerlHandler My::CGI::cut
</Location>
<Location /stdin>
  SetHandler perl-script
  PerlSendHeader On
  PerlHandler My::CGI::stdin
</Location>
<Location /block>
  SetHandler perl-script
  PerlHandler My::CGI::block
</Location>
<Location /cgipm>
  SetHandler perl-script
  PerlSendHeader On
  PerlHandler My::CGI::cgipm
</Location>
<Location /form>
  SetHandler perl-script
  PerlHandler My::CGI::form
</Location>
<Location /stale>
  SetHandler perl-script
  PerlHandler My::CGI::stale
</Location>
<Location /target>
  SetHandler perl-script
  PerlHandler My::CGI::target
</Location>
CONF
    files => {
        'htdocs/target.txt' => "the redirect target\n",
        'conf/cgi.pl'       => <<'PERL',
use Ostrel ();
package My::CGI;
use strict;
use warnings;

# A Location to a local path becomes an internal redirect.
$Ostrel::DoInternalRedirect = 1;

sub show { my $v = shift; defined $v ? $v : 'undef' }

# A variable of the process environment, as a child process sees it.
sub process_env {
    my ($name) = @_;
    my $v = `/usr/bin/printenv $name`;
    return $? == 0 ? do { chomp $v; $v } : undef;
}

our $fixup_saw;
sub fixup {
    $fixup_saw = show($ENV{REQUEST_METHOD});
    return 0;
}

sub env {
    my $r = shift;
    my @out;
    push @out, "$_=" . show($ENV{$_}) for qw(REQUEST_METHOD QUERY_STRING SERVER_PORT
        GATEWAY_INTERFACE TOLVANE PATH TZ LEAKED HTTP_X_TEST SET_BY_CONF TOLVANE_TEST_PASS
        TOLVANE_TEST_DEFAULT);
    push @out, "process_SET_BY_CONF=" . show(process_env('SET_BY_CONF'));
    push @out, "process_LEAKED=" . show(process_env('LEAKED'));
    push @out, "process_HTTP_X_TEST=" . show(process_env('HTTP_X_TEST'));
    push @out, "process_QUERY_STRING=" . show(process_env('QUERY_STRING'));
    push @out, "subprocess_SET_BY_CONF=" . show($r->subprocess_env('SET_BY_CONF'));
    push @out, "fixup_saw=" . show($fixup_saw);
    push @out, "thread_id=" . show($Ostrel::CurrentThreadId);
    # Left behind on purpose: the next request must not see it.
    $ENV{LEAKED} = 'yes';
    $r->send_http_header('text/plain');
    $r->print(join("\n", @out), "\n");
    return 0;
}

sub inc {
    my $r = shift;
    my $had = grep { $_ eq '/nonexistent/tolvane-test' } @INC;
    my $rs = $/;
    $rs = 'undef' unless defined $rs;
    $rs =~ s/\n/\\n/g;
    push @INC, '/nonexistent/tolvane-test';
    $/ = 'X';
    $r->send_http_header('text/plain');
    $r->print("inc_had=$had\nrs=$rs\nsend_header_env=",
              show($r->subprocess_env('PERL_SEND_HEADER')), "\n");
    return 0;
}

# CGI output, by the query string's case.
my %cgi = (
    split => sub {
        print "Content-", "Type: text/plain\r\nX-Sp";
        print "lit: yes\r\n";
        print "\r";
        print "\nbody-", "text\n";
        print "more\n";
        printf "%s=%d\n", 'send_header_env', $_[0]->subprocess_env('PERL_SEND_HEADER') eq 'On';
    },
    status   => sub { print "Status: 404 Not Found\nContent-Type: text/plain\n\ngone\n" },
    redirect => sub { print "Location: http://example.com/elsewhere\n\n" },
    internal => sub { print "Location: /target.txt\n\n"; print "DISCARDED\n" },
    perl_internal => sub { print "Location: /target\n\n"; print "DISCARDED\n" },
    nph      => sub { print "HTTP/1.0 201 Created\nContent-Type: text/plain\n\nmade\n" },
    nohead   => sub { print "\nonly a body\n" },
    nothing  => sub { print "" },
    nocolon  => sub { print "Hello world\n\nbody\n" },
    space    => sub { print "Content Type: text/plain\n\nbody\n" },
    cr       => sub { print "X-Evil: a\rInjected: 1\n\nbody\n" },
    crstatus => sub { print "HTTP/1.0 200 OK\rInjected: 1\n\nbody\n" },
    long     => sub { print "X-Long: ", "a" x 5000 for 1 .. 5; print "\n\nbody\n" },
    unended  => sub { print "Content-Type: text/plain\n" },
    nohdr    => sub { print "line $_\n" for 1 .. 5000 },
    bytes    => sub { print $_ for split //, "Content-Type: text/plain\r\nX-A: b\r\n\r\nok\n" },
    caught   => sub {
        eval { print "bad line\n" };
        print "Content-Type: text/plain\n\nafter\n";
    },
);

# One CGI output printed in two pieces, cut where the query string says.
our $cut_text = "HTTP/1.0 202 Accepted\r\nContent-Type: text/plain\r\nX-One: a b\n"
              . "X-Two:\t two \r\n\r\nbody\r\nend\n";
sub cut {
    my $r = shift;
    my $at = $r->query_string;
    print substr($cut_text, 0, $at);
    print substr($cut_text, $at);
    return 0;
}

sub cgi {
    my $r = shift;
    $cgi{ $r->query_string }->($r);
    return 0;
}

# A CGI script reading its POST body from STDIN.
sub stdin {
    my $r = shift;
    my $mode = $ENV{QUERY_STRING};
    my @parts;
    if ($mode eq 'read') {
        my $n = read(STDIN, my $buf, $ENV{CONTENT_LENGTH});
        @parts = ($n, $buf);
    } elsif ($mode eq 'offset') {
        my $buf = 'ab';
        read(STDIN, $buf, 3, 4);
        read(STDIN, $buf, 2, -1);
        (my $shown = $buf) =~ s/\0/0/g;
        @parts = ($shown);
    } elsif ($mode eq 'list') {
        @parts = <STDIN>;
    } elsif ($mode eq 'scalar') {
        while (defined(my $line = <STDIN>)) { push @parts, $line }
    } elsif ($mode eq 'slurp') {
        local $/;
        @parts = (scalar <STDIN>);
    } elsif ($mode eq 'separator') {
        local $/ = 'XY';
        @parts = <STDIN>;
    } elsif ($mode eq 'paragraph') {
        local $/ = '';
        @parts = <STDIN>;
    } elsif ($mode eq 'record') {
        local $/ = \3;
        @parts = <STDIN>;
    } elsif ($mode eq 'getc') {
        push @parts, getc(STDIN) for 1 .. 2;
        push @parts, eof(STDIN) ? 'eof' : 'more';
        push @parts, scalar <STDIN>;
        push @parts, eof(STDIN) ? 'eof' : 'more';
    } elsif ($mode eq 'big') {
        my ($lines, $bytes) = (0, 0);
        while (my $line = <STDIN>) { $lines++; $bytes += length $line }
        @parts = ($lines, $bytes);
    }
    print "Content-Type: text/plain\n\n";
    print join('|', map { (my $p = show($_)) =~ s/\n/\\n/g; $p } @parts), "\n";
    return 0;
}

# A script written with CGI.pm, as CGI scripts usually are.
sub cgipm {
    require CGI;
    my $q = CGI->new;
    print $q->header(-type => 'text/plain', -charset => 'utf-8');
    print join('|', map { "$_=" . scalar $q->param($_) } sort $q->param), "\n";
    return 0;
}

# The body methods themselves.
sub block {
    my $r = shift;
    my $size = $r->query_string || 4096;
    my @out;
    while (1) {
        my @got = $r->read_client_block(my $buf = 12345, $size);
        if (!@got) { push @out, 'end:' . show($buf); last }
        if (!defined $got[0]) { push @out, 'failed:' . show($buf); last }
        push @out, "$got[0]:$buf";
    }
    push @out, 'should=' . $r->should_client_block;
    $r->send_http_header('text/plain');
    $r->print(join('|', @out), "\n");
    return 0;
}

sub form {
    my $r = shift;
    my $raw = $r->args;
    my @args = $r->args;
    my @content = $r->content;
    my @again = $r->content;
    $r->send_http_header('text/plain');
    $r->print("raw=", show($raw), "\n",
              "args=", join('|', map { show($_) } @args), "\n",
              "content=", join('|', @content), "\n",
              "again=", join('|', @again), "\n");
    return 0;
}

# The target of an internal redirect: its record is kept too.
our $kept_redirect;
sub target {
    my $r = shift;
    $kept_redirect = $r;
    $r->send_http_header('text/plain');
    print "target of ", show($r->prev ? $r->prev->uri : undef), "\n";
    return 0;
}

our $kept;
sub stale {
    my $r = shift;
    my $mode = $r->query_string;
    my $out;
    if ($mode eq 'keep') {
        $kept = $r;
        $out = "kept";
    } elsif ($mode eq 'eval') {
        $out = eval { $kept->uri; 'no error' } // "error=$@";
    } elsif ($mode eq 'redirected') {
        $out = eval { $kept_redirect->uri; 'no error' } // "error=$@";
    } elsif ($mode eq 'class') {
        # The hash form, with the kept object inside.
        $out = eval { Ostrel::uri({ r => $kept }); 'no error' } // "error=$@";
    } else {
        $kept->uri;    # dies: the server answers 500
    }
    $r->send_http_header('text/plain');
    $r->print("$out\n");
    return 0;
}
1;
PERL
    },
);

sub lines_of { my %h; for (split /\n/, $_[0]) { my ($k, $v) = split /=/, $_, 2; $h{$k} = $v } \%h }

subtest '%ENV per request' => sub {
    my $first = lines_of($srv->get('/env?x=1', { 'X-Test' => 'hdr' })->{content});
    my $second = lines_of($srv->get('/env')->{content});
    my %want = (
        REQUEST_METHOD       => 'GET',
        QUERY_STRING         => 'x=1',
        SERVER_PORT          => $srv->port,
        GATEWAY_INTERFACE    => 'CGI-Perl/1.1',
        TOLVANE              => 'tolvane/1.28_01-dev',
        TZ                   => 'UTC0',
        HTTP_X_TEST          => 'hdr',
        process_HTTP_X_TEST  => 'hdr',
        process_QUERY_STRING => 'x=1',
        LEAKED               => 'undef',
        SET_BY_CONF          => 'conf-value',
        process_SET_BY_CONF  => 'conf-value',
        subprocess_SET_BY_CONF => 'conf-value',
        TOLVANE_TEST_PASS    => 'from-process',
        TOLVANE_TEST_DEFAULT => 'fallback',
        fixup_saw            => 'undef',
    );
    for my $k (sort keys %want) {
        is($first->{$k}, $want{$k}, "first request: $k");
    }
    ok(length $first->{PATH} && $first->{PATH} ne 'undef', 'PATH is set');
    like($first->{thread_id}, qr/^0x[0-9a-f]+$/, '$Ostrel::CurrentThreadId');
    is($second->{LEAKED}, 'undef', 'a variable a handler set is gone in the next request');
    is($second->{process_LEAKED}, 'yes',
       '... from %ENV only: the process environment keeps it');
    is($second->{HTTP_X_TEST}, 'undef', 'the last request\'s header variables are gone');
    is($second->{process_HTTP_X_TEST}, 'undef', '... from the process environment too');
    is($second->{QUERY_STRING}, '', 'the CGI variables are those of the new request');
    is($second->{process_QUERY_STRING}, '', '... in the process environment too');

    my $off = lines_of($srv->get('/noenv?y=2')->{content});
    is($off->{REQUEST_METHOD}, 'undef', 'PerlSetupEnv Off: no CGI variables');
    is($off->{QUERY_STRING}, 'undef', 'PerlSetupEnv Off: no QUERY_STRING');
    is($off->{GATEWAY_INTERFACE}, 'CGI-Perl/1.1', 'PerlSetupEnv Off: the kept variables stay');
    is($off->{TOLVANE}, 'tolvane/1.28_01-dev', 'PerlSetupEnv Off: TOLVANE');
};

subtest '@INC and $/ restored' => sub {
    my $c1 = $srv->get('/inc')->{content};
    my $c2 = $srv->get('/inc')->{content};
    like($c1, qr/^inc_had=0$/m, 'first request: the pushed directory is not there');
    like($c2, qr/^inc_had=0$/m, 'next request: @INC is the snapshot again');
    like($c2, qr/^rs=\\n$/m, 'next request: $/ is "\n" again');
    like($c2, qr/^send_header_env=undef$/m, 'no PERL_SEND_HEADER under PerlSendHeader Off');
};

subtest 'CGI output under PerlSendHeader On' => sub {
    my $res = $srv->get('/cgi?split');
    is($res->{status}, 200, 'split header: 200');
    is($res->{headers}{'content-type'}, 'text/plain', 'split header: Content-Type');
    is($res->{headers}{'x-split'}, 'yes', 'split header: a header in three pieces');
    is($res->{content}, "body-text\nmore\nsend_header_env=1\n",
       'split header: the rest is the body; PERL_SEND_HEADER is On');

    $res = $srv->get('/cgi?bytes');
    is($res->{headers}{'x-a'}, 'b', 'a header printed a byte at a time');
    is($res->{content}, "ok\n", '... and its body');

    $res = $srv->get('/cgi?status');
    is($res->{status}, 404, 'Status: sets the status');
    is($res->{reason}, 'Not Found', 'Status: the status line');
    is($res->{content}, "gone\n", 'Status: the body');

    $res = $srv->get('/cgi?redirect');
    is($res->{status}, 302, 'Location: an absolute URL redirects');
    is($res->{headers}{location}, 'http://example.com/elsewhere', 'Location: the header');

    $res = $srv->get('/cgi?internal');
    is($res->{status}, 200, 'Location: a local path is an internal redirect');
    is($res->{content}, "the redirect target\n", '... serving the target, without the rest');

    $res = $srv->get('/cgi?perl_internal');
    is($res->{status}, 200, 'Location: an internal redirect to a Perl handler');
    is($res->{content}, "target of /cgi\n",
       '... whose STDOUT goes to its own request, the rest of the script\'s nowhere');

    $res = $srv->get('/cgi?nph');
    is($res->{status}, 201, 'a status line first sets the status');
    is($res->{content}, "made\n", '... and the body follows');

    $res = $srv->get('/cgi?nohead');
    is($res->{status}, 200, 'an empty header');
    is($res->{content}, "only a body\n", '... and the body');

    $res = $srv->get('/cgi?nothing');
    is($res->{status}, 200, 'printing an empty string begins no header');
};

subtest 'a CGI header cut anywhere' => sub {
    my $text = "HTTP/1.0 202 Accepted\r\nContent-Type: text/plain\r\nX-One: a b\n"
             . "X-Two:\t two \r\n\r\nbody\r\nend\n";
    my @wrong;
    for my $at (0 .. length $text) {
        my $res = $srv->get("/cut?$at");
        my $got = join '|', $res->{status}, $res->{headers}{'content-type'} // '',
            $res->{headers}{'x-one'} // '', $res->{headers}{'x-two'} // '', $res->{content};
        push @wrong, "$at: $got" if $got ne "202|text/plain|a b|two|body\r\nend\n";
    }
    is("@wrong", '', 'the same response wherever the output is cut in two');
};

subtest 'malformed CGI headers' => sub {
    for my $case (
        [ nocolon => qr/CGI header line without a colon: "Hello world"/ ],
        [ space   => qr/CGI header name is not a token: "Content Type"/ ],
        [ cr      => qr/CGI header X-Evil has a control character in its value/ ],
        [ crstatus => qr/CGI status line has a control character in it/ ],
        [ long    => qr/CGI header longer than 16384 bytes/ ],
        [ unended => qr/CGI header without the empty line that ends it/ ],
        [ nohdr   => qr/CGI header line without a colon: "line 1"/ ],
        [ caught  => qr/CGI header line without a colon: "bad line"/ ],
    ) {
        my ($name, $why) = @$case;
        my $res = $srv->get("/cgi?$name");
        is($res->{status}, 500, "$name: 500");
        ok(!exists $res->{headers}{injected}, "$name: no header of the script's reaches the client");
        unlike($res->{content}, qr/body|after/, "$name: not the script's body");
        ok($srv->wait_for_log(qr/malformed header from script \/cgi: $why/),
           "$name: the reason is in the error log");
    }
};

subtest 'request body on STDIN' => sub {
    my $body = "a=1\nb=2XYc\n\n\n\nd\nlast";
    (my $lines = $body) =~ s/\n/\\n/g;
    for my $case (
        [ read      => '20|a=1\nb=2XYc\n\n\n\nd\nlast' ],
        [ list      => 'a=1\n|b=2XYc\n|\n|\n|\n|d\n|last' ],
        [ scalar    => 'a=1\n|b=2XYc\n|\n|\n|\n|d\n|last' ],
        [ slurp     => $lines ],
        [ separator => 'a=1\nb=2XY|c\n\n\n\nd\nlast' ],
        [ paragraph => 'a=1\nb=2XYc\n\n|d\nlast' ],
        [ record    => 'a=1|\nb=|2XY|c\n\n|\n\nd|\nla|st' ],
        [ getc      => 'a|=|more|1\n|more' ],
        [ offset    => 'ab00a=\nb' ],
    ) {
        my ($mode, $want) = @$case;
        my $res = $srv->request('POST', "/stdin?$mode",
                                { content => $body, headers => { 'Content-Type' => 'text/plain' } });
        is($res->{content}, "$want\n", "STDIN read as $mode");
    }
    my $big = join '', map { "line $_ " . ('x' x ($_ % 97)) . "\n" } 1 .. 2000;
    my $res = $srv->request('POST', '/stdin?big', { content => $big });
    is($res->{content}, "2000|" . length($big) . "\n", 'a body over many blocks, line by line');

    my $raw = $srv->raw("POST /stdin?list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        . "Transfer-Encoding: chunked\r\n\r\n4\r\none\n\r\n4\r\ntwo\n\r\n0\r\n\r\n");
    like($raw, qr/\r\n\r\n(?:[0-9a-f]+\r\n)?one\\n\|two\\n\n/, 'a chunked body is read too');

    $res = $srv->request('GET', '/stdin?list');
    is($res->{content}, "\n", 'no body: <STDIN> gives nothing');

    for my $case ([ 4096, '10:0123456789|end:undef|should=0' ],
                  [ 4,    '4:0123|4:4567|2:89|end:undef|should=0' ]) {
        my ($size, $want) = @$case;
        $res = $srv->request('POST', "/block?$size", { content => '0123456789' });
        is($res->{content}, "$want\n", "read_client_block with bufsiz $size");
    }
    is($srv->get('/block')->{content}, "end:undef|should=0\n",
       'read_client_block without a body');
    $raw = $srv->raw("POST /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     . "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n");
    # a chunked body is read first and given its length, as CGI code expects
    like($raw, qr/4:abcd\|end:undef\|should=0/, 'a chunked body reads as one with a length');
};

subtest 'CGI.pm' => sub {
    plan skip_all => 'CGI.pm is not installed' unless eval { require CGI; 1 };
    my $res = $srv->request('POST', '/cgipm?q=1',
        { content => 'name=J%C3%B6rg&x=1+2',
          headers => { 'Content-Type' => 'application/x-www-form-urlencoded' } });
    is($res->{headers}{'content-type'}, 'text/plain; charset=utf-8', 'its header');
    is($res->{content}, "name=J\xc3\xb6rg|x=1 2\n", 'a POSTed form read from STDIN');
    is($srv->get('/cgipm?other=2')->{content}, "other=2\n",
       'the next request sees its own parameters, not the last one\'s');
};

subtest 'args and content' => sub {
    my $res = $srv->request('POST', '/form?a=1&b=x+y&c=%41%42&d&e=%3D%26;f=',
        { content => 'name=J%C3%B6rg&x=1+2&empty=',
          headers => { 'Content-Type' => 'application/x-www-form-urlencoded' } });
    my $c = lines_of($res->{content});
    is($c->{raw}, 'a=1&b=x+y&c=%41%42&d&e=%3D%26;f=', 'args in scalar context: the raw string');
    is($c->{args}, 'a|1|b|x y|c|AB|d||e|=&|f|', 'args in list context: unescaped pairs');
    is($c->{content}, "name|J\xc3\xb6rg|x|1 2|empty|", 'content: the form body as pairs');
    is($c->{again}, $c->{content}, 'content a second time: the same list');

    $res = $srv->request('POST', '/form', { content => 'a=1',
                                            headers => { 'Content-Type' => 'text/plain' } });
    $c = lines_of($res->{content});
    is($c->{content}, '', 'content of a body that is no form: empty');
    is($c->{raw}, 'undef', 'args without a query string: undef');
    is($c->{args}, '', 'args in list context without a query string: empty');
};

subtest 'request objects kept after their request' => sub {
    is($srv->get('/stale?keep')->{content}, "kept\n", 'a handler keeps its request object');
    like($srv->get('/stale?eval')->{content},
         qr/^error=Ostrel->uri: request object used after its request ended/,
         'the next request using it gets an exception');
    like($srv->get('/stale?redirected')->{content},
         qr/^error=Ostrel->uri: request object used after its request ended/,
         'the same for the record of an internal redirect');
    like($srv->get('/stale?class')->{content},
         qr/^error=Ostrel->uri: request object used after its request ended/,
         '... also when it comes inside a hash');
    my $res = $srv->get('/stale?die');
    is($res->{status}, 500, 'used without an eval: 500');
    ok($srv->wait_for_log(qr/request object used after its request ended/),
       '... with the message in the error log');
    is($srv->get('/env')->{status}, 200, 'the server still serves requests');
};

is($srv->stop, 0, 'stops');
done_testing;
