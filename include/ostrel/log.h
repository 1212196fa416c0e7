/*
 * The error log. Entries carry the source file and line of the caller, a
 * level and the server whose log they go to. Entries below the server's
 * LogLevel are dropped (emergency to debug, lower number is more severe).
 */
#ifndef OSTREL_LOG_H
#define OSTREL_LOG_H

#include "records.h"

OSTREL_EXTERN_C_BEGIN

#define OSTREL_LOG_EMERG 0
#define OSTREL_LOG_ALERT 1
#define OSTREL_LOG_CRIT 2
#define OSTREL_LOG_ERR 3
#define OSTREL_LOG_WARNING 4
#define OSTREL_LOG_NOTICE 5
#define OSTREL_LOG_INFO 6
#define OSTREL_LOG_DEBUG 7
#define OSTREL_LOG_LEVELMASK 7
/* Do not append the text of errno to the entry. */
#define OSTREL_LOG_NOERRNO (OSTREL_LOG_LEVELMASK + 1)

#define OSTREL_LOG_MARK __FILE__, __LINE__

/* "[date] [level] message" in the server's log (standard error for NULL). */
OSTREL_API void ostrel_log_error(const char *file, int line, int level, const server_rec *s,
                                 const char *fmt, ...) OSTREL_PRINTF(5, 6);
/* "[date] [level] [client ADDR] message" in the request's server's log. */
OSTREL_API void ostrel_log_rerror(const char *file, int line, int level, const request_rec *r,
                                  const char *fmt, ...) OSTREL_PRINTF(5, 6);
OSTREL_API void ostrel_log_reason(const char *reason, const char *file, request_rec *r);
/* Level name ("error") to number, -1 when unknown; number to name. */
OSTREL_API int ostrel_log_level_from_name(const char *name);
OSTREL_API const char *ostrel_log_level_name(int level);

/* Opens every server's ErrorLog; returns NULL or an error text. */
OSTREL_API const char *ostrel_open_logs(server_rec *main_server, pool *p);
/* Points descriptor 2 at the main server's error log. */
OSTREL_API void ostrel_error_log2stderr(server_rec *s);

OSTREL_EXTERN_C_END

#endif
