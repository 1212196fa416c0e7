/*
 * Basic definitions shared by every part of the server's module interface:
 * the export macro, handler results, HTTP status codes, method numbers,
 * option and override bits and the size limits that modules may rely on.
 * Every value here is part of the module ABI; changing one breaks modules.
 */
#ifndef OSTREL_BASE_H
#define OSTREL_BASE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
#define OSTREL_EXTERN_C_BEGIN extern "C" {
#define OSTREL_EXTERN_C_END }
#else
#define OSTREL_EXTERN_C_BEGIN
#define OSTREL_EXTERN_C_END
#endif

#define OSTREL_API __attribute__((visibility("default")))

/* printf-style format checking for the logging and string functions. */
#define OSTREL_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

/* Handler results. */
#define OK 0
#define DECLINED -1
#define DONE -2

/* Module interface version (the record layout below is fixed by it). */
#define MODULE_MAGIC_NUMBER_MAJOR 19990320
#define MODULE_MAGIC_NUMBER_MINOR 13
#define MODULE_MAGIC_NUMBER MODULE_MAGIC_NUMBER_MAJOR
#define MODULE_MAGIC_COOKIE 0x4F533133UL /* "OS13" */

#define HUGE_STRING_LEN 8192
#define MAX_STRING_LEN HUGE_STRING_LEN
#define DYNAMIC_MODULE_LIMIT 64
#define RESPONSE_CODES 55

/* HTTP status codes. */
#define HTTP_CONTINUE 100
#define HTTP_SWITCHING_PROTOCOLS 101
#define HTTP_OK 200
#define HTTP_CREATED 201
#define HTTP_ACCEPTED 202
#define HTTP_NON_AUTHORITATIVE 203
#define HTTP_NO_CONTENT 204
#define HTTP_RESET_CONTENT 205
#define HTTP_PARTIAL_CONTENT 206
#define HTTP_MULTIPLE_CHOICES 300
#define HTTP_MOVED_PERMANENTLY 301
#define HTTP_MOVED_TEMPORARILY 302
#define HTTP_SEE_OTHER 303
#define HTTP_NOT_MODIFIED 304
#define HTTP_USE_PROXY 305
#define HTTP_BAD_REQUEST 400
#define HTTP_UNAUTHORIZED 401
#define HTTP_PAYMENT_REQUIRED 402
#define HTTP_FORBIDDEN 403
#define HTTP_NOT_FOUND 404
#define HTTP_METHOD_NOT_ALLOWED 405
#define HTTP_NOT_ACCEPTABLE 406
#define HTTP_PROXY_AUTHENTICATION_REQUIRED 407
#define HTTP_REQUEST_TIME_OUT 408
#define HTTP_CONFLICT 409
#define HTTP_GONE 410
#define HTTP_LENGTH_REQUIRED 411
#define HTTP_PRECONDITION_FAILED 412
#define HTTP_REQUEST_ENTITY_TOO_LARGE 413
#define HTTP_REQUEST_URI_TOO_LARGE 414
#define HTTP_UNSUPPORTED_MEDIA_TYPE 415
#define HTTP_RANGE_NOT_SATISFIABLE 416
#define HTTP_EXPECTATION_FAILED 417
#define HTTP_HEADER_FIELDS_TOO_LARGE 431
#define HTTP_INTERNAL_SERVER_ERROR 500
#define HTTP_NOT_IMPLEMENTED 501
#define HTTP_BAD_GATEWAY 502
#define HTTP_SERVICE_UNAVAILABLE 503
#define HTTP_GATEWAY_TIME_OUT 504
#define HTTP_VERSION_NOT_SUPPORTED 505
#define HTTP_VARIANT_ALSO_VARIES 506

/* Short names kept for handler writers. */
#define DOCUMENT_FOLLOWS HTTP_OK
#define MOVED HTTP_MOVED_PERMANENTLY
#define REDIRECT HTTP_MOVED_TEMPORARILY
#define USE_LOCAL_COPY HTTP_NOT_MODIFIED
#define BAD_REQUEST HTTP_BAD_REQUEST
#define AUTH_REQUIRED HTTP_UNAUTHORIZED
#define FORBIDDEN HTTP_FORBIDDEN
#define NOT_FOUND HTTP_NOT_FOUND
#define SERVER_ERROR HTTP_INTERNAL_SERVER_ERROR
#define NOT_IMPLEMENTED HTTP_NOT_IMPLEMENTED
#define BAD_GATEWAY HTTP_BAD_GATEWAY

#define ostrel_is_HTTP_INFO(x) (((x) >= 100) && ((x) < 200))
#define ostrel_is_HTTP_SUCCESS(x) (((x) >= 200) && ((x) < 300))
#define ostrel_is_HTTP_REDIRECT(x) (((x) >= 300) && ((x) < 400))
#define ostrel_is_HTTP_ERROR(x) (((x) >= 400) && ((x) < 600))
#define ostrel_is_HTTP_CLIENT_ERROR(x) (((x) >= 400) && ((x) < 500))
#define ostrel_is_HTTP_SERVER_ERROR(x) (((x) >= 500) && ((x) < 600))

/* Method numbers (request_rec.method_number) and the allowed-methods mask. */
#define M_GET 0
#define M_PUT 1
#define M_POST 2
#define M_DELETE 3
#define M_CONNECT 4
#define M_OPTIONS 5
#define M_TRACE 6
#define M_PATCH 7
#define M_PROPFIND 8
#define M_PROPPATCH 9
#define M_MKCOL 10
#define M_COPY 11
#define M_MOVE 12
#define M_LOCK 13
#define M_UNLOCK 14
#define M_INVALID 15
#define METHODS 16

/* Directory options (Options directive). */
#define OPT_NONE 0
#define OPT_INDEXES 1
#define OPT_INCLUDES 2
#define OPT_SYM_LINKS 4
#define OPT_EXECCGI 8
#define OPT_UNSET 16
#define OPT_INCNOEXEC 32
#define OPT_SYM_OWNER 64
#define OPT_MULTI 128
#define OPT_ALL (OPT_INDEXES | OPT_INCLUDES | OPT_SYM_LINKS | OPT_EXECCGI)

/* Satisfy modes. */
#define SATISFY_ALL 0
#define SATISFY_ANY 1
#define SATISFY_NOSPEC 2

/* Remote host lookup kinds (ostrel_get_remote_host). */
#define REMOTE_HOST 0
#define REMOTE_NAME 1
#define REMOTE_NOLOOKUP 2
#define REMOTE_DOUBLE_REV 3

/* Request body policies (ostrel_setup_client_block). */
#define REQUEST_NO_BODY 0
#define REQUEST_CHUNKED_ERROR 1
#define REQUEST_CHUNKED_DECHUNK 2
#define REQUEST_CHUNKED_PASS 3

/* Hostname lookups (HostnameLookups). */
#define HOSTNAME_LOOKUP_OFF 0
#define HOSTNAME_LOOKUP_ON 1
#define HOSTNAME_LOOKUP_DOUBLE 2
#define HOSTNAME_LOOKUP_UNSET 3

/* The content type the server gives a directory. */
#define DIR_MAGIC_TYPE "httpd/unix-directory"

/* Returned by a directive function to hand the directive to the next module. */
#define DECLINE_CMD "\a\b"

#define DEFAULT_HTTP_PORT 80

#endif
