/*
 * Ostrel::Connection: the client connection of a request. Addresses are
 * the platform's socket address bytes: a struct sockaddr_in of 16 bytes
 * for an IPv4 client (Socket::unpack_sockaddr_in reads it), a struct
 * sockaddr_in6 of 28 bytes for an IPv6 one (Socket::unpack_sockaddr_in6).
 * An IPv4 client reaching an IPv6 socket counts as IPv4, as the server's
 * own remote IP text does.
 *
 * A connection object is valid while the request it was taken from runs;
 * the connection record may live longer (keep-alive), but what Perl code
 * set in it belongs to the requests that follow only through the server.
 * Its TLS facts (secure) are the server's, computed once per connection.
 */
#include <arpa/inet.h>

#include "classes/perl_classes.h"

namespace {

int is_current_connection(void *addr) {
    request_rec *r = perl_request_rec(nullptr);
    return r && r->connection == addr;
}

bool is_ipv6(const struct sockaddr_storage *full) {
    if (full->ss_family != AF_INET6)
        return false;
    const struct sockaddr_in6 *s6 = reinterpret_cast<const struct sockaddr_in6 *>(full);
    return !IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr);
}

SV *address_bytes(pTHX_ const struct sockaddr_storage *full, const struct sockaddr_in *v4) {
    if (is_ipv6(full))
        return newSVpvn(reinterpret_cast<const char *>(full), sizeof(struct sockaddr_in6));
    return newSVpvn(reinterpret_cast<const char *>(v4), sizeof(struct sockaddr_in));
}

/* The port of the remote address, in network order. */
in_port_t remote_port(const conn_rec *c) {
    if (is_ipv6(&c->remote_addr_full))
        return reinterpret_cast<const struct sockaddr_in6 *>(&c->remote_addr_full)->sin6_port;
    return c->remote_addr.sin_port;
}

/* The IPv4 address a and port in both views of the remote address. */
void set_remote_v4(conn_rec *c, struct in_addr a, in_port_t port) {
    std::memset(&c->remote_addr, 0, sizeof c->remote_addr);
    c->remote_addr.sin_family = AF_INET;
    c->remote_addr.sin_port = port;
    c->remote_addr.sin_addr = a;
    std::memset(&c->remote_addr_full, 0, sizeof c->remote_addr_full);
    std::memcpy(&c->remote_addr_full, &c->remote_addr, sizeof c->remote_addr);
}

/* The IPv6 address a and port: the full view holds it, the IPv4 view
 * only the family and port (as the server fills it for IPv6 clients). */
void set_remote_v6(conn_rec *c, const struct in6_addr &a, in_port_t port) {
    struct sockaddr_in6 s6;
    std::memset(&s6, 0, sizeof s6);
    s6.sin6_family = AF_INET6;
    s6.sin6_port = port;
    s6.sin6_addr = a;
    std::memset(&c->remote_addr_full, 0, sizeof c->remote_addr_full);
    std::memcpy(&c->remote_addr_full, &s6, sizeof s6);
    std::memset(&c->remote_addr, 0, sizeof c->remote_addr);
    c->remote_addr.sin_family = AF_INET6;
    c->remote_addr.sin_port = port;
}

} // namespace

conn_rec *tolvane_conn_of(SV *sv) {
    dTHX;
    if (!sv || !SvROK(sv) || SvTYPE(SvRV(sv)) >= SVt_PVAV ||
        !sv_derived_from(sv, "Ostrel::Connection"))
        croak("conn is not of type Ostrel::Connection");
    return (conn_rec *)tolvane_request_bound_address(sv, "Ostrel::Connection",
                                                     is_current_connection);
}

SV *tolvane_conn_local_addr(conn_rec *c) {
    dTHX;
    return address_bytes(aTHX_ & c->local_addr_full, &c->local_addr);
}

SV *tolvane_conn_remote_addr(conn_rec *c, SV *addr) {
    dTHX;
    SV *old = address_bytes(aTHX_ & c->remote_addr_full, &c->remote_addr);
    if (!addr)
        return old;
    STRLEN len;
    const char *bytes = SvPV(addr, len);
    const STRLEN want =
        is_ipv6(&c->remote_addr_full) ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (len == sizeof(struct sockaddr_in)) {
        struct sockaddr_in v4;
        std::memcpy(&v4, bytes, sizeof v4);
        std::memcpy(&c->remote_addr, &v4, sizeof v4);
        std::memset(&c->remote_addr_full, 0, sizeof c->remote_addr_full);
        std::memcpy(&c->remote_addr_full, &v4, sizeof v4);
    } else if (len == sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 s6;
        std::memcpy(&s6, bytes, sizeof s6);
        if (s6.sin6_family != AF_INET6) {
            SvREFCNT_dec(old);
            croak("Ostrel::Connection::remote_addr: a 28-byte address must be an IPv6 one");
        }
        if (IN6_IS_ADDR_V4MAPPED(&s6.sin6_addr)) {
            struct in_addr a;
            std::memcpy(&a, s6.sin6_addr.s6_addr + 12, 4);
            set_remote_v4(c, a, s6.sin6_port);
        } else {
            set_remote_v6(c, s6.sin6_addr, s6.sin6_port);
        }
    } else {
        SvREFCNT_dec(old);
        croak("Bad arg length for remote_addr, length is %d, should be %d", (int)len, (int)want);
    }
    return old;
}

SV *tolvane_conn_string(conn_rec *c, int which, SV *val) {
    dTHX;
    char **field;
    switch (which) {
    case 0:
        field = &c->remote_ip;
        break;
    case 1:
        field = &c->remote_host;
        break;
    case 2:
        field = &c->user;
        break;
    default:
        field = &c->ap_auth_type;
        break;
    }
    SV *old = tolvane_string_sv(aTHX_ * field);
    if (!val)
        return old;
    *field = ostrel_pstrdup(c->pool, SvPV_nolen(val));
    if (which == 0) {
        struct in_addr a4;
        struct in6_addr a6;
        const in_port_t port = remote_port(c);
        if (inet_pton(AF_INET6, *field, &a6) == 1) {
            if (IN6_IS_ADDR_V4MAPPED(&a6)) {
                std::memcpy(&a4, a6.s6_addr + 12, 4);
                set_remote_v4(c, a4, port);
            } else {
                set_remote_v6(c, a6, port);
            }
        } else {
            a4.s_addr = inet_addr(*field); /* INADDR_NONE for a text that is no address */
            set_remote_v4(c, a4, port);
        }
    }
    return old;
}

SV *tolvane_conn_secure(conn_rec *c) {
    dTHX;
    const ostrel_tls_fact *f = ostrel_conn_tls_facts(c);
    if (!f)
        return newSV(0);
    HV *hv = newHV();
    for (; f->env_name; f++)
        (void)hv_store(hv, f->key, (I32)std::strlen(f->key), newSVpv(f->value, 0), 0);
    return newRV_noinc((SV *)hv);
}
