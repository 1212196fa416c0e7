/*
 * Reading a request: the request line and the header fields, parsed from
 * the connection's input buffer in place (the event loop has usually
 * buffered the whole head already, so this costs no system call), checked
 * strictly, and copied into the request pool. Anything that would let a
 * request be framed two ways (duplicate or differing lengths, a length
 * together with a transfer coding, NUL or bare CR, folded or malformed
 * field names) is refused: the request comes back with its 4xx/5xx status
 * and the connection marked to close, and request processing answers it.
 *
 * Also the end of a response (ostrel_finalize_request_protocol) and the
 * small protocol predicates other parts use.
 */
#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "http_private.h"

namespace {

// These stand in when the server sets no limit of its own. For the line and the field size any
// value of 0 or less means unset; for the number of fields only a negative value does.
const int default_limit_line = 8190;
const int default_limit_fieldsize = 8190;
const int default_limit_fields = 100;

/* RFC 9110 token characters. */
bool is_tchar(unsigned char ch) {
    static const char extra[] = "!#$%&'*+-.^_`|~";
    // strchr also matches the string's terminating NUL, so without the test of ch a zero byte
    // would pass as a token character.
    return isalnum(ch) || (ch && strchr(extra, ch) != nullptr);
}

bool is_token(const char *s, size_t n) {
    // An empty name is no token. This is what refuses a header line that starts with its colon and
    // a request line that starts with a space.
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!is_tchar((unsigned char)s[i]))
            return false;
    return true;
}

/* Length of a buffered line without its LF and optional CR. */
size_t line_content(const char *line, long len) {
    // len counts the LF, so it must be at least 1; callers deal with 0 and negative results first.
    // "Host: a\r\n" has len 9 and gives 7. Only one CR is taken off, so a second one stays in the
    // content and has_bad_bytes finds it.
    size_t l = (size_t)len - 1;
    if (l > 0 && line[l - 1] == '\r')
        l--;
    return l;
}

/* Marks r as refused: status, reason for the log, connection to close. */
void refuse(request_rec *r, int status, int level, const char *reason) {
    // Does not stop the parse by itself: callers return after it, and the later steps test
    // r->status. A keepalive of -1 also keeps ostrel_finalize_request_protocol from reading the
    // rest of the body, since no further request will be taken from this connection.
    r->status = status;
    r->connection->keepalive = -1;
    ostrel_table_setn(r->notes, "error-notes", reason);
    ostrel_log_rerror(OSTREL_LOG_MARK, level | OSTREL_LOG_NOERRNO, r, "%s", reason);
}

// Expects content already cut by line_content; on a raw line the CR of the normal line end would
// count as bare.
bool has_bad_bytes(const char *s, size_t n) {
    /* NUL and bare CR are never part of a valid head. */
    return memchr(s, '\0', n) != nullptr || memchr(s, '\r', n) != nullptr;
}

/* Validates a Host value (or an absolute URI's authority without user
 * information); sets *host to the lowercased name without port and trailing
 * dot, *port to the port (0 when none). */
bool parse_host(pool *p, const char *text, size_t n, char **host, unsigned *port) {
    *host = nullptr;
    *port = 0;
    size_t hend;
    // A bracketed address is checked for its characters only, not for being a well-formed address.
    // hend ends up just past the bracket, so "[::1]:8080" gives 5 and the port is parsed from
    // there.
    if (n > 0 && text[0] == '[') {
        const char *close = static_cast<const char *>(memchr(text, ']', n));
        if (!close)
            return false;
        for (const char *q = text + 1; q < close; q++)
            if (!isxdigit((unsigned char)*q) && *q != ':' && *q != '.')
                return false;
        hend = (size_t)(close - text) + 1;
        // Two characters are just the brackets, with no address between them.
        if (hend == 2)
            return false;
    } else {
        hend = 0;
        while (hend < n && text[hend] != ':') {
            unsigned char ch = (unsigned char)text[hend];
            if (!isalnum(ch) && ch != '-' && ch != '.' && ch != '_')
                return false;
            hend++;
        }
        // Catches empty input and a value that starts with its port, such as ":80". It also means
        // text[0] can be read further down.
        if (hend == 0)
            return false;
    }
    if (hend < n) {
        if (text[hend] != ':')
            return false;
        // A colon with nothing after it is accepted and leaves the port at 0, the same as no port
        // at all.
        unsigned long v = 0;
        size_t digits = 0;
        for (size_t i = hend + 1; i < n; i++, digits++) {
            if (!isdigit((unsigned char)text[i]))
                return false;
            v = v * 10 + (unsigned long)(text[i] - '0');
            // Tested after each digit, so v never gets beyond 655359 and cannot overflow however
            // many digits are sent.
            if (v > 65535)
                return false;
        }
        *port = (unsigned)v;
    }
    // One trailing dot is dropped so that both spellings of a name compare equal:
    // "Example.COM.:80" becomes "example.com" with port 80. A lone "." is kept, as the name would
    // otherwise be empty.
    size_t hl = hend;
    if (text[0] != '[' && hl > 1 && text[hl - 1] == '.')
        hl--;
    char *h = ostrel_pstrndup(p, text, hl);
    for (char *q = h; *q; q++)
        *q = (char)tolower((unsigned char)*q);
    *host = h;
    return true;
}

/* Parses one Content-Length value list ("5" or "5, 5"); -1 when bad. */
long parse_content_length(const char *v) {
    long result = -1;
    const char *s = v;
    for (;;) {
        while (*s == ' ' || *s == '\t')
            s++;
        // Each element must begin with a digit, which refuses an empty value, a sign, and a list
        // ending in a comma ("5,").
        if (!isdigit((unsigned char)*s))
            return -1;
        long n = 0;
        while (isdigit((unsigned char)*s)) {
            int d = *s - '0';
            // Tested before the multiplication, because signed overflow is undefined. With a
            // 64-bit long and n at 922337203685477580, a digit 7 still fits and gives LONG_MAX
            // exactly, while an 8 lowers the quotient to ...579 and is refused.
            if (n > (LONG_MAX - d) / 10)
                return -1;
            n = n * 10 + d;
            s++;
        }
        while (*s == ' ' || *s == '\t')
            s++;
        // A repeated length must be the same number: "5, 5" gives 5, "5, 6" gives -1. A result of
        // -1 means that no element has been read yet.
        if (result >= 0 && n != result)
            return -1;
        result = n;
        if (*s == '\0')
            return result;
        if (*s != ',')
            return -1;
        s++;
    }
}

/* Checks the framing headers and Host; sets r->status on failure. */
void check_head(request_rec *r) {
    // Walks the table's entries directly, because repeated fields have to be counted and compared.
    // It must run after the request line is parsed: it depends on r->proto_num and on a hostname
    // that an absolute URI may have set.
    table *h = r->headers_in;
    const table_entry *e = reinterpret_cast<const table_entry *>(h->a.elts);
    long clen = -2; /* none yet */
    int ncl = 0, nhost = 0, nte = 0;
    const char *host = nullptr;
    const char *te = nullptr;
    for (int i = 0; i < h->a.nelts; i++) {
        const char *k = e[i].key;
        if (strcasecmp(k, "Content-Length") == 0) {
            long v = parse_content_length(e[i].val);
            if (v < 0) {
                refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO,
                       ostrel_psprintf(r->pool, "invalid Content-Length \"%s\"", e[i].val));
                return;
            }
            // parse_content_length compares the values within one field; this compares them across
            // fields. Equal repeats pass and are reduced to one value further down.
            if (clen >= 0 && v != clen) {
                refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO, "differing Content-Length fields");
                return;
            }
            clen = v;
            ncl++;
        } else if (strcasecmp(k, "Host") == 0) {
            host = e[i].val;
            nhost++;
        } else if (strcasecmp(k, "Transfer-Encoding") == 0) {
            te = e[i].val;
            nte++;
        }
    }
    if (nhost > 1) {
        refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO, "more than one Host field");
        return;
    }
    // proto_num is major * 1000 + minor, so 1001 is HTTP/1.1, and the 2000 given to HTTP/2
    // requests needs a Host too. A Host field with an empty value counts as present.
    if (r->proto_num >= 1001 && nhost == 0) {
        refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO, "HTTP/1.1 request without Host");
        return;
    }
    /* The Host field is checked even when an absolute URI names the host,
     * which then wins. */
    if (host && *host) {
        char *name;
        unsigned port;
        if (!parse_host(r->pool, host, strlen(host), &name, &port)) {
            refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO,
                   ostrel_psprintf(r->pool, "invalid Host \"%s\"", host));
            return;
        }
        // Already set when ostrel_parse_uri found an absolute URI. The port of the Host field is
        // checked by parse_host but not kept here.
        if (!r->hostname)
            r->hostname = name;
    }
    if (ncl > 0 && nte > 0) {
        refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO,
               "request has both Content-Length and Transfer-Encoding");
        return;
    }
    // Leaves one plain number for whoever reads the field later: "5, 5", or two fields of "5",
    // become "5". The lookup cannot come back null, since ncl is 1 where it is made.
    if (ncl > 1 || (ncl == 1 && strchr(ostrel_table_get(h, "Content-Length"), ',')))
        ostrel_table_setn(h, "Content-Length", ostrel_psprintf(r->pool, "%ld", clen));
    if (nte > 0) {
        // Only a single "chunked", in any letter case, is accepted. "gzip, chunked" gets a 501,
        // and so do two separate "chunked" fields. HTTP/1.0 requests are held to the same rule.
        if (nte > 1 || strcasecmp(te, "chunked") != 0) {
            refuse(r, HTTP_NOT_IMPLEMENTED, OSTREL_LOG_INFO,
                   ostrel_psprintf(r->pool, "unsupported Transfer-Encoding \"%s\"", te));
            return;
        }
    }
    const char *expect = ostrel_table_get(h, "Expect");
    if (expect && *expect) {
        if (strcasecmp(expect, "100-continue") == 0) {
            // An HTTP/1.0 client that sends this gets no interim answer; the field is ignored and
            // the request goes on.
            r->expecting_100 = r->proto_num >= 1001 ? 1 : 0;
        } else {
            // Set without refuse(), so unlike the other failures here this one leaves keepalive
            // alone and logs nothing: the head was framed correctly, and the connection need not
            // close for it.
            r->status = HTTP_EXPECTATION_FAILED;
            ostrel_table_setn(r->notes, "error-notes",
                              ostrel_psprintf(r->pool, "unsupported Expect \"%s\"", expect));
        }
    }
}

/* Parses "METHOD SP URI SP HTTP/x.y" (length n, no CR LF). */
void parse_request_line(request_rec *r, const char *line, size_t n) {
    if (has_bad_bytes(line, n)) {
        refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO, "request line holds a NUL or CR");
        return;
    }
    const char *sp1 = static_cast<const char *>(memchr(line, ' ', n));
    if (!sp1 || !is_token(line, (size_t)(sp1 - line))) {
        refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO, "malformed request line");
        return;
    }
    r->method = ostrel_pstrndup(r->pool, line, (size_t)(sp1 - line));
    // HEAD gets the number of GET, so header_only, set from the name, is what tells the two apart.
    r->method_number = ostrel_method_number_of(r->method);
    r->header_only = strcmp(r->method, "HEAD") == 0;
    const char *uri = sp1 + 1;
    const char *end = line + n;
    // The first space after the URI ends it. Any further space falls into the protocol part, where
    // the length test refuses it.
    const char *sp2 = static_cast<const char *>(memchr(uri, ' ', (size_t)(end - uri)));
    if (!sp2) {
        refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO, "HTTP/0.9 request refused");
        return;
    }
    const char *proto = sp2 + 1;
    size_t plen = (size_t)(end - proto);
    // Two spaces in a row after the method, which means an empty URI.
    if (sp2 == uri) {
        refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO, "malformed request line");
        return;
    }
    for (const char *q = uri; q < sp2; q++) {
        unsigned char ch = (unsigned char)*q;
        // Bytes of 0x80 and above are let through; only controls, space and DEL are refused.
        if (ch < 0x21 || ch == 0x7f) {
            refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO, "control character in request URI");
            return;
        }
    }
    // The length is tested first, so the fixed positions 5 to 7 are inside the line when they are
    // read.
    if (plen != 8 || memcmp(proto, "HTTP/", 5) != 0 || !isdigit((unsigned char)proto[5]) ||
        proto[6] != '.' || !isdigit((unsigned char)proto[7])) {
        refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO, "malformed protocol in request line");
        return;
    }
    int major = proto[5] - '0', minor = proto[7] - '0';
    if (major != 1) {
        refuse(r, HTTP_VERSION_NOT_SUPPORTED, OSTREL_LOG_INFO,
               ostrel_psprintf(r->pool, "unsupported protocol %.8s", proto));
        return;
    }
    r->protocol = ostrel_pstrndup(r->pool, proto, plen);
    // "HTTP/1.1" gives 1001 and "HTTP/1.0" gives 1000, so versions can be compared as plain
    // integers.
    r->proto_num = major * 1000 + minor;
    r->unparsed_uri = ostrel_pstrndup(r->pool, uri, (size_t)(sp2 - uri));
    ostrel_parse_uri(r, r->unparsed_uri);
    // ostrel_parse_uri reports a bad URI through r->status alone; the note, the log line and the
    // closing of the connection are added here.
    if (r->status != HTTP_OK && r->connection->keepalive != -1)
        refuse(r, r->status, OSTREL_LOG_INFO,
               ostrel_psprintf(r->pool, "invalid request URI \"%s\"", r->unparsed_uri));
}

/* Reads the header fields into r->headers_in. */
void read_headers(request_rec *r, BUFF *b, int limit_fieldsize, int limit_fields) {
    int nfields = 0;
    int last = -1; /* index of the previous field, for continuation lines */
    // Bytes counted towards the limit for the field being built, its continuation lines included.
    // Without it a field could grow past the limit by folding, each line being short enough alone.
    size_t last_size = 0;
    for (;;) {
        const char *line;
        // Peeking leaves the line in the stream. Each path that goes round the loop must consume
        // it, or the same line would come back.
        long len = ostrel_stream_peek_line(b, &line, (size_t)limit_fieldsize);
        if (len == -2) {
            refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_ERR,
                   ostrel_psprintf(r->pool, "header field too long (limit %d)", limit_fieldsize));
            return;
        }
        // The request line has already been read, so an early end is answered with a 400, where
        // ostrel_read_request returns null if the stream ends before any request.
        if (len <= 0) {
            refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO, "request head ended early");
            return;
        }
        size_t n = line_content(line, len);
        // The blank line that ends the head. It is consumed, so the stream now stands at the first
        // byte of the body or of the next request.
        if (n == 0) {
            ostrel_stream_consume(b, (size_t)len);
            return;
        }
        if (has_bad_bytes(line, n)) {
            ostrel_stream_consume(b, (size_t)len);
            refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO, "header field holds a NUL or CR");
            return;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            /* obsolete line folding: joined to the previous value with a space */
            if (last < 0) {
                refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO,
                       "continuation line before the first header field");
                return;
            }
            size_t s = 0, e = n;
            while (s < e && (line[s] == ' ' || line[s] == '\t'))
                s++;
            while (e > s && (line[e - 1] == ' ' || line[e - 1] == '\t'))
                e--;
            // The 1 is for the joining space. A 20-byte field followed by "  abc " counts 20 + 1 +
            // 3 = 24.
            last_size += 1 + (e - s);
            if (last_size > (size_t)limit_fieldsize) {
                refuse(
                    r, HTTP_BAD_REQUEST, OSTREL_LOG_ERR,
                    ostrel_psprintf(r->pool, "header field too long (limit %d)", limit_fieldsize));
                return;
            }
            // Fetched again for each continuation line, because adding entries can move the
            // table's array.
            table_entry *ents = reinterpret_cast<table_entry *>(r->headers_in->a.elts);
            if (e > s) {
                char *part = ostrel_pstrndup(r->pool, line + s, e - s);
                // An empty value so far takes the new part alone, so that it does not start with a
                // space.
                ents[last].val = *ents[last].val
                                     ? ostrel_pstrcat(r->pool, ents[last].val, " ", part, NULL)
                                     : part;
            }
            ostrel_stream_consume(b, (size_t)len);
            continue;
        }
        const char *colon = static_cast<const char *>(memchr(line, ':', n));
        if (!colon) {
            refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO, "header line without a colon");
            return;
        }
        // A space before the colon, as in "Host : a", is part of the name here and is refused as
        // no token.
        if (!is_token(line, (size_t)(colon - line))) {
            refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_INFO, "invalid header field name");
            return;
        }
        // A limit of 0 turns the count off. Continuation lines never get here, so they do not
        // count as fields. With a limit of 100, the 101st field is refused.
        if (limit_fields > 0 && ++nfields > limit_fields) {
            refuse(r, HTTP_BAD_REQUEST, OSTREL_LOG_ERR,
                   ostrel_psprintf(r->pool, "too many header fields (limit %d)", limit_fields));
            return;
        }
        // Trims spaces and tabs at both ends. A value of blanks only becomes an empty string, and
        // the field is still added.
        size_t s = (size_t)(colon - line) + 1, e = n;
        while (s < e && (line[s] == ' ' || line[s] == '\t'))
            s++;
        while (e > s && (line[e - 1] == ' ' || line[e - 1] == '\t'))
            e--;
        char *key = ostrel_pstrndup(r->pool, line, (size_t)(colon - line));
        char *val = ostrel_pstrndup(r->pool, line + s, e - s);
        // Added, not set, so that repeated fields stay as separate entries; check_head relies on
        // that to count Host, Content-Length and Transfer-Encoding.
        ostrel_table_addn(r->headers_in, key, val);
        last = r->headers_in->a.nelts - 1;
        last_size = n;
        ostrel_stream_consume(b, (size_t)len);
    }
}

} // namespace

// The index is the method number, so the order has to match the M_ constants. If M_INVALID grows
// without a name being added, the last entry is null and the lookup below dereferences it.
const char *const ostrel_method_names[M_INVALID] = {
    "GET",      "PUT",       "POST",  "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH",
    "PROPFIND", "PROPPATCH", "MKCOL", "COPY",   "MOVE",    "LOCK",    "UNLOCK"};

// The comparison is case-sensitive: "get" is not GET and returns M_INVALID, as does a null name.
int ostrel_method_number_of(const char *method) {
    if (!method)
        return M_INVALID;
    /* the first byte passes over most names without a call */
    for (int m = 0; m < M_INVALID; m++)
        if (method[0] == ostrel_method_names[m][0] && strcmp(method, ostrel_method_names[m]) == 0)
            return m;
    // HEAD has no number of its own; callers that must tell it from GET look at the name or at
    // header_only.
    return strcmp(method, "HEAD") == 0 ? M_GET : M_INVALID;
}

// Fills r->parsed_uri along with r->uri, r->args and, for an absolute URI, r->hostname. Failure
// shows only as a 400 in r->status, which is never set back to OK here, so the caller has to start
// from HTTP_OK. Nothing is unescaped: path and query stay as they were sent.
void ostrel_parse_uri(request_rec *r, const char *uri) {
    uri_components *u = &r->parsed_uri;
    memset(u, 0, sizeof *u);
    u->is_initialized = 1;
    if (!uri || !*uri) {
        r->status = HTTP_BAD_REQUEST;
        return;
    }
    const char *path = uri;
    if (uri[0] != '/') {
        if (strcmp(uri, "*") == 0) {
            r->uri = ostrel_pstrdup(r->pool, "*");
            u->path = r->uri;
            r->args = nullptr;
            return;
        }
        /* absolute form: scheme "://" authority path */
        const char *q = uri;
        if (!isalpha((unsigned char)*q)) {
            r->status = HTTP_BAD_REQUEST;
            return;
        }
        while (isalnum((unsigned char)*q) || *q == '+' || *q == '-' || *q == '.')
            q++;
        // Also where a bare "example.com:443" fails: its name is made of scheme characters, but
        // "://" does not follow.
        if (strncmp(q, "://", 3) != 0) {
            r->status = HTTP_BAD_REQUEST;
            return;
        }
        char *scheme = ostrel_pstrndup(r->pool, uri, (size_t)(q - uri));
        for (char *c = scheme; *c; c++)
            *c = (char)tolower((unsigned char)*c);
        if (strcmp(scheme, "http") != 0 && strcmp(scheme, "https") != 0) {
            r->status = HTTP_BAD_REQUEST;
            return;
        }
        u->scheme = scheme;
        const char *auth = q + 3;
        // The authority ends at the first of these characters, so an "@" or ":" in the path or
        // query is not taken for user information or a port.
        const char *aend = auth + strcspn(auth, "/?#");
        u->hostinfo = ostrel_pstrndup(r->pool, auth, (size_t)(aend - auth));
        // The first "@" ends the user information. A second one falls into the host, where
        // parse_host refuses it.
        const char *at = static_cast<const char *>(memchr(auth, '@', (size_t)(aend - auth)));
        const char *hstart = auth;
        if (at) {
            const char *colon = static_cast<const char *>(memchr(auth, ':', (size_t)(at - auth)));
            if (colon) {
                u->user = ostrel_pstrndup(r->pool, auth, (size_t)(colon - auth));
                u->password = ostrel_pstrndup(r->pool, colon + 1, (size_t)(at - colon - 1));
            } else {
                u->user = ostrel_pstrndup(r->pool, auth, (size_t)(at - auth));
            }
            hstart = at + 1;
        }
        char *host;
        unsigned port;
        if (!parse_host(r->pool, hstart, (size_t)(aend - hstart), &host, &port)) {
            r->status = HTTP_BAD_REQUEST;
            return;
        }
        u->hostname = host;
        // The colons inside a bracketed address are not port separators, so the search starts at
        // the closing bracket.
        const char *pc = hstart[0] == '[' ? strchr(hstart, ']') : hstart;
        pc = pc ? static_cast<const char *>(memchr(pc, ':', (size_t)(aend - pc))) : nullptr;
        if (pc && pc + 1 < aend)
            u->port_str = ostrel_pstrndup(r->pool, pc + 1, (size_t)(aend - pc - 1));
        // The cast loses nothing, since parse_host refuses ports above 65535.
        u->port = (unsigned short)port;
        r->hostname = host;
        path = aend;
    }
    size_t plen = strcspn(path, "?#");
    u->path = plen ? ostrel_pstrndup(r->pool, path, plen) : ostrel_pstrdup(r->pool, "/");
    const char *rest = path + plen;
    if (*rest == '?') {
        size_t qlen = strcspn(rest + 1, "#");
        u->query = ostrel_pstrndup(r->pool, rest + 1, qlen);
        rest += 1 + qlen;
    }
    if (*rest == '#')
        u->fragment = ostrel_pstrdup(r->pool, rest + 1);
    // r->uri and u->path are the same string, as are r->args and u->query, so a change made in
    // place through one shows in the other. With no "?" the query stays null.
    r->uri = u->path;
    r->args = u->query;
}

// Refuses a null or empty key, a null value, and a CR or LF in either, which would end the header
// line early and let the rest be read as another field. An empty value is accepted.
int ostrel_header_is_safe(const char *key, const char *val) {
    if (!key || !*key || !val)
        return 0;
    return strpbrk(key, "\r\n") == nullptr && strpbrk(val, "\r\n") == nullptr;
}

// Returns null when there is no request to answer, and otherwise a request whose status the caller
// must check: anything but HTTP_OK is a refusal still to be answered. The request lives in its own
// sub-pool of the connection's pool; only the path that returns null after creating that pool
// destroys it.
request_rec *ostrel_read_request(conn_rec *c) {
    BUFF *b = c->client;
    server_rec *s = c->server;
    if (!b || b->fd < 0 || b->failed)
        return nullptr;
    pool *p = ostrel_pool_create_sub(c->pool);
    request_rec *r = static_cast<request_rec *>(ostrel_pcalloc(p, sizeof(request_rec)));
    r->pool = p;
    r->connection = c;
    r->server = s;
    r->request_time = time(nullptr);
    r->status = HTTP_OK;
    r->headers_in = ostrel_make_table(p, 16);
    r->headers_out = ostrel_make_table(p, 12);
    r->err_headers_out = ostrel_make_table(p, 4);
    r->subprocess_env = ostrel_make_table(p, 16);
    r->notes = ostrel_make_table(p, 4);
    r->per_dir_config = s->lookup_defaults;
    r->request_config = ostrel_create_request_config(p);
    // Placeholder values, so that a request refused before its line is parsed still has a method,
    // protocol and URI to answer and log with.
    r->method = "GET";
    r->method_number = M_GET;
    r->protocol = const_cast<char *>("HTTP/1.0");
    r->proto_num = 1000;
    r->the_request = const_cast<char *>("");
    r->unparsed_uri = const_cast<char *>("");
    r->uri = const_cast<char *>("/");
    r->read_body = REQUEST_NO_BODY;
    r->allowed = 0;
    ostrel_stream_begin_request(b);

    int limit_line = s->limit_req_line > 0 ? s->limit_req_line : default_limit_line;
    int limit_fieldsize =
        s->limit_req_fieldsize > 0 ? s->limit_req_fieldsize : default_limit_fieldsize;
    int limit_fields = s->limit_req_fields >= 0 ? s->limit_req_fields : default_limit_fields;

    /* The request line, after any blank lines. */
    const char *line;
    long len;
    for (;;) {
        len = ostrel_stream_peek_line(b, &line, (size_t)limit_line);
        // The stream ended or failed with no request begun, so there is nobody to answer.
        if (len == 0 || len == -1) {
            ostrel_pool_destroy(p);
            return nullptr;
        }
        if (len == -2) {
            // No whole line is available, so at most the first 64 buffered bytes stand for the
            // request, with control characters turned to spaces to keep a log entry on one line.
            size_t avail = ostrel_stream_input_pending(b);
            r->the_request = ostrel_pstrndup(p, b->in + b->in_pos, avail < 64 ? avail : 64);
            for (char *q = r->the_request; *q; q++)
                if ((unsigned char)*q < 0x20 || *q == 0x7f)
                    *q = ' ';
            r->status = HTTP_REQUEST_URI_TOO_LARGE;
            c->keepalive = -1;
            const char *why = ostrel_psprintf(p, "request line too long (limit %d)", limit_line);
            ostrel_table_setn(r->notes, "error-notes", why);
            ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r, "%s", why);
            return r;
        }
        if (line_content(line, len) > 0)
            break;
        ostrel_stream_consume(b, (size_t)len);
    }
    size_t n = line_content(line, len);
    r->the_request = ostrel_pstrndup(p, line, n);
    ostrel_stream_consume(b, (size_t)len);
    parse_request_line(r, line, n);
    if (r->status != HTTP_OK)
        return r;
    // Done after parse_request_line, which accepts major version 1 only, and before check_head,
    // whose version tests then see 2000.
    if (ostrel_stream_has_sink(b) && r->proto_num == 1001) {
        /* an HTTP/2 stream's head, made in HTTP/1.1's form: the request
         * reports the protocol it came in */
        r->protocol = const_cast<char *>("HTTP/2");
        r->proto_num = 2000;
        // Swaps the 8 characters of "HTTP/1.1" for the real protocol: "GET /a HTTP/1.1" has n 15,
        // so the first 7, "GET /a ", are kept and the result is "GET /a HTTP/2".
        if (n > 9)
            r->the_request = ostrel_pstrcat(p, ostrel_pstrndup(p, line, n - 8), "HTTP/2", NULL);
    }

    read_headers(r, b, limit_fieldsize, limit_fields);
    if (r->status != HTTP_OK)
        return r;

    check_head(r);
    // A fault in the head keeps its own status; the 408 applies only where the head was good.
    if (r->status == HTTP_OK && b->body_cut) {
        refuse(r, HTTP_REQUEST_TIME_OUT, OSTREL_LOG_INFO,
               ostrel_psprintf(r->pool,
                               "request body too slow: cut off after %lld bytes in %lld s",
                               b->gather.received,
                               (b->gather.cut_ms - b->gather.started_ms) / 1000));
    }
    // Runs for a request refused by check_head as well, so the virtual host is looked up before
    // the error is answered.
    ostrel_update_vhost_from_headers(r);
    // The defaults set at the start belonged to the connection's server; if the host lookup chose
    // another one, its defaults replace them.
    if (r->server != s || !r->per_dir_config)
        r->per_dir_config = r->server->lookup_defaults;
    // Comes after the virtual host lookup, since the check is about the server the request ended
    // up with.
    if (r->status == HTTP_OK && !ostrel_tls_request_server_ok(r))
        refuse(r, 421, OSTREL_LOG_INFO,
               ostrel_psprintf(r->pool,
                               "Host %s is served with another certificate or client check "
                               "than this TLS connection's",
                               r->hostname ? r->hostname : "(none)"));
    return r;
}

void ostrel_response_cut(request_rec *r) {
    BUFF *b = ostrel_req_stream(r);
    // Before the header has left there is nothing to mark. Afterwards the status can no longer
    // change, so the cut is shown by leaving out the last chunk, in
    // ostrel_finalize_request_protocol, and by closing the connection.
    if (!b || !b->header_sent)
        return;
    b->response_cut = 1;
    r->connection->keepalive = -1;
}

void ostrel_finalize_request_protocol(request_rec *r) {
    // A subrequest is part of its main request's response, which is ended once, through the main
    // request.
    if (!r || r->main)
        return;
    // Moves to the last request of the chain, so that the header sent below, if none has gone yet,
    // is that one's.
    while (r->next)
        r = r->next;
    BUFF *b = ostrel_req_stream(r);
    if (!b)
        return;
    if (!b->header_sent && !b->failed && !r->assbackwards)
        ostrel_send_http_header(r);
    if (b->chunking && b->response_cut) {
        /* what the handler wrote goes out, but not the last chunk */
        ostrel_stream_flush(b);
        // Cleared by hand because ostrel_stream_end_chunked, which would write the last chunk, is
        // skipped. A client that never sees that chunk can tell the response is incomplete.
        b->chunking = 0;
    } else if (b->chunking) {
        ostrel_stream_end_chunked(b);
    }
    // A negative limit means that no length applies. With a limit of 100 and 40 bytes written, the
    // client would wait for the other 60 on an open connection.
    if (b->body_limit >= 0 && b->body_written < b->body_limit && !b->failed) {
        /* the client waits for bytes that will never come: only the close
         * tells it the response ended */
        ostrel_log_rerror(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, r,
                          "response body shorter than its Content-Length (%ld of %ld)",
                          b->body_written, b->body_limit);
        r->connection->keepalive = -1;
    }
    // Per-response state, reset so that it does not carry over to the next request on this stream.
    b->discard_body = 0;
    b->body_limit = -1;
    // Flushed before any unread body is drained, so the response does not wait for the client to
    // finish sending.
    ostrel_stream_flush(b);
    /* A body nobody read must not be taken for the next request. */
    if (r->connection->keepalive == 1 && b->body_state != BODY_DONE) {
        // Both the result and the body state have to agree that the body is finished. Otherwise
        // its remaining bytes would be parsed as the next request line, so the connection closes
        // instead.
        if (ostrel_discard_request_body(r) != OK || b->body_state != BODY_DONE)
            r->connection->keepalive = -1;
    }
}
