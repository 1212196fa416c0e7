# Loaded once at start-up by `PerlRequire conf/perl/startup.pl` in the
# example configuration: puts this directory on the module search path and
# loads the handlers the configuration names, so the first requests do not
# pay for compiling them.
use strict;
use warnings;

use File::Basename qw(dirname);
use lib dirname(__FILE__);

use Example::Hello ();
use Ostrel::Registry ();

1;
