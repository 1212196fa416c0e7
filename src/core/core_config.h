/*
 * The core module's configuration records. The directive functions fill
 * them (config/core_directives*.cpp); request processing reads them. Every
 * directive of the server proper lives here, so one merge function pair
 * governs them all.
 */
#ifndef OSTREL_CORE_CONFIG_H
#define OSTREL_CORE_CONFIG_H

#include <regex.h>
#include "ostrel/ostrel.h"

OSTREL_EXTERN_C_BEGIN

/* Order values. */
#define ORDER_UNSET 0
#define ORDER_DENY_ALLOW 1
#define ORDER_ALLOW_DENY 2
#define ORDER_MUTUAL_FAILURE 3

/* One Allow from / Deny from entry. */
typedef enum { ACCESS_ALL, ACCESS_ENV, ACCESS_IP4, ACCESS_IP6, ACCESS_HOST } access_kind;
typedef struct access_entry {
    int limited;         /* method mask from an enclosing <Limit> */
    access_kind kind;
    char *from;          /* host name suffix or env variable name */
    unsigned char addr[16];
    unsigned char mask[16];
} access_entry;

typedef struct alias_entry {
    char *real;   /* target path */
    char *fake;   /* URI prefix */
} alias_entry;

typedef struct error_doc {
    int status;
    char *text;
} error_doc;

/* Per-directory record: one per server default, per section, per
 * per-directory file, and one per merge. Unset fields are NULL, -1 or the
 * _UNSET value so the merge knows what a section did not say. */
typedef struct core_dir_config {
    char *d;          /* the section's argument (directory, location or file pattern) */
    unsigned d_components;
    int d_is_fnmatch; /* the argument has wildcards */
    regex_t *r;       /* for the Match forms and "~" */

    int opts;         /* Options */
    int opts_add;
    int opts_remove;
    int override;     /* AllowOverride bits, OR_UNSET when not given */

    char *ap_default_type;        /* DefaultType */
    char **response_code_strings; /* ErrorDocument, RESPONSE_CODES slots, or NULL */

    int hostname_lookups; /* HOSTNAME_LOOKUP_* */
    int use_canonical_name; /* 1 on, 0 off, -1 unset */

    char *ap_auth_type;
    char *ap_auth_name;
    array_header *ap_requires; /* require_line */
    int satisfy;               /* SATISFY_* */

    unsigned long limit_req_body; /* LimitRequestBody, 0 unlimited */
    int limit_req_body_set;

    array_header *sec;  /* <Files> sections inside this one (core_dir_config vectors) */

    char *handler;              /* SetHandler ("none" clears), NULL unset */
    table *add_types;           /* AddType: ".ext" -> type */
    table *add_handlers;        /* AddHandler: ".ext" -> handler */
    array_header *index_names;  /* DirectoryIndex (char *), NULL unset */

    int order[METHODS];         /* Order per method, ORDER_UNSET when not given */
    array_header *allows;       /* access_entry */
    array_header *denys;        /* access_entry */
} core_dir_config;

typedef struct log_format_entry {
    char *name;
    char *format;
} log_format_entry;

/* One CustomLog or TransferLog. */
typedef struct custom_log {
    char *fname;
    char *format; /* a format text, resolved from nicknames when read */
    int fd;       /* opened by the server, -1 until then */
} custom_log;

/* Per-server record: one for the main server and one per virtual host. */
typedef struct core_server_config {
    char *ap_document_root;
    char *access_name;       /* AccessFileName */
    array_header *sec;       /* <Directory> sections (per-directory vectors) */
    array_header *sec_url;   /* <Location> sections */
    array_header *aliases;   /* alias_entry */
    array_header *custom_logs; /* custom_log */
    array_header *log_formats; /* log_format_entry; LogFormat with a name */
    char *default_log_format;  /* LogFormat without a name */
    char *types_config;        /* TypesConfig file */
    table *mime_types;         /* extension (no dot) -> type, from TypesConfig */
    struct ostrel_tls_conf *tls; /* TLS* directives (tls/tls.h), NULL when none */
    int port_given;              /* ServerName gave the port */
} core_server_config;

/* One Listen directive. */
typedef struct listen_rec {
    struct listen_rec *next;
    char *addr_text; /* as written */
    struct sockaddr_storage addr;
    socklen_t addr_len;
    int fd;          /* -1 until opened */
    int tls;         /* "Listen ... tls": connections speak TLS */
    void *tls_ctx;   /* their default context (SSL_CTX), set after the read */
    unsigned line;   /* where the directive is, for errors */
    const char *conf_file;
} listen_rec;

/* Process-wide settings (global context only). */
typedef struct ostrel_process_config {
    listen_rec *listeners;
    char *pid_fname;
    char *user_name;
    char *group_name;
    uid_t user_id;
    gid_t group_id;
    int threads_per_child; /* default 16 */
    int server_processes;  /* default 1 */
    array_header *name_virtual_hosts; /* char * address texts */
    /* the event loop's buffers and bounds (0: the default) */
    long response_memory_limit; /* ResponseMemoryLimit, bytes per connection */
    long body_memory_limit;     /* RequestBodyMemoryLimit, bytes per connection */
    char *temp_dir;             /* TempDirectory */
    long body_min_rate;         /* RequestBodyMinRate, bytes/s; -1 for none */
    int graceful_timeout;       /* GracefulShutdownTimeout, seconds */
    /* TLS sessions: tickets (0 default on, 1 on, -1 off), the lifetime
     * of a ticket key in seconds, and the per-process session ID cache
     * (entries, 0: none) */
    int tls_tickets;
    long tls_ticket_lifetime;
    long tls_session_cache;
} ostrel_process_config;

OSTREL_API extern ostrel_process_config ostrel_process_conf;

#define ostrel_core_dir_conf(cv) ((core_dir_config *)ostrel_get_module_config((cv), &core_module))
#define ostrel_core_srv_conf(s) \
    ((core_server_config *)ostrel_get_module_config((s)->module_config, &core_module))

OSTREL_EXTERN_C_END

#endif
