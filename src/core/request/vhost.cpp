/*
 * Virtual host selection. A connection gets the virtual hosts whose
 * addresses match the address and port it arrived on (an exact address
 * before a wildcard one, the main server when none does); a request then
 * chooses among the hosts bound to that address by its Host name against
 * each host's ServerName, ServerAlias names and wildcard aliases, the
 * first defined being the default.
 */
#include <arpa/inet.h>
#include <string.h>
#include <strings.h>

#include "request_private.h"

namespace {

/* The address of ss as 16 bytes (IPv4 mapped) and its port. */
void normalize(const struct sockaddr_storage *ss, unsigned char out[16], unsigned *port) {
    memset(out, 0, 16);
    *port = 0;
    if (ss->ss_family == AF_INET6) {
        const struct sockaddr_in6 *s6 = reinterpret_cast<const struct sockaddr_in6 *>(ss);
        memcpy(out, s6->sin6_addr.s6_addr, 16);
        *port = ntohs(s6->sin6_port);
    } else if (ss->ss_family == AF_INET) {
        const struct sockaddr_in *s4 = reinterpret_cast<const struct sockaddr_in *>(ss);
        out[10] = out[11] = 0xff;
        memcpy(out + 12, &s4->sin_addr, 4);
        *port = ntohs(s4->sin_port);
    }
}

/* 2 for an exact address match, 1 for a wildcard one, 0 for none. */
int addr_match(const server_addr_rec *a, const unsigned char local[16], unsigned port) {
    if (a->host_port != 0 && a->host_port != port)
        return 0;
    if (a->host_any)
        return 1;
    unsigned char want[16];
    unsigned ignored;
    normalize(&a->host_addr, want, &ignored);
    static const unsigned char zero[16] = {0};
    static const unsigned char v4any[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    if (memcmp(want, zero, 16) == 0 || memcmp(want, v4any, 16) == 0)
        return 1;
    return memcmp(want, local, 16) == 0 ? 2 : 0;
}

/* The best match of server s for the address: 0, 1 or 2. */
int server_match(const server_rec *s, const unsigned char local[16], unsigned port) {
    int best = 0;
    for (const server_addr_rec *a = s->addrs; a; a = a->next) {
        int m = addr_match(a, local, port);
        if (m > best)
            best = m;
    }
    return best;
}

/* The Host name without a port and a final dot. */
size_t host_len(const char *host) {
    size_t n;
    if (host[0] == '[') {
        const char *e = strchr(host, ']');
        n = e ? static_cast<size_t>(e - host) + 1 : strlen(host);
    } else {
        const char *colon = strchr(host, ':');
        n = colon ? static_cast<size_t>(colon - host) : strlen(host);
    }
    while (n > 0 && host[n - 1] == '.')
        --n;
    return n;
}

bool name_is(const char *name, const char *host, size_t hl) {
    if (!name)
        return false;
    size_t nl = host_len(name);
    return nl == hl && strncasecmp(name, host, hl) == 0;
}

bool server_has_name(const server_rec *s, const char *host, size_t hl) {
    if (name_is(s->server_hostname, host, hl))
        return true;
    if (s->names) {
        char **names = reinterpret_cast<char **>(s->names->elts);
        for (int i = 0; i < s->names->nelts; ++i)
            if (name_is(names[i], host, hl))
                return true;
    }
    if (s->wild_names) {
        char **names = reinterpret_cast<char **>(s->wild_names->elts);
        char buf[256];
        if (hl < sizeof buf) {
            memcpy(buf, host, hl);
            buf[hl] = '\0';
            for (int i = 0; i < s->wild_names->nelts; ++i)
                if (names[i] && ostrel_strcasecmp_match(buf, names[i]) == 0)
                    return true;
        }
    }
    return false;
}

} // namespace

extern "C" {

void ostrel_update_vhost_given_ip(conn_rec *c) {
    server_rec *main_s = ostrel_main_server ? ostrel_main_server : c->server;
    if (!main_s)
        return;
    unsigned char local[16];
    unsigned port;
    normalize(&c->local_addr_full, local, &port);
    server_rec *exact = nullptr, *wild = nullptr;
    for (server_rec *s = main_s->next; s; s = s->next) {
        if (!s->is_virtual)
            continue;
        int m = server_match(s, local, port);
        if (m == 2 && !exact)
            exact = s;
        else if (m == 1 && !wild)
            wild = s;
    }
    server_rec *chosen = exact ? exact : wild ? wild : main_s;
    c->server = chosen;
    c->base_server = chosen;
}

server_rec *ostrel_vhost_by_name(conn_rec *c, const char *host) {
    server_rec *main_s = ostrel_main_server ? ostrel_main_server : c->server;
    if (!main_s || !main_s->next)
        return main_s;
    unsigned char local[16];
    unsigned port;
    normalize(&c->local_addr_full, local, &port);
    size_t hl = host ? host_len(host) : 0;

    /* The hosts on the connection's address: exact ones first, then
     * wildcard ones; the first in definition order is the default. */
    server_rec *first_exact = nullptr, *first_wild = nullptr;
    server_rec *named_exact = nullptr, *named_wild = nullptr;
    for (server_rec *s = main_s->next; s; s = s->next) {
        if (!s->is_virtual)
            continue;
        int m = server_match(s, local, port);
        if (m == 0)
            continue;
        bool named = hl > 0 && server_has_name(s, host, hl);
        if (m == 2) {
            if (!first_exact)
                first_exact = s;
            if (named && !named_exact)
                named_exact = s;
        } else {
            if (!first_wild)
                first_wild = s;
            if (named && !named_wild)
                named_wild = s;
        }
    }
    if (first_exact)
        return named_exact ? named_exact : named_wild ? named_wild : first_exact;
    if (first_wild)
        return named_wild ? named_wild : first_wild;
    return main_s;
}

void ostrel_update_vhost_from_headers(request_rec *r) {
    server_rec *main_s = ostrel_main_server ? ostrel_main_server : r->server;
    if (!main_s || !main_s->next)
        return;
    server_rec *chosen = ostrel_vhost_by_name(r->connection, r->hostname);
    if (r->server != chosen) {
        bool defaults = r->per_dir_config == r->server->lookup_defaults || !r->per_dir_config;
        r->server = chosen;
        if (defaults)
            r->per_dir_config = chosen->lookup_defaults;
    }
}

int ostrel_matches_request_vhost(request_rec *r, const char *host, unsigned port) {
    if (!host || !r->server)
        return 0;
    size_t hl = host_len(host);
    /* The address the client reached us on names us as well as a name does. */
    const char *local = r->connection ? r->connection->local_ip : nullptr;
    bool our_address = local && strlen(local) == hl && strncasecmp(host, local, hl) == 0;
    if (!our_address && !server_has_name(r->server, host, hl))
        return 0;
    if (port == 0)
        return 1;
    unsigned sport = r->server->port;
    if (sport && sport == port)
        return 1;
    for (const server_addr_rec *a = r->server->addrs; a; a = a->next)
        if (a->host_port == 0 || a->host_port == port)
            return 1;
    if (!r->server->addrs) {
        /* The main server: any port it listens on. */
        for (const listen_rec *l = ostrel_process_conf.listeners; l; l = l->next) {
            unsigned char a[16];
            unsigned lport;
            normalize(&l->addr, a, &lport);
            if (lport == port)
                return 1;
        }
        unsigned char a[16];
        unsigned lport;
        normalize(&r->connection->local_addr_full, a, &lport);
        return lport == port;
    }
    return 0;
}

} // extern "C"
