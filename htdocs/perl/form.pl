#!/usr/bin/perl
# An ordinary CGI script, run by the server's script registry
# (Ostrel::Registry): it prints a CGI header and an HTML form that posts
# back to itself, and shows the fields it was sent. It reads the query
# string from %ENV and a posted body from STDIN, as any CGI program does.
use strict;
use warnings;

sub unescape {
    my ($s) = @_;
    $s =~ tr/+/ /;
    $s =~ s/%([0-9A-Fa-f]{2})/chr hex $1/ge;
    return $s;
}

sub html {
    my ($s) = @_;
    $s =~ s/&/&amp;/g;
    $s =~ s/</&lt;/g;
    $s =~ s/>/&gt;/g;
    $s =~ s/"/&quot;/g;
    return $s;
}

my $input = $ENV{QUERY_STRING} // '';
if (($ENV{REQUEST_METHOD} // '') eq 'POST') {
    my $len = $ENV{CONTENT_LENGTH} // 0;
    $len = 0 unless $len =~ /\A\d+\z/ && $len <= 65536;
    my $body = '';
    read(STDIN, $body, $len) if $len;
    $input = $body;
}
my @fields;
for my $pair (split /[&;]/, $input) {
    my ($k, $v) = split /=/, $pair, 2;
    push @fields, [ unescape($k), unescape($v // '') ] if defined $k && length $k;
}

my $self = html($ENV{SCRIPT_NAME} // '/perl/form.pl');
print "Content-Type: text/html; charset=utf-8\r\n\r\n";
print <<"HTML";
<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>A registry script</title><link rel="stylesheet" href="/style.css"></head>
<body>
<h1>A form served by a Perl script</h1>
<form method="post" action="$self">
<p><label>Name <input type="text" name="name"></label></p>
<p><label>Colour <select name="colour"><option>red</option><option>green</option><option>blue</option></select></label></p>
<p><button type="submit">Send</button></p>
</form>
HTML
if (@fields) {
    print "<h2>You sent ($ENV{REQUEST_METHOD})</h2>\n<dl>\n";
    print '<dt>', html($_->[0]), '</dt><dd>', html($_->[1]), "</dd>\n" for @fields;
    print "</dl>\n";
}
print "</body>\n</html>\n";
