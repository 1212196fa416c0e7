/*
 * Host-based access control: Order, Allow from and Deny from, evaluated
 * per method. Entries name every client ("all"), a subprocess variable
 * that must be set (env=VAR), an IPv4 or IPv6 network with its mask, or a
 * host name or domain (matched against the double-reverse-checked name, on
 * a domain boundary).
 */
#include <arpa/inet.h>
#include <string.h>
#include <strings.h>

#include "request_private.h"

namespace ostrel_request {

bool address_matches(const unsigned char addr[16], const unsigned char want[16],
                     const unsigned char mask[16], int len) {
    for (int i = 0; i < len; ++i)
        if ((addr[i] & mask[i]) != (want[i] & mask[i]))
            return false;
    return true;
}

namespace {

/* The client address as 16 bytes (IPv4 as an IPv4-mapped address) and as
 * 4 bytes when it is IPv4. */
struct client_addr {
    unsigned char v6[16];
    unsigned char v4[4];
    bool is_v4;
};

client_addr client_address(const conn_rec *c) {
    client_addr a;
    memset(&a, 0, sizeof a);
    const struct sockaddr_storage *ss = &c->remote_addr_full;
    if (ss->ss_family == AF_INET6) {
        const struct sockaddr_in6 *s6 = reinterpret_cast<const struct sockaddr_in6 *>(ss);
        memcpy(a.v6, s6->sin6_addr.s6_addr, 16);
        if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
            a.is_v4 = true;
            memcpy(a.v4, a.v6 + 12, 4);
        }
    } else {
        /* AF_INET, or unknown: the IPv4 view. */
        memcpy(a.v4, &c->remote_addr.sin_addr, 4);
        a.is_v4 = true;
        a.v6[10] = a.v6[11] = 0xff;
        memcpy(a.v6 + 12, a.v4, 4);
    }
    return a;
}

/* True when the host name ends with the domain on a label boundary. */
bool host_matches(const char *host, const char *domain) {
    size_t hl = strlen(host), dl = strlen(domain);
    while (hl > 0 && host[hl - 1] == '.')
        --hl; /* a fully qualified name's final dot */
    if (dl == 0 || dl > hl)
        return false;
    if (strncasecmp(host + hl - dl, domain, dl) != 0)
        return false;
    return dl == hl || domain[0] == '.' || host[hl - dl - 1] == '.';
}

/* True when any entry of the list applies to the client for method. */
bool find_allowdeny(request_rec *r, const array_header *list, int method) {
    if (!list || list->nelts == 0)
        return false;
    const access_entry *e = reinterpret_cast<const access_entry *>(list->elts);
    int mmask = 1 << method;
    bool have_addr = false;
    client_addr ca;
    const char *remote_host = nullptr;
    bool host_looked_up = false;
    for (int i = 0; i < list->nelts; ++i) {
        if (e[i].limited != 0 && !(e[i].limited & mmask))
            continue;
        switch (e[i].kind) {
        case ACCESS_ALL:
            return true;
        case ACCESS_ENV:
            if (e[i].from && ostrel_table_get(r->subprocess_env, e[i].from))
                return true;
            break;
        case ACCESS_IP4:
        case ACCESS_IP6:
            if (!have_addr) {
                ca = client_address(r->connection);
                have_addr = true;
            }
            if (e[i].kind == ACCESS_IP4
                    ? ca.is_v4 && address_matches(ca.v4, e[i].addr, e[i].mask, 4)
                    : address_matches(ca.v6, e[i].addr, e[i].mask, 16))
                return true;
            break;
        case ACCESS_HOST:
            if (!host_looked_up) {
                remote_host =
                    ostrel_get_remote_host(r->connection, r->per_dir_config, REMOTE_DOUBLE_REV);
                host_looked_up = true;
            }
            if (remote_host && *remote_host && e[i].from && host_matches(remote_host, e[i].from))
                return true;
            break;
        }
    }
    return false;
}

} // namespace

} // namespace ostrel_request

using namespace ostrel_request;

extern "C" {

int ostrel_core_check_access(request_rec *r) {
    core_dir_config *conf = dir_conf(r);
    if (!conf)
        return DECLINED;
    bool no_rules =
        (!conf->allows || conf->allows->nelts == 0) && (!conf->denys || conf->denys->nelts == 0);
    int method = r->method_number;
    if (method < 0 || method >= METHODS)
        method = M_INVALID;
    int order = conf->order[method];
    if (order == ORDER_UNSET)
        order = ORDER_DENY_ALLOW;
    if (no_rules && order != ORDER_ALLOW_DENY && order != ORDER_MUTUAL_FAILURE)
        return DECLINED;

    int ret;
    if (order == ORDER_DENY_ALLOW) {
        ret = OK;
        if (find_allowdeny(r, conf->denys, method))
            ret = HTTP_FORBIDDEN;
        if (ret != OK && find_allowdeny(r, conf->allows, method))
            ret = OK;
    } else if (order == ORDER_ALLOW_DENY) {
        ret = HTTP_FORBIDDEN;
        if (find_allowdeny(r, conf->allows, method))
            ret = OK;
        if (ret == OK && find_allowdeny(r, conf->denys, method))
            ret = HTTP_FORBIDDEN;
    } else {
        ret = (find_allowdeny(r, conf->allows, method) && !find_allowdeny(r, conf->denys, method))
                  ? OK
                  : HTTP_FORBIDDEN;
    }
    if (ret == HTTP_FORBIDDEN &&
        (ostrel_satisfies(r) != SATISFY_ANY || !ostrel_some_auth_required(r))) {
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r,
                          "client denied by server configuration: %s",
                          r->filename ? r->filename : r->uri);
    }
    return ret;
}

} // extern "C"
