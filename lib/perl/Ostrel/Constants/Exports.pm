package Ostrel::Constants::Exports;

# The export tags of Ostrel::Constants. The tag "common" is also the list
# of constants made when the package is bootstrapped.

use strict;
use warnings;

our $VERSION = '1.27';

my @response = qw(OK DECLINED DONE CONTINUE NOT_AUTHORITATIVE);
my @short_http = qw(DOCUMENT_FOLLOWS MOVED REDIRECT USE_LOCAL_COPY BAD_REQUEST
    AUTH_REQUIRED FORBIDDEN NOT_FOUND SERVER_ERROR NOT_IMPLEMENTED BAD_GATEWAY);
my @http = qw(
    HTTP_CONTINUE HTTP_SWITCHING_PROTOCOLS
    HTTP_OK HTTP_CREATED HTTP_ACCEPTED HTTP_NON_AUTHORITATIVE HTTP_NO_CONTENT
    HTTP_RESET_CONTENT HTTP_PARTIAL_CONTENT
    HTTP_MULTIPLE_CHOICES HTTP_MOVED_PERMANENTLY HTTP_MOVED_TEMPORARILY
    HTTP_SEE_OTHER HTTP_NOT_MODIFIED HTTP_USE_PROXY
    HTTP_BAD_REQUEST HTTP_UNAUTHORIZED HTTP_PAYMENT_REQUIRED HTTP_FORBIDDEN
    HTTP_NOT_FOUND HTTP_METHOD_NOT_ALLOWED HTTP_NOT_ACCEPTABLE
    HTTP_PROXY_AUTHENTICATION_REQUIRED HTTP_REQUEST_TIME_OUT HTTP_CONFLICT
    HTTP_GONE HTTP_LENGTH_REQUIRED HTTP_PRECONDITION_FAILED
    HTTP_REQUEST_ENTITY_TOO_LARGE HTTP_REQUEST_URI_TOO_LARGE
    HTTP_UNSUPPORTED_MEDIA_TYPE
    HTTP_INTERNAL_SERVER_ERROR HTTP_NOT_IMPLEMENTED HTTP_BAD_GATEWAY
    HTTP_SERVICE_UNAVAILABLE HTTP_GATEWAY_TIME_OUT HTTP_VERSION_NOT_SUPPORTED
    HTTP_VARIANT_ALSO_VARIES);
my @methods = qw(M_GET M_PUT M_POST M_DELETE M_CONNECT M_OPTIONS M_TRACE
    M_PATCH M_PROPFIND M_PROPPATCH M_MKCOL M_COPY M_MOVE M_LOCK M_UNLOCK
    M_INVALID METHODS);
my @options = qw(OPT_NONE OPT_INDEXES OPT_INCLUDES OPT_SYM_LINKS OPT_EXECCGI
    OPT_UNSET OPT_INCNOEXEC OPT_SYM_OWNER OPT_MULTI OPT_ALL);
my @override = qw(OR_NONE OR_LIMIT OR_OPTIONS OR_FILEINFO OR_AUTHCFG
    OR_INDEXES OR_UNSET OR_ALL ACCESS_CONF RSRC_CONF);
my @args_how = qw(RAW_ARGS TAKE1 TAKE2 ITERATE ITERATE2 FLAG NO_ARGS
    TAKE12 TAKE3 TAKE23 TAKE123);
my @satisfy = qw(SATISFY_ALL SATISFY_ANY SATISFY_NOSPEC);
my @remotehost = qw(REMOTE_HOST REMOTE_NAME REMOTE_NOLOOKUP REMOTE_DOUBLE_REV);
my @request_body = qw(REQUEST_NO_BODY REQUEST_CHUNKED_ERROR
    REQUEST_CHUNKED_DECHUNK REQUEST_CHUNKED_PASS);
my @server = qw(MODULE_MAGIC_NUMBER SERVER_VERSION SERVER_BUILT
    HUGE_STRING_LEN MAX_STRING_LEN DYNAMIC_MODULE_LIMIT RESPONSE_CODES);

%Ostrel::Constants::EXPORT_TAGS = (
    common => [qw(OK DECLINED DONE NOT_FOUND FORBIDDEN AUTH_REQUIRED
        SERVER_ERROR REDIRECT BAD_REQUEST DOCUMENT_FOLLOWS)],
    response     => [@response, @short_http],
    http         => [@http],
    methods      => [@methods],
    options      => [@options],
    override     => [@override],
    args_how     => [@args_how],
    satisfy      => [@satisfy],
    remotehost   => [@remotehost],
    request_body => [@request_body],
    server       => [@server],
    config       => [qw(DECLINE_CMD DIR_MAGIC_TYPE)],
);

@Ostrel::Constants::EXPORT_OK = map { @$_ } values %Ostrel::Constants::EXPORT_TAGS;

1;

__END__

=head1 NAME

Ostrel::Constants::Exports - the export tags of Ostrel::Constants

=head1 DESCRIPTION

Defines C<%Ostrel::Constants::EXPORT_TAGS>:

  common        OK DECLINED DONE NOT_FOUND FORBIDDEN AUTH_REQUIRED
                SERVER_ERROR REDIRECT BAD_REQUEST DOCUMENT_FOLLOWS
  response      handler results and the short HTTP names
  http          the HTTP_* statuses
  methods       the M_* method numbers and METHODS
  options       the OPT_* directory options
  override      the OR_* override bits, ACCESS_CONF, RSRC_CONF
  args_how      the directive argument kinds (RAW_ARGS ... TAKE123)
  satisfy       SATISFY_ALL SATISFY_ANY SATISFY_NOSPEC
  remotehost    REMOTE_HOST REMOTE_NAME REMOTE_NOLOOKUP REMOTE_DOUBLE_REV
  request_body  REQUEST_NO_BODY and the REQUEST_CHUNKED_* policies
  server        SERVER_VERSION SERVER_BUILT MODULE_MAGIC_NUMBER and sizes
  config        DECLINE_CMD DIR_MAGIC_TYPE

The tag C<common> is also what the server defines when it starts.

=cut
