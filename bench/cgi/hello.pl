#!/usr/bin/perl
# A CGI script as CGI scripts are usually written: CGI.pm, a header, a
# line. The benchmark runs this same file as a plain CGI program and
# through ostrel's script registry.
use strict;
use warnings;
use CGI;

my $q = CGI->new;
print $q->header('text/plain'), "Hello, world\n";
