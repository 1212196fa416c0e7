/*
 * The records the server hands to modules: servers (the main server and its
 * virtual hosts), client connections and requests, and a parsed URI. Modules
 * read and write their fields directly, so the layout is part of the ABI.
 */
#ifndef OSTREL_RECORDS_H
#define OSTREL_RECORDS_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include "tables.h"

OSTREL_EXTERN_C_BEGIN

typedef struct module_struct module;
typedef struct server_rec server_rec;
typedef struct conn_rec conn_rec;
typedef struct request_rec request_rec;
/* The buffered client stream of a connection (opaque to modules). */
typedef struct ostrel_stream BUFF;

/* Per-module configuration records, one slot per module index. */
typedef void *ostrel_conf_vector;

typedef struct uri_components {
    char *scheme;
    char *hostinfo; /* user:password@host:port */
    char *user;
    char *password;
    char *hostname;
    char *port_str;
    char *path;
    char *query;
    char *fragment;
    struct hostent *hostent;
    unsigned short port; /* numeric port, 0 when none was given */
    unsigned is_initialized : 1;
    unsigned dns_looked_up : 1;
    unsigned dns_resolved : 1;
} uri_components;

/* One address a virtual host answers on. */
typedef struct server_addr_rec server_addr_rec;
struct server_addr_rec {
    server_addr_rec *next;
    struct sockaddr_storage host_addr; /* any-address when the host part was "*" */
    int host_any;                      /* 1 for "*" or "_default_" */
    unsigned short host_port;          /* 0 for any port */
    char *virthost;                    /* the text as written */
};

struct server_rec {
    server_rec *next;
    const char *defn_name; /* configuration file of the definition */
    unsigned defn_line_number;

    char *srm_confname;
    char *access_confname;

    char *server_admin;
    char *server_hostname;
    unsigned short port; /* for redirects; 0 means the listening port */

    char *error_fname;
    int error_log_fd; /* descriptor of the error log, -1 for standard error */
    int loglevel;

    int is_virtual;
    ostrel_conf_vector *module_config;  /* per-server records, by module index */
    ostrel_conf_vector *lookup_defaults; /* per-directory defaults */

    server_addr_rec *addrs;
    int timeout;
    int keep_alive_timeout;
    int keep_alive_max;
    int keep_alive;
    int send_buffer_size;

    char *path; /* pathname for ServerPath */
    int pathlen;

    array_header *names;      /* ServerAlias names (char *) */
    array_header *wild_names; /* ServerAlias names with wildcards */

    uid_t server_uid;
    gid_t server_gid;

    int limit_req_line;
    int limit_req_fieldsize;
    int limit_req_fields;
};

struct conn_rec {
    pool *pool;
    server_rec *server;
    server_rec *base_server;

    BUFF *client;

    /* IPv4 view of the addresses (the family is AF_INET6 in the full
     * addresses below when the client came over IPv6). */
    struct sockaddr_in local_addr;
    struct sockaddr_in remote_addr;
    struct sockaddr_storage local_addr_full;
    struct sockaddr_storage remote_addr_full;

    char *remote_ip;
    char *remote_host;
    char *remote_logname;
    char *user;
    char *ap_auth_type;

    unsigned aborted : 1;
    signed int keepalive : 2; /* 1 keep alive, 0 undecided, -1 close */
    signed int double_reverse : 2;
    int keepalives; /* requests served on this connection so far */
    char *local_ip;
    char *local_host;
    long id; /* connection number in this process */
};

struct request_rec {
    pool *pool;
    conn_rec *connection;
    server_rec *server;

    request_rec *next; /* the redirected request, if this one was redirected */
    request_rec *prev; /* the request that redirected to this one */
    request_rec *main; /* the main request, if this is a sub-request */

    char *the_request; /* first line of the request */
    int assbackwards;  /* HTTP/0.9 style: no headers sent */
    int proxyreq;
    int header_only; /* HEAD */
    char *protocol;  /* "HTTP/1.1" */
    int proto_num;   /* major * 1000 + minor */
    const char *hostname;

    time_t request_time;

    const char *status_line;
    int status;

    const char *method;
    int method_number;
    int allowed; /* bit mask of 1 << M_xxx */

    int sent_bodyct;
    long bytes_sent;
    time_t mtime;

    int chunked; /* sending a chunked response */
    int byterange;
    char *boundary;
    const char *range;
    long clength;

    long remaining; /* body bytes still to read */
    long read_length; /* body bytes read so far */
    int read_body;    /* body policy */
    int read_chunked;
    unsigned expecting_100;

    table *headers_in;
    table *headers_out;
    table *err_headers_out;
    table *subprocess_env;
    table *notes;

    const char *content_type;
    const char *handler;
    const char *content_encoding;
    const char *content_language;
    array_header *content_languages;

    char *vlist_validator;

    int no_cache;
    int no_local_copy;

    char *unparsed_uri;
    char *uri;
    char *filename;
    char *path_info;
    char *args;
    struct stat finfo; /* st_mode 0 when no file */
    uri_components parsed_uri;

    ostrel_conf_vector *per_dir_config;
    ostrel_conf_vector *request_config;

    const struct htaccess_result *htaccess;

    char *case_preserved_filename;
};

OSTREL_EXTERN_C_END

#endif
