/*
 * Connection records. The process model accepts a socket, wraps it in a
 * stream and calls ostrel_new_connection with the addresses accept() and
 * getsockname() gave; the record keeps both the full addresses and the IPv4
 * view modules read (an IPv4-mapped IPv6 address is shown as plain IPv4).
 */
#include <arpa/inet.h>
#include <string.h>

#include "http_private.h"

namespace {

/* Fills the IPv4 view and the numeric text of one address. */
char *describe_address(pool *p, const struct sockaddr *sa, socklen_t len,
                       struct sockaddr_storage *full, struct sockaddr_in *v4) {
    memset(full, 0, sizeof *full);
    memset(v4, 0, sizeof *v4);
    if (!sa || len == 0)
        return ostrel_pstrdup(p, "0.0.0.0");
    memcpy(full, sa, len < sizeof *full ? len : sizeof *full);
    char text[INET6_ADDRSTRLEN];
    if (sa->sa_family == AF_INET) {
        memcpy(v4, sa, sizeof *v4 < len ? sizeof *v4 : len);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return ostrel_pstrdup(p, text);
    }
    if (sa->sa_family == AF_INET6) {
        const struct sockaddr_in6 *s6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
            v4->sin_family = AF_INET;
            v4->sin_port = s6->sin6_port;
            memcpy(&v4->sin_addr, s6->sin6_addr.s6_addr + 12, 4);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            return ostrel_pstrdup(p, text);
        }
        v4->sin_family = AF_INET6;
        v4->sin_port = s6->sin6_port;
        inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
        return ostrel_pstrdup(p, text);
    }
    if (sa->sa_family == AF_UNIX)
        return ostrel_pstrdup(p, "127.0.0.1");
    return ostrel_pstrdup(p, "0.0.0.0");
}

} // namespace

conn_rec *ostrel_new_connection(pool *p, server_rec *s, BUFF *client, const struct sockaddr *remote,
                                socklen_t rlen, const struct sockaddr *local, socklen_t llen,
                                long id) {
    conn_rec *c = static_cast<conn_rec *>(ostrel_pcalloc(p, sizeof(conn_rec)));
    c->pool = p;
    c->server = s;
    c->base_server = s;
    c->client = client;
    c->remote_ip = describe_address(p, remote, rlen, &c->remote_addr_full, &c->remote_addr);
    c->local_ip = describe_address(p, local, llen, &c->local_addr_full, &c->local_addr);
    c->aborted = 0;
    c->keepalive = 0;
    c->double_reverse = 0;
    c->keepalives = 0;
    c->id = id;
    if (client) {
        client->conn = c;
        ostrel_stream_set_timeout(client, s && s->timeout > 0 ? s->timeout : 300);
    }
    return c;
}
