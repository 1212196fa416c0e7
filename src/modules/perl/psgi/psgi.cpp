/*
 * The compiled half of the PSGI adapter. Plack::Handler::Ostrel (Perl)
 * loads the application and drives a request; the work done for every
 * request is here: the environment hash is built straight from the
 * request record, the array form of a response (an array of strings or a
 * file handle) is checked and sent without running Perl code, and the
 * streaming writer and psgi.input go to the server's response and body
 * routines directly.
 *
 * A response is checked whole before any of it reaches the request: a
 * status outside 100-599, a header name that is not a token or a value
 * with CR, LF or NUL in it, a body of the wrong kind all croak with the
 * reason, and the Perl side answers 500 and logs it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "psgi/psgi.h"

namespace {

/* The first piece psgi.input reads at once; later ones double. */
constexpr long READ_STEP = 65536;

/* The statuses after which a response has no body. */
bool status_without_body(int status) {
    return status < 200 || status == 204 || status == 304;
}

void store(pTHX_ HV *env, const char *key, size_t klen, SV *val) {
    (void)hv_store(env, key, (I32)klen, val, 0);
}

void store_str(pTHX_ HV *env, const char *key, const char *val) {
    store(aTHX_ env, key, std::strlen(key), newSVpv(val ? val : "", 0));
}

/* Every request header as HTTP_NAME, repeated ones joined with ", ";
 * Content-Type and Content-Length as CONTENT_TYPE and CONTENT_LENGTH. */
void store_headers(pTHX_ HV *env, request_rec *r) {
    const array_header *arr = ostrel_table_elts(r->headers_in);
    const table_entry *e = (const table_entry *)arr->elts;
    bool chunked = ostrel_table_get(r->headers_in, "Transfer-Encoding") != nullptr;
    char name[256];
    for (int i = 0; i < arr->nelts; ++i) {
        const char *k = e[i].key;
        const char *v = e[i].val ? e[i].val : "";
        if (!k || !*k)
            continue;
        if (strcasecmp(k, "Content-Type") == 0) {
            store_str(aTHX_ env, "CONTENT_TYPE", v);
            continue;
        }
        if (strcasecmp(k, "Content-Length") == 0) {
            if (!chunked)
                store_str(aTHX_ env, "CONTENT_LENGTH", v);
            continue;
        }
        /* psgi.input gives the body decoded: applications must not decode
         * it again. */
        if (chunked && strcasecmp(k, "Transfer-Encoding") == 0)
            continue;
        size_t klen = std::strlen(k);
        if (klen + 5 >= sizeof name)
            continue;
        std::memcpy(name, "HTTP_", 5);
        for (size_t j = 0; j < klen; ++j) {
            char c = k[j];
            name[5 + j] = c == '-' ? '_' : toUPPER(c);
        }
        size_t nlen = klen + 5;
        SV **old = hv_fetch(env, name, (I32)nlen, 0);
        if (old && SvOK(*old)) {
            sv_catpvs(*old, ", ");
            sv_catpv(*old, v);
        } else {
            store(aTHX_ env, name, nlen, newSVpv(v, 0));
        }
    }
}

/* SCRIPT_NAME and PATH_INFO: the request path decoded once, split after
 * the location the handler is configured for (empty for "/"), so that
 * SCRIPT_NAME . PATH_INFO is the whole path. A path outside the location
 * (a handler set for a directory, say) is all PATH_INFO. */
void store_path(pTHX_ HV *env, request_rec *r) {
    const char *raw = r->unparsed_uri ? r->unparsed_uri : "";
    size_t rawlen = std::strcspn(raw, "?#");
    if (raw[0] != '/' && r->parsed_uri.path) {
        /* an absolute URI: its path */
        raw = r->parsed_uri.path;
        rawlen = std::strlen(raw);
    }
    char *path = (char *)ostrel_palloc(r->pool, rawlen + 1);
    size_t plen = ostrel_percent_decode(raw, rawlen, path, 0, nullptr);
    path[plen] = '\0';

    perl_dir_rec *cld = r->per_dir_config ? tolvane_dir_rec(r->per_dir_config) : nullptr;
    const char *loc = cld && cld->location ? cld->location : "";
    size_t llen = std::strlen(loc);
    while (llen > 0 && loc[llen - 1] == '/')
        --llen;
    size_t split = 0;
    if (llen > 0 && llen <= plen && std::memcmp(path, loc, llen) == 0 &&
        (plen == llen || path[llen] == '/'))
        split = llen;
    store(aTHX_ env, "SCRIPT_NAME", 11, newSVpvn(path, split));
    store(aTHX_ env, "PATH_INFO", 9, newSVpvn(path + split, plen - split));
}

unsigned remote_port(const conn_rec *c) {
    const sockaddr_storage &ss = c->remote_addr_full;
    if (ss.ss_family == AF_INET6)
        return ntohs(((const sockaddr_in6 *)&ss)->sin6_port);
    if (ss.ss_family == AF_INET)
        return ntohs(((const sockaddr_in *)&ss)->sin_port);
    return ntohs(c->remote_addr.sin_port);
}

/* The reason phrase of a status the server has no line for. */
const char *class_reason(int status) {
    switch (status / 100) {
    case 1:
        return "Informational";
    case 2:
        return "Success";
    case 3:
        return "Redirection";
    case 4:
        return "Client Error";
    default:
        return "Server Error";
    }
}

/* The status of a response: an integer from 100 to 599, else -1. */
int response_status(pTHX_ SV *sv) {
    if (!sv || !SvOK(sv) || SvROK(sv))
        return -1;
    STRLEN len;
    const char *s = SvPV(sv, len);
    if (len != 3 || !isDIGIT(s[0]) || !isDIGIT(s[1]) || !isDIGIT(s[2]))
        return -1;
    int status = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
    return status >= 100 && status <= 599 ? status : -1;
}

[[noreturn]] void invalid(pTHX_ const char *fmt, const char *arg = "") {
    croak("not a valid PSGI response: %s%s\n", fmt, arg);
}

/* Whether the headers of r already carry Content-Length. */
bool has_length(request_rec *r) {
    return ostrel_table_get(r->headers_out, "Content-Length") != nullptr;
}

/* The PerlIO stream of a real file handle (a glob or IO reference that is
 * not tied and has a descriptor), else null. */
PerlIO *real_handle(pTHX_ SV *body) {
    if (!SvROK(body))
        return nullptr;
    SV *target = SvRV(body);
    IO *io = nullptr;
    if (SvTYPE(target) == SVt_PVGV)
        io = GvIO((GV *)target);
    else if (SvTYPE(target) == SVt_PVIO)
        io = (IO *)target;
    if (!io || SvRMAGICAL((SV *)io))
        return nullptr;
    PerlIO *pio = IoIFP(io);
    if (!pio || PerlIO_fileno(pio) < 0)
        return nullptr;
    return pio;
}

/* Sends len bytes of the regular file fd from pos with the server's file
 * sending (a descriptor of its own, so Perl's handle stays as it is). */
long send_file_range(request_rec *r, int fd, off_t pos, long len) {
    int copy = dup(fd);
    if (copy < 0)
        return -1;
    FILE *f = fdopen(copy, "rb");
    if (!f) {
        close(copy);
        return -1;
    }
    long sent = 0;
    if (fseeko(f, pos, SEEK_SET) == 0)
        sent = ostrel_send_fd_length(f, r, len);
    std::fclose(f);
    return sent;
}

} // namespace

SV *tolvane_psgi_env(request_rec *r, SV *rsv, HV *proto, SV *empty_input) {
    dTHX;
    HV *env = newHV();
    SV *ref = newRV_noinc((SV *)env);
    if (proto) {
        hv_iterinit(proto);
        while (HE *he = hv_iternext(proto)) {
            I32 klen;
            const char *k = hv_iterkey(he, &klen);
            store(aTHX_ env, k, (size_t)klen, newSVsv(hv_iterval(proto, he)));
        }
    }
    store_str(aTHX_ env, "REQUEST_METHOD", r->method);
    store_str(aTHX_ env, "REQUEST_URI", r->unparsed_uri);
    store_str(aTHX_ env, "QUERY_STRING", r->args);
    store_str(aTHX_ env, "SERVER_PROTOCOL", r->protocol ? r->protocol : "HTTP/1.0");
    store_str(aTHX_ env, "SERVER_NAME", ostrel_get_server_name(r));
    store(aTHX_ env, "SERVER_PORT", 11, newSVuv(ostrel_get_server_port(r)));
    conn_rec *c = r->connection;
    if (c && ostrel_conn_is_secure(c)) { /* a request over TLS */
        store_str(aTHX_ env, "psgi.url_scheme", "https");
        store_str(aTHX_ env, "HTTPS", "on");
    }
    store_str(aTHX_ env, "REMOTE_ADDR", c ? c->remote_ip : nullptr);
    if (c)
        store(aTHX_ env, "REMOTE_PORT", 11, newSVuv(remote_port(c)));
    if (c && c->user)
        store_str(aTHX_ env, "REMOTE_USER", c->user);
    store_path(aTHX_ env, r);
    if (r->prev && r->subprocess_env) {
        /* An error document: what was asked for, and why it failed. */
        store_str(aTHX_ env, "REDIRECT_URL", ostrel_table_get(r->subprocess_env, "REDIRECT_URL"));
        store_str(aTHX_ env, "REDIRECT_STATUS",
                  ostrel_table_get(r->subprocess_env, "REDIRECT_STATUS"));
    }
    store_headers(aTHX_ env, r);

    /* A request without a body reads from an empty buffer; a body is
     * read from the connection as the application asks for it. */
    const char *cl = ostrel_table_get(r->headers_in, "Content-Length");
    bool has_body =
        ostrel_table_get(r->headers_in, "Transfer-Encoding") || (cl && std::strcmp(cl, "0") != 0);
    if (!has_body && empty_input && SvROK(empty_input)) {
        store(aTHX_ env, "psgi.input", 10, newSVsv(empty_input));
        store(aTHX_ env, "psgix.input.buffered", 20, newSViv(1));
    } else {
        SV *input = newRV_noinc(newSVsv(rsv));
        sv_bless(input, gv_stashpvs("Ostrel::PSGI::Input", GV_ADD));
        store(aTHX_ env, "psgi.input", 10, input);
        store(aTHX_ env, "psgix.input.buffered", 20, newSVpvs(""));
    }
    store(aTHX_ env, "psgix.cleanup.handlers", 22, newRV_noinc((SV *)newAV()));
    return ref;
}

const char *tolvane_psgi_set_head(request_rec *r, SV *status_sv, SV *headers) {
    dTHX;
    int status = response_status(aTHX_ status_sv);
    if (status < 0)
        return ostrel_psprintf(r->pool, "status %s is not a number from 100 to 599",
                               status_sv && SvOK(status_sv) ? SvPV_nolen(status_sv) : "undef");
    if (!headers || !SvROK(headers) || SvTYPE(SvRV(headers)) != SVt_PVAV || SvOBJECT(SvRV(headers)))
        return "the headers are not an array reference";
    AV *av = (AV *)SvRV(headers);
    SSize_t n = av_len(av) + 1;
    if (n % 2)
        return ostrel_psprintf(r->pool, "odd number of header elements (%ld)", (long)n);
    std::vector<const char *> kv((size_t)n);
    for (SSize_t i = 0; i < n; ++i) {
        SV **e = av_fetch(av, i, 0);
        if (!e || !SvOK(*e))
            return i % 2 ? ostrel_psprintf(r->pool, "header %s has no value", kv[i - 1])
                         : "a header name is undef";
        STRLEN len;
        const char *s = SvPV(*e, len);
        if (i % 2 == 0) {
            bool token = len > 0;
            for (STRLEN j = 0; token && j < len; ++j)
                token = tolvane_token_char((unsigned char)s[j]);
            if (!token)
                return ostrel_psprintf(r->pool, "header name \"%s\" is not a token",
                                       std::strpbrk(s, "\r\n") ? "(with CR or LF)" : s);
        } else {
            for (STRLEN j = 0; j < len; ++j)
                if (s[j] == '\r' || s[j] == '\n' || s[j] == '\0')
                    return ostrel_psprintf(r->pool, "header %s has CR, LF or NUL in its value",
                                           kv[i - 1]);
        }
        kv[(size_t)i] = ostrel_pstrndup(r->pool, s, len);
    }

    /* An error document (an internal redirect for an error status) keeps
     * that status unless the application answers with another than 200. */
    if (status == HTTP_OK && r->prev && r->status >= 400)
        status = r->status;
    r->status = status;
    const char *line = ostrel_get_status_line(status);
    if (line[0] - '0' != status / 100 || line[1] - '0' != status / 10 % 10 ||
        line[2] - '0' != status % 10)
        r->status_line = ostrel_psprintf(r->pool, "%d %s", status, class_reason(status));
    /* The headers are the application's: no type of the URI's or the
     * server's default where it gave none (a redirect, say). */
    r->content_type = nullptr;
    ostrel_table_setn(r->notes, "no-default-type", "1");
    for (SSize_t i = 0; i < n; i += 2) {
        const char *k = kv[(size_t)i], *v = kv[(size_t)i + 1];
        if (strcasecmp(k, "Content-Type") == 0)
            r->content_type = v;
        else
            ostrel_table_addn(r->headers_out, k, v);
    }
    return nullptr;
}

void tolvane_psgi_send_head(request_rec *r) {
    if (!r->sent_bodyct) {
        ostrel_send_http_header(r);
        tolvane_sent_header(r, 1);
    }
}

int tolvane_psgi_send_body(request_rec *r, SV *body) {
    dTHX;
    bool bodyless = status_without_body(r->status);
    if (SvROK(body) && SvTYPE(SvRV(body)) == SVt_PVAV && !SvOBJECT(SvRV(body))) {
        AV *av = (AV *)SvRV(body);
        SSize_t n = av_len(av) + 1;
        std::vector<std::pair<const char *, STRLEN>> parts;
        parts.reserve((size_t)n);
        long total = 0;
        /* The strings are sent where they are, unless Perl code runs while
         * they are gathered (a tied array, an object that stringifies):
         * it could change or free one already taken, so from then on each
         * is copied, those before it too. */
        bool copying = SvRMAGICAL((SV *)av);
        for (SSize_t i = 0; i < n; ++i) {
            SV **e = av_fetch(av, i, 0);
            if (!e || !SvOK(*e))
                continue;
            if (!copying && (SvGMAGICAL(*e) || SvAMAGIC(*e))) {
                copying = true;
                for (auto &p : parts)
                    p.first = ostrel_pstrndup(r->pool, p.first, p.second);
            }
            STRLEN len;
            const char *s = SvPVbyte(*e, len);
            if (len == 0)
                continue;
            parts.emplace_back(copying ? ostrel_pstrndup(r->pool, s, len) : s, len);
            total += (long)len;
        }
        /* A known length keeps the connection without chunking. */
        if (!bodyless && !has_length(r))
            ostrel_table_setn(r->headers_out, "Content-Length",
                              ostrel_psprintf(r->pool, "%ld", total));
        tolvane_psgi_send_head(r);
        if (r->header_only || bodyless)
            return 1;
        for (const auto &p : parts) {
            if (ostrel_rwrite(p.first, (int)p.second, r) < 0)
                break;
        }
        return 1;
    }
    if (PerlIO *pio = real_handle(aTHX_ body)) {
        int fd = PerlIO_fileno(pio);
        struct stat st;
        Off_t pos = PerlIO_tell(pio);
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pos >= 0) {
            long len = st.st_size > pos ? (long)(st.st_size - pos) : 0;
            if (!bodyless && !has_length(r))
                ostrel_table_setn(r->headers_out, "Content-Length",
                                  ostrel_psprintf(r->pool, "%ld", len));
            tolvane_psgi_send_head(r);
            if (!r->header_only && !bodyless && len > 0) {
                long sent = send_file_range(r, fd, pos, len);
                if (sent > 0)
                    PerlIO_seek(pio, pos + sent, SEEK_SET);
            }
            return 1;
        }
        return 0;
    }
    if (SvROK(body) && SvOBJECT(SvRV(body)))
        return 0;
    if (SvROK(body) && SvTYPE(SvRV(body)) == SVt_PVGV)
        return 0;
    invalid(aTHX_ "the body is not an array reference, a file handle or an object with getline");
}

int tolvane_psgi_send_path(request_rec *r, const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    bool bodyless = status_without_body(r->status);
    if (!bodyless && !has_length(r))
        ostrel_table_setn(r->headers_out, "Content-Length",
                          ostrel_psprintf(r->pool, "%ld", (long)st.st_size));
    tolvane_psgi_send_head(r);
    if (!r->header_only && !bodyless && st.st_size > 0)
        send_file_range(r, fd, 0, (long)st.st_size);
    close(fd);
    return 1;
}

long tolvane_psgi_write(request_rec *r, SV *data, int flush) {
    dTHX;
    tolvane_psgi_send_head(r);
    if (r->connection->aborted)
        return -1;
    long n = 0;
    if (data && SvOK(data)) {
        STRLEN len;
        const char *s = SvPVbyte(data, len);
        if (len > 0 && (n = ostrel_rwrite(s, (int)len, r)) < 0)
            return -1;
    }
    if (flush && ostrel_rflush(r) < 0)
        return -1;
    return n;
}

long tolvane_psgi_read(request_rec *r, SV *buf, long len, long offset) {
    dTHX;
    if (len < 0)
        croak("Negative length");
    if (SvREADONLY(buf))
        croak("%s", PL_no_modify);
    if (!SvOK(buf))
        sv_setpvs(buf, "");
    STRLEN cur;
    (void)SvPV_force(buf, cur);
    if (SvUTF8(buf))
        sv_utf8_downgrade(buf, FALSE);
    cur = SvCUR(buf);
    if (offset < 0) {
        if ((STRLEN)(-offset) > cur)
            croak("Offset outside string");
        offset += (long)cur;
    }
    /* The buffer grows with the data that arrives, not with what the
     * caller asks for: a length taken from a client's Content-Length
     * must not allocate memory the body never fills. */
    char *p = SvGROW(buf, (STRLEN)offset + 1);
    if ((STRLEN)offset > cur)
        std::memset(p + cur, 0, (STRLEN)offset - cur);
    /* Inviting a client that waits for "100 Continue", once. */
    if (r->read_length == 0)
        ostrel_should_client_block(r);
    long got = 0;
    while (got < len) {
        long step = got < READ_STEP ? READ_STEP : got;
        long want = len - got < step ? len - got : step;
        if (want > (1L << 30))
            want = 1L << 30;
        p = SvGROW(buf, (STRLEN)offset + (STRLEN)got + (STRLEN)want + 1);
        long n = ostrel_get_client_block(r, p + offset + got, (int)want);
        if (n < 0) {
            const char *why = r->notes ? ostrel_table_get(r->notes, "error-notes") : nullptr;
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r->server,
                             "psgi.input: the request body of %s could not be read%s%s",
                             r->uri ? r->uri : "", why ? ": " : "", why ? why : "");
            SvCUR_set(buf, (STRLEN)offset + (STRLEN)got);
            *SvEND(buf) = '\0';
            SvSETMAGIC(buf);
            return got > 0 ? got : -1;
        }
        if (n == 0)
            break;
        got += n;
    }
    SvCUR_set(buf, (STRLEN)offset + (STRLEN)got);
    *SvEND(buf) = '\0';
    SvPOK_only(buf);
    if (TAINTING_get)
        SvTAINTED_on(buf);
    SvSETMAGIC(buf);
    return got;
}

void tolvane_psgi_retire(request_rec *r) {
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_INFO | OSTREL_LOG_NOERRNO, r->server,
                     "psgix.harakiri: worker process %ld ends after its requests", (long)getpid());
    ostrel_child_retire();
}

int tolvane_psgi_serve(request_rec *r, SV *rsv, SV *app, HV *proto, SV *empty_input, SV **env_out,
                       SV **res_out) {
    dTHX;
    *env_out = *res_out = nullptr;
    int rc = ostrel_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    if (rc != OK)
        return rc;
    SV *env = tolvane_psgi_env(r, rsv, proto, empty_input);
    *env_out = env;
    HV *hv = (HV *)SvRV(env);
    SV **buffered = hv_fetchs(hv, "psgix.input.buffered", 0);
    if (!(buffered && SvTRUE(*buffered)) && !hv_exists(hv, "CONTENT_LENGTH", 14))
        return PSGI_CHUNKED;

    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    /* A copy: the application's $_[0] is an alias, and clearing it must
     * not free the hash read below. */
    XPUSHs(sv_2mortal(newRV_inc((SV *)hv)));
    PUTBACK;
    int count = call_sv(app, G_SCALAR | G_EVAL);
    SPAGAIN;
    SV *res = count == 1 ? POPs : &PL_sv_undef;
    *res_out = newSVsv(res);
    PUTBACK;
    FREETMPS;
    LEAVE;
    if (SvTRUE(ERRSV) || SvMAGICAL(ERRSV) || !SvOK(*res_out))
        return PSGI_IN_PERL;

    /* The common case, sent here: [$status, \@headers, \@body]. */
    res = *res_out;
    if (!SvROK(res) || SvTYPE(SvRV(res)) != SVt_PVAV || SvOBJECT(SvRV(res)))
        return PSGI_IN_PERL;
    AV *av = (AV *)SvRV(res);
    if (av_len(av) != 2)
        return PSGI_IN_PERL;
    SV **status = av_fetch(av, 0, 0), **headers = av_fetch(av, 1, 0), **body = av_fetch(av, 2, 0);
    if (!status || !headers || !body || !SvROK(*body) || SvTYPE(SvRV(*body)) != SVt_PVAV ||
        SvOBJECT(SvRV(*body)))
        return PSGI_IN_PERL;
    if (tolvane_psgi_set_head(r, *status, *headers))
        return PSGI_IN_PERL; /* the Perl side says what is wrong */
    /* Fetched again: a header's stringification may have changed the
     * response array. */
    body = av_fetch(av, 2, 0);
    if (!body || !SvROK(*body) || SvTYPE(SvRV(*body)) != SVt_PVAV || SvOBJECT(SvRV(*body))) {
        sv_2mortal(*env_out);
        sv_2mortal(*res_out);
        *env_out = *res_out = nullptr;
        invalid(aTHX_ "the body changed while the header was read");
    }
    tolvane_psgi_send_body(r, *body);
    SV **handlers = hv_fetchs(hv, "psgix.cleanup.handlers", 0);
    SV **commit = hv_fetchs(hv, "psgix.harakiri.commit", 0);
    if ((handlers && SvROK(*handlers) && SvTYPE(SvRV(*handlers)) == SVt_PVAV &&
         av_len((AV *)SvRV(*handlers)) >= 0) ||
        (commit && SvTRUE(*commit)))
        return PSGI_CLEANUP;
    return OK;
}
