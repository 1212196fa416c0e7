/*
 * Server and client facts for a request: the server name and port (with
 * UseCanonicalName), the client's host name by the four lookup kinds and
 * HostnameLookups, the login name, a request's full URL, the document
 * root, the options and overrides in effect, and changing to a file's
 * directory.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "request_private.h"

using namespace ostrel_request;

namespace {

bool canonical(const request_rec *r) {
    const core_dir_config *d = dir_conf(r);
    return !d || d->use_canonical_name != 0;
}

unsigned local_port(const conn_rec *c) {
    const struct sockaddr_storage *ss = &c->local_addr_full;
    if (ss->ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(ss)->sin6_port);
    if (ss->ss_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in *>(ss)->sin_port);
    return ntohs(c->local_addr.sin_port);
}

/* The port of the Host header, or 0. */
unsigned host_header_port(const request_rec *r) {
    if (r->parsed_uri.port)
        return r->parsed_uri.port;
    const char *h = r->headers_in ? ostrel_table_get(r->headers_in, "Host") : nullptr;
    if (!h)
        return 0;
    const char *colon = h[0] == '[' ? strstr(h, "]:") : strrchr(h, ':');
    if (!colon)
        return 0;
    colon += (h[0] == '[') ? 2 : 1;
    long p = strtol(colon, nullptr, 10);
    return p > 0 && p < 65536 ? static_cast<unsigned>(p) : 0;
}

/* The peer's name by reverse lookup, "" when it has none. */
char *reverse_lookup(pool *p, const conn_rec *c) {
    char host[NI_MAXHOST];
    socklen_t len = c->remote_addr_full.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                              : sizeof(struct sockaddr_in);
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&c->remote_addr_full);
    if (c->remote_addr_full.ss_family != AF_INET && c->remote_addr_full.ss_family != AF_INET6) {
        sa = reinterpret_cast<const struct sockaddr *>(&c->remote_addr);
        len = sizeof(struct sockaddr_in);
    }
    if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return ostrel_pstrdup(p, "");
    ostrel_str_tolower(host);
    return ostrel_pstrdup(p, host);
}

/* 1 when the name resolves back to the peer's address, else -1. */
int double_reverse(const conn_rec *c) {
    if (!c->remote_host || !*c->remote_host)
        return -1;
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(c->remote_host, nullptr, &hints, &res) != 0)
        return -1;
    int ok = -1;
    for (struct addrinfo *ai = res; ai && ok < 0; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN];
        if (ai->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_addr, text,
                      sizeof text);
        else if (ai->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6 *>(ai->ai_addr)->sin6_addr,
                      text, sizeof text);
        else
            continue;
        if (c->remote_ip && strcasecmp(text, c->remote_ip) == 0)
            ok = 1;
    }
    freeaddrinfo(res);
    return ok;
}

} // namespace

extern "C" {

const char *ostrel_get_server_name(request_rec *r) {
    if (!canonical(r) && r->hostname && *r->hostname)
        return r->hostname;
    if (r->server && r->server->server_hostname)
        return r->server->server_hostname;
    if (r->hostname)
        return r->hostname;
    return r->connection && r->connection->local_ip ? r->connection->local_ip : "localhost";
}

unsigned ostrel_get_server_port(const request_rec *r) {
    if (!canonical(r)) {
        unsigned p = host_header_port(r);
        if (p)
            return p;
        return r->connection ? local_port(r->connection) : DEFAULT_HTTP_PORT;
    }
    if (r->server && r->server->port) {
        /* A port no ServerName gave (the first Listen's, say) names the
         * other kind of listener when the connection is TLS and the port
         * is not, or the other way round: the connection's own port is
         * the one a client comes back to. */
        const core_server_config *sc = srv_conf(r->server);
        bool given = (sc && sc->port_given) ||
                     (r->server->is_virtual && r->server->addrs && r->server->addrs->host_port);
        if (!given && r->connection &&
            (ostrel_conn_is_secure(r->connection) != 0) !=
                (ostrel_tls_port_is_tls(r->server->port) != 0)) {
            unsigned p = local_port(r->connection);
            if (p)
                return p;
        }
        return r->server->port;
    }
    if (r->connection) {
        unsigned p = local_port(r->connection);
        if (p)
            return p;
    }
    return DEFAULT_HTTP_PORT;
}

const char *ostrel_get_remote_host(conn_rec *conn, void *dir_config, int type) {
    if (!conn)
        return nullptr;
    int lookups = HOSTNAME_LOOKUP_OFF;
    if (dir_config) {
        const core_dir_config *d =
            ostrel_core_dir_conf(static_cast<ostrel_conf_vector *>(dir_config));
        if (d && d->hostname_lookups != HOSTNAME_LOOKUP_UNSET)
            lookups = d->hostname_lookups;
    }
    if (type != REMOTE_NOLOOKUP && !conn->remote_host &&
        (type == REMOTE_DOUBLE_REV || lookups != HOSTNAME_LOOKUP_OFF)) {
        conn->remote_host = reverse_lookup(conn->pool, conn);
    }
    if (conn->remote_host && *conn->remote_host &&
        (type == REMOTE_DOUBLE_REV || lookups == HOSTNAME_LOOKUP_DOUBLE)) {
        if (conn->double_reverse == 0)
            conn->double_reverse = double_reverse(conn);
        if (conn->double_reverse == -1 && lookups == HOSTNAME_LOOKUP_DOUBLE &&
            type != REMOTE_DOUBLE_REV)
            conn->remote_host = ostrel_pstrdup(conn->pool, "");
    }
    if (type == REMOTE_DOUBLE_REV && conn->double_reverse == -1)
        return nullptr;
    if (conn->remote_host && *conn->remote_host)
        return conn->remote_host;
    if (type == REMOTE_HOST || type == REMOTE_DOUBLE_REV)
        return nullptr;
    return conn->remote_ip;
}

const char *ostrel_get_remote_logname(request_rec *r) {
    /* No identity lookups: only what a module recorded. */
    return r->connection ? r->connection->remote_logname : nullptr;
}

char *ostrel_construct_url(pool *p, const char *uri, request_rec *r) {
    const char *host = ostrel_get_server_name(r);
    unsigned port = ostrel_get_server_port(r);
    bool v6 = strchr(host, ':') != nullptr && host[0] != '[';
    const char *u = uri ? uri : "";
    bool secure = r->connection && ostrel_conn_is_secure(r->connection);
    const char *scheme = secure ? "https://" : "http://";
    if (port == (secure ? 443u : (unsigned)DEFAULT_HTTP_PORT))
        return ostrel_pstrcat(p, scheme, v6 ? "[" : "", host, v6 ? "]" : "", u, NULL);
    return ostrel_psprintf(p, "%s%s%s%s:%u%s", scheme, v6 ? "[" : "", host, v6 ? "]" : "", port, u);
}

void ostrel_chdir_file(const char *file) {
    if (!file)
        return;
    const char *slash = strrchr(file, '/');
    if (!slash)
        return;
    std::string dir(file, static_cast<size_t>(slash - file));
    if (dir.empty())
        dir = "/";
    if (chdir(dir.c_str()) != 0) {
        /* The caller goes on in the current directory. */
    }
}

int ostrel_allow_options(request_rec *r) {
    return effective_opts(dir_conf(r));
}

int ostrel_allow_overrides(request_rec *r) {
    return effective_override(dir_conf(r));
}

const char *ostrel_document_root(request_rec *r) {
    core_server_config *s = srv_conf(r->server);
    const char *root = s ? __atomic_load_n(&s->ap_document_root, __ATOMIC_ACQUIRE) : nullptr;
    if (root)
        return root;
    if (ostrel_main_server) {
        core_server_config *m = srv_conf(ostrel_main_server);
        root = m ? __atomic_load_n(&m->ap_document_root, __ATOMIC_ACQUIRE) : nullptr;
        if (root)
            return root;
    }
    return "/nonexistent";
}

/* Changes a server's document root while other threads serve requests
 * from it: the new text is published whole with one atomic store, and
 * every text it replaces stays allocated for the life of the process,
 * since a thread may still be reading it. Setting the root it already has
 * allocates nothing, so a handler that sets it on every request does not
 * grow the process. Each worker process has its own copy. */
const char *ostrel_set_document_root(server_rec *srv, const char *root) {
    core_server_config *s = srv_conf(srv);
    if (!s || !root)
        return nullptr;
    static std::mutex set_lock;
    std::lock_guard<std::mutex> g(set_lock);
    char *old = __atomic_load_n(&s->ap_document_root, __ATOMIC_ACQUIRE);
    if (old && strcmp(old, root) == 0)
        return old;
    static std::vector<char *> texts; /* every text ever set, never freed */
    for (char *t : texts) {
        if (strcmp(t, root) == 0) {
            __atomic_store_n(&s->ap_document_root, t, __ATOMIC_RELEASE);
            return old;
        }
    }
    char *copy = strdup(root);
    if (!copy)
        return old;
    texts.push_back(copy);
    __atomic_store_n(&s->ap_document_root, copy, __ATOMIC_RELEASE);
    return old;
}

} // extern "C"
