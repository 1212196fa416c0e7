/*
 * Shared helpers of request processing (src/core/request/). The phase
 * runner, the walks, the sub-request builder and the small accessors every
 * file of this folder uses. Nothing here is seen outside this folder.
 */
#ifndef OSTREL_REQUEST_PRIVATE_H
#define OSTREL_REQUEST_PRIVATE_H

#include <string.h>
#include <sys/types.h>

#include "internal.h"

/* The stream's file sender (http/stream.cpp): sendfile from the page cache
 * for large pieces, framed as a chunk when the response is chunked. */
long ostrel_stream_send_file(BUFF *b, int fd, off_t offset, long len);

namespace ostrel_request {

/* The merged core per-directory record of r (never NULL for a request
 * that went through the walks, but callers tolerate NULL). */
inline core_dir_config *dir_conf(const request_rec *r) {
    return r->per_dir_config ? ostrel_core_dir_conf(r->per_dir_config) : nullptr;
}

inline core_server_config *srv_conf(const server_rec *s) {
    return s ? ostrel_core_srv_conf(s) : nullptr;
}

/* A set of flags that was never given (unset marks it) means all. */
inline int flags_in_effect(int value, int unset, int all) {
    return value == unset ? all : value & ~unset;
}

/* Options in effect: a record that never had Options set means all. */
inline int effective_opts(const core_dir_config *d) {
    return d ? flags_in_effect(d->opts, OPT_UNSET, OPT_ALL) : OPT_ALL;
}

/* AllowOverride in effect: never set means all. */
inline int effective_override(const core_dir_config *d) {
    return d ? flags_in_effect(d->override, OR_UNSET, OR_ALL) : OR_ALL;
}

/* The core's per-request record, in its request_config slot: what a
 * module changed for this request alone, kept out of the per-directory
 * records that later requests share. */
struct core_request_config {
    /* The directory a translated file name must stay below (the document
     * root or the alias target); NULL when a module translated the URI. */
    const char *file_root;
    /* Options let the directory walk follow symbolic links on the way to
     * the file (it judged each one): the file is opened following them
     * wherever they lead, not confined below file_root. */
    int follow_links;
    /* Custom responses set for this request: a slot counts when its mark
     * is set (a NULL text then means "none", hiding ErrorDocument). */
    const char *responses[RESPONSE_CODES];
    unsigned char response_set[RESPONSE_CODES];
    /* AuthType and AuthName set for this request, when marked. */
    const char *auth_type;
    const char *auth_name;
    int auth_type_set;
    int auth_name_set;
};

/* r's record, made on first use when create is true (else NULL then). */
inline core_request_config *request_conf(const request_rec *r, bool create) {
    if (!r->request_config)
        return nullptr;
    auto *c = static_cast<core_request_config *>(
        ostrel_get_module_config(r->request_config, &core_module));
    if (!c && create) {
        c = static_cast<core_request_config *>(ostrel_pcalloc(r->pool, sizeof *c));
        ostrel_set_module_config(r->request_config, &core_module, c);
    }
    return c;
}

inline void set_file_root(request_rec *r, const char *root) {
    if (core_request_config *c = request_conf(r, true))
        c->file_root = root;
}
inline const char *file_root(const request_rec *r) {
    const core_request_config *c = request_conf(r, false);
    return c ? c->file_root : nullptr;
}
inline bool follows_links(const request_rec *r) {
    const core_request_config *c = request_conf(r, false);
    return c && c->follow_links;
}

/* The request whose per-request settings r inherits next: the one that
 * redirected to it, else the main request of a sub-request. */
inline const request_rec *override_parent(const request_rec *r) {
    return r->prev ? r->prev : r->main;
}
/* Opens r->filename with flags, refusing (errno EXDEV) a file whose path
 * resolves outside its root through a symbolic link where the walk allowed
 * none (follows_links), or leaves it through ".." (handlers.cpp). */
int open_below_root(request_rec *r, int flags);

/* The walks (walks.cpp). Each returns OK or an HTTP status. */
int directory_walk(request_rec *r);
int file_walk(request_rec *r);
int location_walk(request_rec *r);

/* URI checks before translation: OK or an HTTP status (400, 404). */
int check_uri(request_rec *r);

/* The phases (process.cpp). Each returns OK, DECLINED or an HTTP status. */
int run_post_read(request_rec *r);
int run_header_parser(request_rec *r);
int run_access_control(request_rec *r); /* access, authentication, authorization */
int run_type_checker(request_rec *r);
int run_fixups(request_rec *r);
void run_loggers(request_rec *r);
/* Content handler dispatch (handlers.cpp). */
int invoke_handler(request_rec *r);

/* A request sharing r's connection, headers and server, in a sub-pool of
 * r's pool (subrequest.cpp). */
request_rec *new_child_request(const request_rec *r);
/* An internal redirect of r to uri with the new request's status set to
 * status (HTTP_OK, or the error an ErrorDocument is answering); NULL when
 * the redirect limit was reached (the error was sent). */
request_rec *redirect_request(const char *uri, request_rec *r, int status);

/* The access rule test for one entry list (access.cpp); also used by the
 * unit tests through the address helpers. */
bool address_matches(const unsigned char addr[16], const unsigned char want[16],
                     const unsigned char mask[16], int len);

/* The MIME type of an extension (no dot), or NULL (mime.cpp). */
const char *lookup_mime_type(const core_server_config *sconf, const char *ext);
/* Loads a types file into t (extension -> type); returns the count, or -1
 * when the file cannot be opened. */
int load_types_file(pool *p, table *t, const char *fname);

/* Access-log line for r in format fmt (access_log.cpp), in r's pool. */
char *format_log_line(request_rec *r, const char *fmt, size_t *len, bool marks = false);

} // namespace ostrel_request

#endif
