# Plack::Handler::Ostrel beyond Plack's suite: the environment under a
# location, request bodies (chunked, refused, 100-continue), every kind of
# response body, HEAD, chunked streaming with keep-alive, bad responses
# and dying applications, psgix.cleanup and psgix.harakiri, and .psgi
# files that do not compile.
use strict;
use warnings;
use Test::More;
use OstrelTest;

BEGIN { eval { require Plack::Util; 1 } or plan skip_all => 'Plack is not installed' }

my $app = <<'PSGI';
use strict;
use warnings;

# The directory of the server root, and a data file next to this one.
(my $root = __FILE__) =~ s{/app/[^/]+\z}{};
my $datafile = __FILE__ . '.data';

my %route = (
    '/env' => sub {
        my $env = shift;
        my $text = join '', map { "$_=" . ($env->{$_} // '(undef)') . "\n" }
          qw(REQUEST_METHOD SCRIPT_NAME PATH_INFO REQUEST_URI QUERY_STRING SERVER_PROTOCOL
             REMOTE_ADDR CONTENT_LENGTH CONTENT_TYPE HTTP_X_TWICE psgix.input.buffered
             REDIRECT_URL REDIRECT_STATUS);
        $text .= "REMOTE_PORT_OK=" . ($env->{REMOTE_PORT} =~ /\A\d+\z/ ? 1 : 0) . "\n";
        return [ 200, [ 'Content-Type' => 'text/plain' ], [$text] ];
    },
    '/echo' => sub {
        my $env = shift;
        my ($body, $reads) = ('', 0);
        while (1) {
            my $n = $env->{'psgi.input'}->read(my $buf, 1000);
            die "read failed\n" unless defined $n;
            last unless $n;
            $body .= $buf;
            $reads++;
        }
        return [ 200, [ 'Content-Type' => 'text/plain', 'X-Reads' => $reads,
                        'X-Buffered' => $env->{'psgix.input.buffered'} ? 1 : 0,
                        'X-Length' => $env->{CONTENT_LENGTH} // 'none',
                        'X-TE' => $env->{HTTP_TRANSFER_ENCODING} // 'none' ],
                 [ length($body), ':', $env->{QUERY_STRING} eq 'sum' ? unpack('%32C*', $body) : $body ] ];
    },
    '/readall' => sub {
        my $env = shift;
        my $n = $env->{'psgi.input'}->read(my $buf, $env->{CONTENT_LENGTH});
        return [ 200, [ 'Content-Type' => 'text/plain' ], [ $n // 'undef', ':', $buf ] ];
    },
    '/file' => sub {
        open my $fh, '<', $datafile or die "open: $!";
        read $fh, my $skip, 10;    # sent from where the handle stands
        return [ 200, [ 'Content-Type' => 'application/octet-stream' ], $fh ];
    },
    '/lines' => sub {
        my $n = 0;
        my $body = Plack::Util::inline_object(
            getline => sub { $n < 3 ? "line " . ++$n . "\n" : undef },
            close   => sub { $main::closed++ },
        );
        return [ 200, [ 'Content-Type' => 'text/plain' ], $body ];
    },
    '/pathobj' => sub {
        my $body = Plack::Util::inline_object(
            path    => sub { $datafile },
            getline => sub { die "getline of an object with a path\n" },
            close   => sub { 1 },
        );
        return [ 200, [ 'Content-Type' => 'application/octet-stream' ], $body ];
    },
    '/errors' => sub {
        my $env = shift;
        $env->{'psgi.errors'}->print("a line to psgi.errors\n");
        return [ 204, [], [] ];
    },
    '/stream' => sub {
        return sub {
            my $writer = shift->([ 200, [ 'Content-Type' => 'text/plain' ] ]);
            $writer->write("part $_\n") for 1 .. 3;
            $writer->close;
        };
    },
    '/delayed' => sub {
        return sub { shift->([ 201, [ 'Content-Type' => 'text/plain' ], ['made'] ]) };
    },
    '/status' => sub {
        return [ 299, [ 'Content-Type' => 'text/plain' ], ['odd'] ];
    },
    '/crlf' => sub {
        return [ 200, [ 'Content-Type' => 'text/plain', 'X-Split' => "a\r\nSet-Cookie: x=1" ], ['no'] ];
    },
    '/badname' => sub {
        return [ 200, [ 'Bad Name' => 'v' ], ['no'] ];
    },
    '/redirect' => sub { return [ 302, [ 'Location' => 'http://example.com/' ], [] ] },
    '/untyped.html' => sub { return [ 200, [], ['no type'] ] },
    '/badstatus' => sub { return [ 'OK', [], ['no'] ] },
    '/badbody'   => sub { return [ 200, [], 'a string' ] },
    '/twoelems'  => sub { return [ 200, [] ] },
    '/undef'     => sub { return undef },
    '/die'       => sub { die "the app gave up\n" },
    '/exit'      => sub { exit },
    '/exitafter' => sub {
        return sub {
            my $writer = shift->([ 200, [ 'Content-Type' => 'text/plain' ] ]);
            $writer->write("written\n");
            exit;
        };
    },
    '/diestream' => sub {
        return sub {
            my $writer = shift->([ 200, [ 'Content-Type' => 'text/plain' ] ]);
            $writer->write("begun\n");
            die "stream broke\n";
        };
    },
    '/cleanup' => sub {
        my $env = shift;
        my $mark = $env->{QUERY_STRING};
        push @{ $env->{'psgix.cleanup.handlers'} }, sub {
            open my $fh, '>>', "$root/cleanup" or die;
            print $fh "$mark sent\n";
        };
        return [ 200, [ 'Content-Type' => 'text/plain' ], ["$mark"] ];
    },
    '/pid' => sub {
        my $env = shift;
        $env->{'psgix.harakiri.commit'} = 1 if $env->{QUERY_STRING} eq 'harakiri';
        return [ 200, [ 'Content-Type' => 'text/plain' ], [$$] ];
    },
);

sub {
    my $env = shift;
    my $route = $route{ $env->{PATH_INFO} } or return [ 404, [ 'Content-Type' => 'text/plain' ], ['none'] ];
    return $route->($env);
};
PSGI

my $data = join '', map { chr($_ % 256) } 0 .. 99_999;

my $srv = OstrelTest->new(
    conf => OstrelTest::base_conf() . <<'CONF',
UseCanonicalName Off
ErrorDocument 404 /app/env
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlModule Plack::Handler::Ostrel
<Location /app>
  SetHandler perl-script
  PerlHandler Plack::Handler::Ostrel
  PerlSetVar psgi_app app/adapter.psgi
</Location>
<Location /small>
  SetHandler perl-script
  LimitRequestBody 100
  PerlHandler Plack::Handler::Ostrel
  PerlSetVar psgi_app app/adapter.psgi
</Location>
<Location /broken>
  SetHandler perl-script
  PerlHandler Plack::Handler::Ostrel
  PerlSetVar psgi_app app/broken.psgi
</Location>
<Location /unset>
  SetHandler perl-script
  PerlHandler Plack::Handler::Ostrel
</Location>
CONF
    files => {
        'app/adapter.psgi'      => $app,
        'app/adapter.psgi.data' => $data,
        'app/broken.psgi'       => "use strict;\nmy \$x = ;\nsub { [200, [], []] };\n",
    },
);

sub raw_one {
    my ($bytes, %opt) = @_;
    my $s = $srv->connect;
    OstrelTest::send_all($s, $bytes);
    return OstrelTest::read_response($s, %opt);
}

subtest 'environment under a location' => sub {
    my $res = $srv->get('/app/env?a=1&b=%20', { 'X-Twice' => [ 'one', 'two' ] });
    is($res->{status}, 200);
    my %env = $res->{content} =~ /^([^=\n]+)=(.*)$/mg;
    is($env{SCRIPT_NAME},     '/app');
    is($env{PATH_INFO},       '/env');
    is($env{REQUEST_URI},     '/app/env?a=1&b=%20');
    is($env{QUERY_STRING},    'a=1&b=%20');
    is($env{SERVER_PROTOCOL}, 'HTTP/1.1');
    is($env{REMOTE_ADDR},     '127.0.0.1');
    is($env{REMOTE_PORT_OK},  1);
    is($env{HTTP_X_TWICE},    'one, two', 'repeated headers joined');
    is($env{CONTENT_LENGTH},  '(undef)', 'no CONTENT_LENGTH without a body');
    is($env{'psgix.input.buffered'}, 1, 'no body: an empty buffered psgi.input');

    # The path is decoded once and split after the location.
    $res = $srv->get('/a%70p/env');
    like($res->{content}, qr{^SCRIPT_NAME=/app\nPATH_INFO=/env$}m, 'an encoded location');
    $res = $srv->get('/not/here');
    is($res->{status}, 404, 'an error document keeps the error status');
    like($res->{content}, qr{^REDIRECT_URL=/not/here\nREDIRECT_STATUS=404$}m, 'and says what failed');

    $res = $srv->get('/app//env');
    is($res->{status}, 404, 'repeated slashes are kept in PATH_INFO (//env)');
    $res = $srv->get('/app/env%3F?x');
    is($res->{status}, 404, 'an encoded ? is part of PATH_INFO (/env?)');
};

subtest 'request bodies' => sub {
    my $res = $srv->request(POST => '/app/echo',
        { content => 'x' x 2500, headers => { 'Content-Type' => 'text/plain' } });
    is($res->{content}, '2500:' . 'x' x 2500, 'a Content-Length body');
    is($res->{headers}{'x-reads'}, 3, 'read returns what was asked until the end');
    is($res->{headers}{'x-buffered'}, 0, 'read from the connection: not buffered');

    my $r = raw_one("POST /app/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          . "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
    is($r->{status}, 200);
    is($r->{body}, '12:hello, world', 'a chunked body, decoded');
    is_deeply([ @{ $r->{headers} }{qw(x-length x-te)} ], [ 12, 'none' ],
        'with its length and without the Transfer-Encoding');

    # Beyond the memory buffer: an unnamed temporary file.
    my $big = join '', map { chr(($_ * 7) % 256) x 1000 } 1 .. 2500;
    my $chunks = join '', map { sprintf("%x\r\n%s\r\n", length $_, $_) } unpack '(a65000)*', $big;
    $r = raw_one("POST /app/echo?sum HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          . $chunks . "0\r\n\r\n", timeout => 20);
    is($r->{body}, length($big) . ':' . unpack('%32C*', $big), 'a 2.5 MB chunked body');
    $r = raw_one("POST /small/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          . "c8\r\n" . ('z' x 200) . "\r\n0\r\n\r\n");
    # Refused by the server before the application runs (413, or 400 when
    # the server found out while gathering the body).
    like($r->{status}, qr/\A(?:413|400)\z/, 'a chunked body over LimitRequestBody');

    # 100-continue: the interim answer comes when the application reads.
    my $s = $srv->connect;
    OstrelTest::send_all($s, "POST /app/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
          . "Expect: 100-continue\r\n\r\n");
    my $cont = OstrelTest::read_response($s, head => 1, timeout => 5);
    is($cont && $cont->{status}, 100, '100 Continue');
    OstrelTest::send_all($s, 'abcd');
    $r = OstrelTest::read_response($s);
    is($r && $r->{body}, '4:abcd', 'then the body');

    # A huge Content-Length read at once allocates only what arrives.
    my $pid = $srv->get('/app/pid')->{content};
    $s = $srv->connect;
    OstrelTest::send_all($s, "POST /app/readall HTTP/1.1\r\nHost: x\r\n"
          . "Content-Length: 1000000000000\r\n\r\nhello");
    shutdown $s, 1;
    OstrelTest::read_until_close($s, 10);
    is($srv->get('/app/pid')->{content}, $pid, 'the worker survives a body that never comes');

    $r = raw_one("POST /small/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n" . 'y' x 500);
    is($r->{status}, 413, 'a body over LimitRequestBody is refused before the application');
};

subtest 'bodies' => sub {
    my $res = $srv->get('/app/file');
    is($res->{status}, 200);
    is($res->{headers}{'content-length'}, length($data) - 10, 'a file gets its remaining length');
    ok($res->{content} eq substr($data, 10), 'the file from the handle position');

    $res = $srv->get('/app/pathobj');
    ok($res->{status} == 200 && $res->{content} eq $data, 'an object with a path: the whole file');
    is($res->{headers}{'content-length'}, length $data);

    is($srv->get('/app/errors')->{status}, 204);
    ok($srv->wait_for_log(qr/^a line to psgi\.errors$/m), 'psgi.errors is the error log');

    $res = $srv->get('/app/lines');
    is($res->{content}, "line 1\nline 2\nline 3\n", 'an object with getline');

    $res = $srv->get('/app/delayed');
    is($res->{status}, 201);
    is($res->{content}, 'made', 'the delayed form');

    $res = $srv->get('/app/status');
    is($res->{status}, 299, 'a status the server has no line for');
};

subtest 'no Content-Type where the application gives none' => sub {
    my $r = raw_one("GET /app/redirect HTTP/1.1\r\nHost: x\r\n\r\n");
    is($r->{status}, 302, 'a redirect');
    is($r->{headers}{location}, 'http://example.com/', 'with its Location');
    ok(!exists $r->{headers}{'content-type'}, 'and no Content-Type added');
    $r = raw_one("GET /app/untyped.html HTTP/1.1\r\nHost: x\r\n\r\n");
    is($r->{body}, 'no type', 'a body without a type');
    ok(!exists $r->{headers}{'content-type'}, 'gets none, not the type of the URI');
    $r = raw_one("GET /app/status HTTP/1.1\r\nHost: x\r\n\r\n");
    is($r->{headers}{'content-type'}, 'text/plain', 'a type the application gives is kept');
};

subtest 'streaming, chunked, keep-alive and HEAD' => sub {
    my $s = $srv->connect;
    OstrelTest::send_all($s, "GET /app/stream HTTP/1.1\r\nHost: x\r\n\r\n");
    my $r = OstrelTest::read_response($s);
    is($r->{headers}{'transfer-encoding'}, 'chunked', 'chunked without a length');
    is($r->{body}, "part 1\npart 2\npart 3\n");
    OstrelTest::send_all($s, "GET /app/env HTTP/1.1\r\nHost: x\r\n\r\n");
    $r = OstrelTest::read_response($s);
    is($r && $r->{status}, 200, 'the connection is kept after a streamed response');
    is($r->{headers}{'content-length'}, length $r->{body}, 'an array body gets a Content-Length');

    for my $path (qw(/app/env /app/file /app/lines /app/stream)) {
        my ($raw) = $srv->raw("HEAD $path HTTP/1.0\r\n\r\n");
        my ($head, $body) = split /\r\n\r\n/, $raw, 2;
        like($head, qr{\AHTTP/1\.1 200}, "HEAD $path");
        is($body, '', "HEAD $path has no body");
    }
    my ($raw) = $srv->raw("GET /app/stream HTTP/1.0\r\n\r\n");
    like($raw, qr/\r\n\r\npart 1\npart 2\npart 3\n\z/, 'HTTP/1.0: the body up to the close');
};

subtest 'invalid responses and dying applications' => sub {
    my @cases = (
        [ '/app/crlf',      qr{app/adapter\.psgi: not a valid PSGI response: header X-Split has CR, LF or NUL} ],
        [ '/app/badname',   qr{not a valid PSGI response: header name "Bad Name" is not a token} ],
        [ '/app/badstatus', qr{not a valid PSGI response: status OK is not a number} ],
        [ '/app/badbody',   qr{not a valid PSGI response: the body is not an array reference} ],
        [ '/app/twoelems',  qr{not a valid PSGI response: 2 elements} ],
        [ '/app/undef',     qr{not a valid PSGI response: undef} ],
        [ '/app/die',       qr{app/adapter\.psgi: the application died: the app gave up} ],
        [ '/app/exit',      qr{app/adapter\.psgi: the application called exit before responding} ],
    );
    for my $case (@cases) {
        my ($path, $log) = @$case;
        my $res = $srv->get($path);
        is($res->{status}, 500, "$path answers 500");
        unlike($res->{content}, qr/Set-Cookie|a string/, "$path: nothing of the response");
        ok($srv->wait_for_log($log), "$path logged") or diag $srv->error_log;
    }
    my ($raw, $closed) = $srv->raw("GET /app/diestream HTTP/1.1\r\nHost: x\r\n\r\n");
    like($raw, qr/begun/, 'a stream that dies keeps what was sent');
    ok($closed, 'and the connection is closed');
    ok($srv->wait_for_log(qr/the application died: stream broke/), 'logged');
    my $res = $srv->get('/app/exitafter');
    is($res->{status}, 200, 'exit after a response began ends it');
    is($res->{content}, "written\n");
    is($srv->get('/app/env')->{status}, 200, 'the server goes on');
};

subtest 'psgix.cleanup and psgix.harakiri' => sub {
    my $res = $srv->get('/app/cleanup?first');
    is($res->{content}, 'first');
    my $file = $srv->root . '/cleanup';
    my $ok = 0;
    for (1 .. 50) { last if ($ok = -s $file); select undef, undef, undef, 0.1 }
    is(OstrelTest::slurp($file), "first sent\n", 'the cleanup handler ran after the response');

    my $pid = $srv->get('/app/pid?harakiri')->{content};
    like($pid, qr/\A\d+\z/);
    my $next;
    for (1 .. 50) {
        $next = $srv->get('/app/pid')->{content};
        last if $next && $next ne $pid;
        select undef, undef, undef, 0.1;
    }
    isnt($next, $pid, 'a new worker process serves after harakiri');
    ok(!kill(0, $pid), 'the old worker has exited');
};

subtest 'applications that cannot be loaded' => sub {
    for (1 .. 2) {
        my $res = $srv->get('/broken/');
        is($res->{status}, 500, 'a .psgi that does not compile answers 500');
    }
    my @lines = $srv->error_log =~ /(cannot load app\/broken\.psgi: .*)/g;
    is(scalar @lines, 2, 'reported once per request');
    like($lines[0] // '', qr{syntax error at \S*app/broken\.psgi line 2}, 'with the file, the line and the message');
    is($srv->get('/unset/')->{status}, 500, 'no psgi_app');
    ok($srv->wait_for_log(qr/no PSGI application for \/unset\/ \(PerlSetVar psgi_app FILE\)/));

    my $bad = OstrelTest->new(
        start => 0,
        conf  => OstrelTest::base_conf() . <<'CONF',
LoadModule perl_module {{BUILD}}/modules/mod_tolvane.so
PerlRequire conf/startup.pl
CONF
        files => {
            'conf/startup.pl' => "use Plack::Handler::Ostrel;\n"
              . "Plack::Handler::Ostrel->preload('app/broken.psgi');\n1;\n",
            'app/broken.psgi' => "use strict;\nmy \$x = ;\nsub { [200, [], []] };\n",
        },
    );
    $bad->write_conf;
    my ($status, $out) = $bad->run_command($bad->command);
    isnt($status, 0, 'a preloaded .psgi that does not compile stops the server');
    like($out, qr{cannot load app/broken\.psgi: .*syntax error at \S*app/broken\.psgi line 2}s,
        'with the file, the line and the message');
};

is($srv->stop, 0, 'the server stops cleanly');
done_testing;
