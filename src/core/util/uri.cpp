/*
 * Parsing and rebuilding URIs: the absolute form
 * scheme://user:password@host:port/path?query#fragment, the origin form
 * "/path?query" that requests carry, "*", and the authority alone as a
 * CONNECT request gives it. Host names may be IPv6 literals in brackets;
 * the brackets are not part of uptr->hostname and are put back when the
 * URI is rebuilt. All strings live in the caller's pool.
 */
#include <cctype>
#include <cstring>
#include <string>

#include "ostrel/util.h"

namespace {

struct scheme_port {
    const char *name;
    unsigned short port;
};

const scheme_port known_schemes[] = {
    {"http", 80},  {"https", 443}, {"ftp", 21},    {"ws", 80},    {"wss", 443},      {"gopher", 70},
    {"nntp", 119}, {"snews", 563}, {"telnet", 23}, {"wais", 210}, {"prospero", 191}, {nullptr, 0},
};

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

char *dup_range(pool *p, const char *begin, const char *end) {
    return ostrel_pstrndup(p, begin, static_cast<size_t>(end - begin));
}

/* Port text to number: digits only, 1 to 65535. Returns false otherwise. */
bool parse_port(const char *s, unsigned short *out) {
    if (*s == '\0')
        return false;
    unsigned long v = 0;
    for (const char *c = s; *c; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c)))
            return false;
        v = v * 10 + static_cast<unsigned long>(*c - '0');
        if (v > 65535)
            return false;
    }
    if (v == 0)
        return false;
    *out = static_cast<unsigned short>(v);
    return true;
}

/* Splits [begin, end) — the authority — into user, password, hostname and
 * port. The scheme (may be NULL) gives the default port. */
int parse_authority(pool *p, const char *begin, const char *end, const char *scheme,
                    uri_components *u) {
    u->hostinfo = dup_range(p, begin, end);
    const char *at = nullptr;
    for (const char *c = begin; c < end; ++c)
        if (*c == '@')
            at = c;
    const char *host = begin;
    if (at) {
        const char *colon = static_cast<const char *>(std::memchr(begin, ':', at - begin));
        if (colon) {
            u->user = dup_range(p, begin, colon);
            u->password = dup_range(p, colon + 1, at);
        } else {
            u->user = dup_range(p, begin, at);
        }
        host = at + 1;
    }
    const char *port = nullptr;
    if (host < end && *host == '[') {
        const char *close = static_cast<const char *>(std::memchr(host, ']', end - host));
        if (!close)
            return HTTP_BAD_REQUEST;
        for (const char *c = host + 1; c < close; ++c)
            if (!std::isxdigit(static_cast<unsigned char>(*c)) && *c != ':' && *c != '.')
                return HTTP_BAD_REQUEST;
        u->hostname = dup_range(p, host + 1, close);
        if (close + 1 < end) {
            if (close[1] != ':')
                return HTTP_BAD_REQUEST;
            port = close + 2;
        }
    } else {
        const char *colon = nullptr;
        for (const char *c = host; c < end; ++c)
            if (*c == ':')
                colon = c;
        if (colon) {
            u->hostname = dup_range(p, host, colon);
            port = colon + 1;
        } else {
            u->hostname = dup_range(p, host, end);
        }
    }
    if (port && port < end) {
        u->port_str = dup_range(p, port, end);
        if (!parse_port(u->port_str, &u->port))
            return HTTP_BAD_REQUEST;
    } else {
        u->port = scheme ? ostrel_default_port_for_scheme(scheme) : 0;
    }
    return HTTP_OK;
}

/* Path, query and fragment from s to its end. */
void parse_path_part(pool *p, const char *s, uri_components *u) {
    const char *end = s + std::strlen(s);
    const char *hash = static_cast<const char *>(std::memchr(s, '#', end - s));
    if (hash) {
        u->fragment = ostrel_pstrdup(p, hash + 1);
        end = hash;
    }
    const char *q = static_cast<const char *>(std::memchr(s, '?', end - s));
    if (q) {
        u->query = dup_range(p, q + 1, end);
        end = q;
    }
    if (end > s)
        u->path = dup_range(p, s, end);
}

/* Control characters (CR and LF above all) are refused: a URI often ends
 * up in a header or a log line. Spaces, which a request line cannot carry,
 * are let through for URIs that modules build. */
bool has_bad_char(const char *s) {
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < ' ' || c == 0x7f)
            return true;
    }
    return false;
}

} // namespace

extern "C" {

unsigned short ostrel_default_port_for_scheme(const char *scheme) {
    if (!scheme)
        return 0;
    for (const scheme_port *s = known_schemes; s->name; ++s)
        if (strcasecmp(s->name, scheme) == 0)
            return s->port;
    return 0;
}

int ostrel_parse_uri_components(pool *p, const char *uri, uri_components *uptr) {
    std::memset(uptr, 0, sizeof *uptr);
    uptr->is_initialized = 1;
    if (!uri || has_bad_char(uri))
        return HTTP_BAD_REQUEST;
    /* "//x/y" is a path here, as in a request line, never an authority:
     * hosts come from absolute URIs and ostrel_parse_hostinfo_components. */
    if (uri[0] == '/' || uri[0] == '*' || uri[0] == '?' || uri[0] == '#') {
        parse_path_part(p, uri, uptr);
        return HTTP_OK;
    }
    const char *c = uri;
    if (std::isalpha(static_cast<unsigned char>(*c))) {
        while (is_scheme_char(*c))
            ++c;
    }
    if (c == uri || *c != ':') {
        /* a relative path such as "foo/bar?x" */
        parse_path_part(p, uri, uptr);
        return HTTP_OK;
    }
    uptr->scheme = dup_range(p, uri, c);
    const char *rest = c + 1;
    if (rest[0] == '/' && rest[1] == '/') {
        const char *a = rest + 2;
        const char *e = a + std::strcspn(a, "/?#");
        int rc = parse_authority(p, a, e, uptr->scheme, uptr);
        if (rc != HTTP_OK)
            return rc;
        rest = e;
    } else {
        uptr->port = ostrel_default_port_for_scheme(uptr->scheme);
    }
    parse_path_part(p, rest, uptr);
    return HTTP_OK;
}

int ostrel_parse_hostinfo_components(pool *p, const char *hostinfo, uri_components *uptr) {
    std::memset(uptr, 0, sizeof *uptr);
    uptr->is_initialized = 1;
    if (!hostinfo || has_bad_char(hostinfo) || std::strpbrk(hostinfo, "/?#"))
        return HTTP_BAD_REQUEST;
    return parse_authority(p, hostinfo, hostinfo + std::strlen(hostinfo), nullptr, uptr);
}

char *ostrel_unparse_uri_components(pool *p, const uri_components *uptr, unsigned flags) {
    std::string out;
    if (!(flags & UNP_OMITSITEPART) && uptr->hostname) {
        const char *scheme = uptr->scheme ? uptr->scheme : "http";
        out += scheme;
        out += "://";
        bool user = uptr->user && !(flags & UNP_OMITUSER);
        bool pass = uptr->password && !(flags & UNP_OMITPASSWORD);
        if (user)
            out += uptr->user;
        if (pass) {
            out += ':';
            out += (flags & UNP_REVEALPASSWORD) ? uptr->password : "XXXXXXXX";
        }
        if (user || pass)
            out += '@';
        if (std::strchr(uptr->hostname, ':')) {
            out += '[';
            out += uptr->hostname;
            out += ']';
        } else {
            out += uptr->hostname;
        }
        unsigned short def = ostrel_default_port_for_scheme(scheme);
        if (uptr->port != 0 && uptr->port != def) {
            out += ':';
            out += std::to_string(uptr->port);
        }
    }
    if (!(flags & UNP_OMITPATHINFO)) {
        if (uptr->path)
            out += uptr->path;
        if (!(flags & UNP_OMITQUERY)) {
            if (uptr->query) {
                out += '?';
                out += uptr->query;
            }
            if (uptr->fragment) {
                out += '#';
                out += uptr->fragment;
            }
        }
    }
    return ostrel_pstrndup(p, out.data(), out.size());
}

} // extern "C"
