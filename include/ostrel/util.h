/*
 * Utilities: URIs, escaping, HTTP dates, passwords, the version string.
 */
#ifndef OSTREL_UTIL_H
#define OSTREL_UTIL_H

#include "records.h"

OSTREL_EXTERN_C_BEGIN

/* URI parsing: HTTP_OK on success, HTTP_BAD_REQUEST when the text is not a URI. */
OSTREL_API int ostrel_parse_uri_components(pool *p, const char *uri, uri_components *uptr);
OSTREL_API int ostrel_parse_hostinfo_components(pool *p, const char *hostinfo,
                                                uri_components *uptr);
/* Unparse flags. */
#define UNP_OMITSITEPART (1U << 0)
#define UNP_OMITUSER (1U << 1)
#define UNP_OMITPASSWORD (1U << 2)
#define UNP_OMITUSERINFO (UNP_OMITUSER | UNP_OMITPASSWORD)
#define UNP_REVEALPASSWORD (1U << 3)
#define UNP_OMITPATHINFO (1U << 4)
#define UNP_OMITQUERY (1U << 5)
OSTREL_API char *ostrel_unparse_uri_components(pool *p, const uri_components *uptr,
                                               unsigned flags);
OSTREL_API unsigned short ostrel_default_port_for_scheme(const char *scheme);

/* Escaping. */
OSTREL_API char *ostrel_escape_path_segment(pool *p, const char *s);
/* Escapes a path: partial != 0 keeps "/" as is. */
OSTREL_API char *ostrel_os_escape_path(pool *p, const char *path, int partial);
OSTREL_API char *ostrel_escape_uri(pool *p, const char *path);
/* Escapes <, >, & and " for HTML text and double-quoted attribute values. */
OSTREL_API char *ostrel_escape_html(pool *p, const char *s);
/* The same with flags: OSTREL_HTML_QUOTES escapes the single quote too
 * (&#39;, for values quoted with it), OSTREL_HTML_CONTROLS replaces
 * control bytes but the tab with "?". */
#define OSTREL_HTML_QUOTES 1
#define OSTREL_HTML_CONTROLS 2
OSTREL_API char *ostrel_escape_html_flags(pool *p, const char *s, int flags);
/* Unescapes %XX in place. Returns OK, HTTP_BAD_REQUEST for a bad escape,
 * HTTP_NOT_FOUND when the result holds "/" or NUL. */
OSTREL_API int ostrel_unescape_url(char *url);
/* As above but "+" becomes a space, for form data; returns OK or HTTP_BAD_REQUEST. */
OSTREL_API int ostrel_unescape_url_info(char *url);
/* Decodes the %XX escapes of s[0..n) into out, which has room for n bytes
 * and may be s itself (out is not NUL-terminated). A "%" not followed by
 * two hex digits stays as it is; plus_space != 0 turns "+" into a space.
 * Returns the decoded length; found, when not null, gets the OSTREL_PCT_
 * bits of what the escapes held. */
#define OSTREL_PCT_BAD_ESCAPE 1 /* a "%" not followed by two hex digits */
#define OSTREL_PCT_NUL 2        /* an escaped NUL */
#define OSTREL_PCT_SLASH 4      /* an escaped "/" */
OSTREL_API size_t ostrel_percent_decode(const char *s, size_t n, char *out, int plus_space,
                                        int *found);
/* Removes "." and ".." segments and duplicate slashes in place. */
OSTREL_API void ostrel_getparents(char *name);
OSTREL_API void ostrel_no2slash(char *name);
OSTREL_API int ostrel_is_url(const char *u);
OSTREL_API char *ostrel_make_dirstr_parent(pool *p, const char *s);
OSTREL_API char *ostrel_make_full_path(pool *p, const char *dir, const char *f);
OSTREL_API int ostrel_count_dirs(const char *path);

/* Time. fmt is strftime's; gmt != 0 formats in UTC. */
OSTREL_API char *ostrel_ht_time(pool *p, time_t t, const char *fmt, int gmt);
/* "Sun, 06 Nov 1994 08:49:37 GMT" */
OSTREL_API char *ostrel_gm_timestr_822(pool *p, time_t t);
/* Parses the RFC 1123, RFC 850 and asctime forms; BAD_DATE when none fits. */
#define BAD_DATE ((time_t)0)
OSTREL_API time_t ostrel_parseHTTPdate(const char *date);
OSTREL_API const char *ostrel_get_time(void); /* ctime-style now, in a static buffer per thread */

/* Passwords: NULL when passwd matches the crypt(3) hash, else the reason. */
OSTREL_API const char *ostrel_validate_password(const char *passwd, const char *hash);
/* Base64 for Basic credentials. */
OSTREL_API char *ostrel_pbase64decode(pool *p, const char *bufcoded);
OSTREL_API char *ostrel_pbase64encode(pool *p, const char *s);

/* The version string: "ostrel/VERSION" followed by added components. */
#define OSTREL_VERSION "0.1.0"
OSTREL_API const char *ostrel_get_server_version(void);
OSTREL_API void ostrel_add_version_component(const char *component);
OSTREL_API const char *ostrel_get_server_built(void);

/* String helpers. */
OSTREL_API int ostrel_strcasecmp_match(const char *str, const char *exp); /* 0 on wildcard match */
OSTREL_API int ostrel_is_matchexp(const char *str);
OSTREL_API void ostrel_str_tolower(char *s);
OSTREL_API int ostrel_ind(const char *s, char c);
OSTREL_API int ostrel_find_token(pool *p, const char *line, const char *tok);
OSTREL_API int ostrel_find_last_token(pool *p, const char *line, const char *tok);

OSTREL_EXTERN_C_END

#endif
