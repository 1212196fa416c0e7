/*
 * The request class's output methods: the response header, the body
 * writers (print, write_client, write, send_fd), flushing, and OPEN of
 * the tied STDOUT. Everything
 * goes out through the server's response routines, which write the status
 * line and header fields (dropping any field that carries CR or LF), count
 * the bytes and mark the connection aborted when the client has gone; the
 * methods here only read that mark.
 *
 * Under PerlSendHeader On the first output of a handler is CGI output:
 * until the header counts as sent, print hands its text to the Perl
 * function Ostrel::send_cgi_header, which parses the header lines out of it
 * and sends the header. The parser itself is here (Ostrel.pm's
 * send_cgi_header calls it): the header may come in any number of pieces,
 * which are kept with the request until the empty line that ends them.
 *
 * print honours $, and $\ as Perl's own print does, and the layers that
 * binmode pushed on the tied STDOUT (:utf8, :encoding(...), :crlf), for
 * the rest of the request: the text goes through them before anything
 * else, the CGI header included, as it would through the layers of a CGI
 * program's standard output.
 * Runs in the interpreter with its lock held.
 */
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "interp/tolvane.h"

#include <perliol.h>

/* The output layers of a request's tied STDOUT, from the bottom up. A
 * layer turns the text it is given into bytes (an encoding) or changes
 * the bytes (crlf); the utf8 flag of the topmost layer, or of the handle
 * itself when no layer is pushed, says that characters leave it as UTF-8
 * rather than as single bytes. */
struct tolvane_out_layer {
    enum { ENCODING, CRLF } kind;
    const char *encoding; /* the Encode name, or null for UTF-8 */
    IV fallback;          /* Encode's check argument for it */
    bool utf8;
};
struct tolvane_out_layers {
    static constexpr int MAX = 16;
    bool utf8; /* the handle's own flag (binmode ':utf8' with no layer) */
    int n;
    tolvane_out_layer layer[MAX];
};

namespace {

/* The most write hands the server in one call. */
constexpr STRLEN WRITE_PIECE = 8192;

/* The largest piece the server's int-sized write takes at once. */
constexpr STRLEN MAX_RWRITE = 1u << 30;

bool connection_aborted(request_rec *r) {
    return !r->connection || r->connection->aborted;
}

/* One failed write of the server, for whoever debugs a vanished client. */
void report_write_error(request_rec *r) {
    int fd =
        r->connection && r->connection->client ? ostrel_bfileno(r->connection->client, B_WR) : -1;
    ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_DEBUG, r->server,
                     "tolvane: rwrite returned -1 (fd=%d, B_EOUT=%d)\n", fd,
                     connection_aborted(r) ? 8 : 0);
}

/* Hands len bytes to the server; the bytes it took, or -1 on a failure
 * (reported). */
long write_bytes(request_rec *r, const char *buf, STRLEN len) {
    long total = 0;
    do {
        STRLEN piece = len > MAX_RWRITE ? MAX_RWRITE : len;
        int n = ostrel_rwrite(buf, (int)piece, r);
        if (n < 0) {
            report_write_error(r);
            return total > 0 ? total : -1;
        }
        total += n;
        buf += n;
        len -= (STRLEN)n;
        if (n == 0)
            break;
    } while (len > 0);
    return total;
}

/* The scalar a data argument stands for: the referenced scalar when the
 * argument is a reference to a plain (unblessed, non-reference) scalar,
 * which saves a copy of large bodies; else the argument itself, so any
 * other reference prints as Perl writes references. */
SV *data_scalar(pTHX_ SV *sv) {
    if (!SvROK(sv))
        return sv;
    SV *target = SvRV(sv);
    if (SvOBJECT(target) || SvROK(target) || SvTYPE(target) > SVt_PVMG)
        return sv;
    return target;
}

/* ---- output layers ---- */

bool layers_active(const tolvane_out_layers *l) {
    return l && (l->n > 0 || l->utf8);
}

/* The operator a wide character is reported for: print, or what the
 * Perl side says it prints for (printf). */
const char *output_op(pTHX) {
    SV *op = get_sv("Ostrel::__PrintOp", 0);
    return op && SvOK(op) ? SvPV_nolen(op) : "print";
}

/* Characters as single bytes, as a handle without layers writes them; a
 * character above 255 leaves the whole text as UTF-8, with Perl's
 * warning. */
void chars_to_bytes(pTHX_ SV *sv) {
    if (!SvUTF8(sv))
        return;
    if (!sv_utf8_downgrade(sv, TRUE)) {
        Perl_ck_warner_d(aTHX_ packWARN(WARN_UTF8), "Wide character in %s", output_op(aTHX));
        SvUTF8_off(sv);
    }
}

/* Appends one value to text (which holds bytes) as a handle without
 * layers writes it; its get-magic runs once. */
void cat_as_bytes(pTHX_ SV *text, SV *item) {
    STRLEN len;
    const char *p = SvPV(item, len);
    if (!SvUTF8(item)) {
        sv_catpvn_nomg(text, p, len);
        return;
    }
    SV *copy = sv_2mortal(newSVpvn_flags(p, len, SVf_UTF8));
    chars_to_bytes(aTHX_ copy);
    p = SvPV_nomg(copy, len);
    sv_catpvn_nomg(text, p, len);
}

/* A value that print cannot hand over as it is: characters to turn into
 * bytes, or magic whose value is known only once fetched. */
bool needs_bytes(SV *sv) {
    return SvUTF8(sv) || SvGMAGICAL(sv);
}

void chars_to_utf8(pTHX_ SV *sv) {
    sv_utf8_upgrade(sv);
    SvUTF8_off(sv);
}

/* Encode::encode(name, sv, fallback): the bytes of sv's characters. */
void encode_chars(pTHX_ SV *sv, const tolvane_out_layer &l) {
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    XPUSHs(sv_2mortal(newSVpv(l.encoding, 0)));
    XPUSHs(sv_2mortal(newSVsv(sv)));
    XPUSHs(sv_2mortal(newSViv(l.fallback)));
    PUTBACK;
    int count = call_pv("Encode::encode", G_SCALAR);
    SPAGAIN;
    SV *bytes = count > 0 ? POPs : &PL_sv_undef;
    sv_setsv(sv, bytes);
    PUTBACK;
    FREETMPS;
    LEAVE;
    if (!SvOK(sv))
        sv_setpvs(sv, "");
    SvUTF8_off(sv);
}

void lf_to_crlf(pTHX_ SV *sv) {
    STRLEN len;
    const char *p = SvPV(sv, len);
    STRLEN lf = 0;
    for (STRLEN i = 0; i < len; ++i)
        lf += p[i] == '\n';
    if (!lf)
        return;
    SV *out = sv_2mortal(newSV(len + lf + 1));
    char *w = SvPVX(out);
    for (STRLEN i = 0; i < len; ++i) {
        if (p[i] == '\n')
            *w++ = '\r';
        *w++ = p[i];
    }
    *w = '\0';
    SvCUR_set(out, len + lf);
    SvPOK_only(out);
    sv_setsv(sv, out);
}

/* Sends the text in sv through the layers, from the top one down. */
void apply_layers(pTHX_ const tolvane_out_layers *l, SV *sv) {
    bool chars = true;
    for (int i = l->n - 1; i >= 0; --i) {
        const tolvane_out_layer &layer = l->layer[i];
        if (layer.kind == tolvane_out_layer::ENCODING) {
            /* bytes from a layer above count as characters here */
            if (layer.encoding)
                encode_chars(aTHX_ sv, layer);
            else
                chars_to_utf8(aTHX_ sv);
        } else {
            if (chars) {
                if (layer.utf8)
                    chars_to_utf8(aTHX_ sv);
                else
                    chars_to_bytes(aTHX_ sv);
            }
            lf_to_crlf(aTHX_ sv);
        }
        chars = false;
    }
    if (chars) {
        if (l->utf8)
            chars_to_utf8(aTHX_ sv);
        else
            chars_to_bytes(aTHX_ sv);
    }
}

/* An encoding name that means UTF-8. */
bool is_utf8_name(const char *name, size_t len) {
    static const char *const names[] = {"utf8", "utf-8", "utf-8-strict", "utf_8"};
    for (const char *n : names) {
        if (std::strlen(n) == len && strncasecmp(n, name, len) == 0)
            return true;
    }
    return false;
}

/* Resolves an encoding through Encode, as binmode's :encoding does: its
 * canonical name, or null with Perl's warning when Encode does not know
 * it. The fallback is PerlIO's own. */
const char *find_encoding(pTHX_ pool *p, const char *name, size_t len, IV *fallback) {
    SV *want = sv_2mortal(newSVpvn(name, len));
    sv_setsv(get_sv("Ostrel::__Encoding", GV_ADD), want);
    const char *canonical = nullptr;
    ENTER;
    save_scalar(PL_errgv); /* the script's $@ stays as it was */
    SV *found = eval_pv("require Encode; require PerlIO::encoding;"
                        " my $e = Encode::find_encoding($Ostrel::__Encoding);"
                        " $e ? $e->name : undef",
                        FALSE);
    if (!SvTRUE(ERRSV) && found && SvOK(found))
        canonical = ostrel_pstrdup(p, SvPV_nolen(found));
    LEAVE;
    if (!canonical) {
        Perl_ck_warner(aTHX_ packWARN(WARN_IO), "Cannot find encoding \"%" SVf "\"", SVfARG(want));
        return nullptr;
    }
    SV *fb = get_sv("PerlIO::encoding::fallback", 0);
    *fallback = fb && SvOK(fb) ? SvIV(fb) : 0;
    return canonical;
}

/* The text print writes: the data joined by $, and ended by $\, through
 * the layers. Null when none of that applies, and the data go out as they
 * are. */
SV *print_text(pTHX_ const perl_req_rec *rr, SV **data, int ndata) {
    const tolvane_out_layers *layers = rr ? rr->out_layers : nullptr;
    SV *ofs = PL_ofsgv ? GvSV(PL_ofsgv) : nullptr;
    bool sep = ofs && SvOK(ofs) && ndata > 1;
    bool ors = PL_ors_sv && SvOK(PL_ors_sv);
    bool layered = layers_active(layers);
    bool bytes = false;
    for (int i = 0; !layered && !bytes && i < ndata; ++i)
        bytes = needs_bytes(data_scalar(aTHX_ data[i]));
    if (!sep && !ors && !layered && !bytes)
        return nullptr;
    SV *text = sv_2mortal(newSVpvs(""));
    if (!layered) {
        /* Each value on its own, as Perl's print writes them: a wide
         * character makes UTF-8 of that value only. */
        for (int i = 0; i < ndata; ++i) {
            if (i > 0 && sep)
                cat_as_bytes(aTHX_ text, ofs);
            cat_as_bytes(aTHX_ text, data_scalar(aTHX_ data[i]));
        }
        if (ors)
            cat_as_bytes(aTHX_ text, PL_ors_sv);
        return text;
    }
    for (int i = 0; i < ndata; ++i) {
        if (i > 0 && sep)
            sv_catsv(text, ofs);
        sv_catsv(text, data_scalar(aTHX_ data[i]));
    }
    if (ors)
        sv_catsv(text, PL_ors_sv);
    apply_layers(aTHX_ layers, text);
    return text;
}

void count_output(request_rec *r, long long n) {
    if (perl_req_rec *rr = tolvane_req_rec(r, 1))
        rr->out_bytes += n;
}

/* The CGI mode of print: the text goes to Ostrel::send_cgi_header, with
 * $Ostrel::__SendHeader set while it runs. An exception leaves it set. */
void print_cgi(pTHX_ SV *rsv, SV **data, int ndata) {
    SV *text = sv_2mortal(newSV(0));
    if (ndata == 1)
        sv_setsv(text, data[0]);
    else
        tolvane_join_values(text, &PL_sv_no, data, data + ndata - 1);
    SV *flag = get_sv("Ostrel::__SendHeader", GV_ADD);
    sv_setiv(flag, 1);
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    XPUSHs(rsv);
    XPUSHs(text);
    PUTBACK;
    call_pv("Ostrel::send_cgi_header", G_SCALAR | G_DISCARD);
    FREETMPS;
    LEAVE;
    sv_setiv(flag, 0);
}

/* ---- CGI header parsing ---- */

/* The most header text a CGI script may print before its empty line,
 * unless $Ostrel::CGIHeaderLimit says otherwise. */
constexpr size_t CGI_HEADER_LIMIT = 16384;

size_t cgi_header_limit(pTHX) {
    SV *sv = get_sv("Ostrel::CGIHeaderLimit", 0);
    if (!sv || !SvOK(sv))
        return CGI_HEADER_LIMIT;
    IV v = SvIV(sv);
    return v < 0 ? 0 : (size_t)v;
}

/* A control character other than tab: never allowed in a field value. */
bool has_control(const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)s[i];
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return true;
    }
    return false;
}

/* A header text for the log: quoted, at most 80 bytes, controls shown as
 * escapes. */
const char *shown(pool *p, const char *s, size_t n) {
    size_t lim = n > 80 ? 80 : n;
    char *out = (char *)ostrel_palloc(p, lim * 4 + 6);
    char *w = out;
    *w++ = '"';
    for (size_t i = 0; i < lim; ++i) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c == 0x7f)
            w += std::snprintf(w, 5, "\\x%02x", c);
        else
            *w++ = (char)c;
    }
    if (n > 80) {
        std::memcpy(w, "...", 3);
        w += 3;
    }
    *w++ = '"';
    *w = '\0';
    return out;
}

/* "HTTP/d.d" and blanks, then a three-digit status: the status line a
 * non-parsed-header script prints first. Returns where the status
 * begins, or null. */
const char *status_line_status(const char *s, size_t n) {
    if (n < 9 || std::memcmp(s, "HTTP/", 5) != 0 || !isDIGIT(s[5]) || s[6] != '.' ||
        !isDIGIT(s[7]) || (s[8] != ' ' && s[8] != '\t'))
        return nullptr;
    size_t i = 8;
    while (i < n && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    if (n - i < 3 || !isDIGIT(s[i]) || !isDIGIT(s[i + 1]) || !isDIGIT(s[i + 2]))
        return nullptr;
    if (n - i > 3 && s[i + 3] != ' ' && s[i + 3] != '\t')
        return nullptr;
    return s + i;
}

/* Checks one header line and adds it to the request's fields; returns the
 * reason it is malformed, or null. */
const char *add_cgi_field(request_rec *r, perl_req_rec *rr, const char *line, size_t n) {
    pool *p = r->pool;
    bool first = ostrel_table_elts(rr->cgi_fields)->nelts == 0;
    if (first) {
        if (const char *st = status_line_status(line, n)) {
            size_t vlen = n - (size_t)(st - line);
            if (has_control(st, vlen))
                return "CGI status line has a control character in it";
            ostrel_table_addn(rr->cgi_fields, "Status", ostrel_pstrndup(p, st, vlen));
            return nullptr;
        }
    }
    const char *colon = (const char *)std::memchr(line, ':', n);
    if (!colon)
        return ostrel_pstrcat(p, "CGI header line without a colon: ", shown(p, line, n), nullptr);
    size_t klen = (size_t)(colon - line);
    bool token = klen > 0;
    for (size_t i = 0; token && i < klen; ++i)
        token = tolvane_token_char((unsigned char)line[i]);
    if (!token)
        return ostrel_pstrcat(p, "CGI header name is not a token: ", shown(p, line, klen), nullptr);
    const char *v = colon + 1, *end = line + n;
    while (v < end && (*v == ' ' || *v == '\t'))
        ++v;
    while (end > v && (end[-1] == ' ' || end[-1] == '\t'))
        --end;
    char *key = ostrel_pstrndup(p, line, klen);
    if (has_control(v, (size_t)(end - v)))
        return ostrel_psprintf(p, "CGI header %s has a control character in its value", key);
    ostrel_table_addn(rr->cgi_fields, key, ostrel_pstrndup(p, v, (size_t)(end - v)));
    return nullptr;
}

/* Appends n bytes to the begun line kept for the next piece of output. */
void keep_cgi_partial(request_rec *r, perl_req_rec *rr, const char *s, size_t n) {
    size_t need = rr->cgi_partial_len + n;
    if (need > rr->cgi_partial_cap) {
        size_t cap = rr->cgi_partial_cap ? rr->cgi_partial_cap : 256;
        while (cap < need)
            cap *= 2;
        char *grown = (char *)ostrel_palloc(r->pool, cap);
        if (rr->cgi_partial_len)
            std::memcpy(grown, rr->cgi_partial, rr->cgi_partial_len);
        rr->cgi_partial = grown;
        rr->cgi_partial_cap = cap;
    }
    if (n)
        std::memcpy(rr->cgi_partial + rr->cgi_partial_len, s, n);
    rr->cgi_partial_len = need;
}

void forget_cgi_header(perl_req_rec *rr) {
    rr->cgi_partial_len = 0;
    rr->cgi_seen = 0;
    rr->cgi_fields = nullptr;
    rr->cgi_pending = 0;
}

bool autoflush_selected(pTHX) {
    return PL_defoutgv && GvIOp(PL_defoutgv) && (IoFLAGS(GvIOp(PL_defoutgv)) & IOf_FLUSH);
}

} // namespace

void tolvane_send_http_header(request_rec *r, SV *type) {
    dTHX;
    if (!r)
        return;
    if (type)
        r->content_type = ostrel_pstrdup(r->pool, SvOK(type) ? SvPV_nolen(type) : "");
    ostrel_send_http_header(r);
    tolvane_sent_header(r, 1);
}

/* The server writes the status line and its own fields (Date, Server)
 * once per response; send_http_header then writes the rest. */
void tolvane_basic_http_header(request_rec *r) {
    if (r)
        ostrel_basic_http_header(r);
}

namespace {

/* print's output once $, $\ and the layers are applied: to the CGI
 * header parser until the header is sent, then to the client. */
void print_data(pTHX_ SV *rsv, request_rec *r, SV **data, int ndata) {
    if (!tolvane_sent_header(r, 0)) {
        print_cgi(aTHX_ rsv, data, ndata);
    } else {
        ostrel_soft_timeout("tolvane: Ostrel->print", r);
        tolvane_write_client(r, data, ndata);
        if (autoflush_selected(aTHX))
            ostrel_rflush(r);
        ostrel_kill_timeout(r);
    }
}

/* print_data, with the bytes counted for tell. The text the CGI header
 * parser finds after the header goes to print_data alone: it was counted
 * when it was printed. */
void print_counted(pTHX_ SV *rsv, request_rec *r, SV **data, int ndata) {
    long long n = 0;
    for (int i = 0; i < ndata; ++i) {
        STRLEN len;
        (void)SvPV_nomg(data_scalar(aTHX_ data[i]), len);
        n += (long long)len;
    }
    count_output(r, n);
    print_data(aTHX_ rsv, r, data, ndata);
}

} // namespace

int tolvane_print(SV *rsv, request_rec *r, SV **data, int ndata) {
    dTHX;
    if (!r)
        return 0;
    perl_req_rec *rr = tolvane_req_rec(r, 0);
    if (rr && rr->child_out) {
        /* The drain prints, which runs Perl on this stack and may move
         * it: data (the caller's arguments on it) is found again. */
        SSize_t at = data - PL_stack_base;
        tolvane_child_output_drain(r);
        data = PL_stack_base + at;
    }
    if (SV *text = print_text(aTHX_ rr, data, ndata))
        print_counted(aTHX_ rsv, r, &text, 1);
    else
        print_counted(aTHX_ rsv, r, data, ndata);
    return connection_aborted(r) ? 0 : 1;
}

void tolvane_print_bytes(request_rec *r, const char *buf, size_t len) {
    dTHX;
    if (!r || len == 0)
        return;
    SV *data = sv_2mortal(newSVpvn(buf, len));
    print_counted(aTHX_ tolvane_request_rec2sv(r), r, &data, 1);
}

long long tolvane_tell(request_rec *r) {
    perl_req_rec *rr = r ? tolvane_req_rec(r, 0) : nullptr;
    return rr ? rr->out_bytes : 0;
}

/* OPEN on the tied STDOUT: the tie goes and STDOUT is opened as asked. */
int tolvane_open(SV *self, SV *arg1, SV *arg2) {
    dTHX;
    GV *gv = gv_fetchpv("STDOUT", GV_ADD, SVt_PVIO);
    IO *io = GvIOn(gv);
    sv_unmagic((SV *)io, PERL_MAGIC_tiedscalar);
    SV *name = arg1;
    if (arg2 && SvTRUE(self)) {
        name = sv_2mortal(newSVsv(arg1));
        sv_catsv(name, arg2);
    }
    STRLEN len;
    const char *n = SvPV(name, len);
    return Perl_do_open(aTHX_ gv, n, (I32)len, FALSE, 0, 0, nullptr) ? 1 : 0;
}

int tolvane_binmode(request_rec *r, SV *layer) {
    dTHX;
    perl_req_rec *rr = r ? tolvane_req_rec(r, 1) : nullptr;
    if (!rr)
        return 0;
    if (!rr->out_layers)
        rr->out_layers = (tolvane_out_layers *)ostrel_pcalloc(r->pool, sizeof(tolvane_out_layers));
    /* Changes are made on a copy: a layer that fails leaves the handle as
     * it was. */
    tolvane_out_layers next = *rr->out_layers;
    STRLEN len = 0;
    const char *p = layer && SvOK(layer) ? SvPV(layer, len) : ":raw";
    if (!layer || !SvOK(layer))
        len = 4;
    const char *end = p + len;
    while (p < end) {
        while (p < end && (isSPACE(*p) || *p == ':'))
            ++p;
        if (p >= end)
            break;
        const char *name = p;
        while (p < end && (isWORDCHAR(*p)))
            ++p;
        size_t nlen = (size_t)(p - name);
        const char *arg = nullptr;
        size_t alen = 0;
        if (p < end && *p == '(') {
            arg = ++p;
            while (p < end && *p != ')')
                ++p;
            if (p >= end) {
                Perl_ck_warner(aTHX_ packWARN(WARN_LAYER),
                               "Argument list not closed for PerlIO layer \"%.*s\"", (int)nlen,
                               name);
                return 0;
            }
            alen = (size_t)(p - arg);
            ++p;
        }
        auto is = [&](const char *want) {
            return std::strlen(want) == nlen && std::strncmp(want, name, nlen) == 0;
        };
        tolvane_out_layer *top = next.n > 0 ? &next.layer[next.n - 1] : nullptr;
        if (is("raw")) {
            next.n = 0;
            next.utf8 = false;
        } else if (is("bytes")) {
            if (top && top->kind == tolvane_out_layer::CRLF)
                top->utf8 = false;
            else if (!top)
                next.utf8 = false;
        } else if (is("utf8")) {
            if (top)
                top->utf8 = true;
            else
                next.utf8 = true;
        } else if (is("pop")) {
            if (next.n > 0)
                --next.n;
        } else if (is("crlf") || is("encoding")) {
            if (next.n >= tolvane_out_layers::MAX) {
                Perl_ck_warner(aTHX_ packWARN(WARN_LAYER), "Too many layers on STDOUT");
                return 0;
            }
            tolvane_out_layer l{};
            if (is("crlf")) {
                l.kind = tolvane_out_layer::CRLF;
            } else {
                l.kind = tolvane_out_layer::ENCODING;
                l.utf8 = true;
                while (alen > 0 && isSPACE(*arg))
                    ++arg, --alen;
                while (alen > 0 && isSPACE(arg[alen - 1]))
                    --alen;
                if (!is_utf8_name(arg, alen)) {
                    l.encoding = find_encoding(aTHX_ r->pool, arg, alen, &l.fallback);
                    if (!l.encoding)
                        return 0;
                }
            }
            next.layer[next.n++] = l;
        } else if (is("unix") || is("perlio") || is("stdio") || is("scalar")) {
            /* the handle's own buffering: nothing to do */
        } else {
            Perl_ck_warner(aTHX_ packWARN(WARN_LAYER), "Unknown PerlIO layer \"%.*s\"", (int)nlen,
                           name);
            return 0;
        }
    }
    *rr->out_layers = next;
    return 1;
}

/* Parses the CGI header out of a handler's output. The header lines are
 * kept until the empty line (LF or CR LF) that ends them; then each is
 * applied as cgi_header_out applies it, the header is sent (unless a local
 * Location made the request an internal redirect, which counts it as sent)
 * and the rest of the text is the body. A malformed header croaks with
 * "malformed header from script URI: reason", and so does every later
 * call for the request. */
void tolvane_send_cgi_header(SV *rsv, request_rec *r, SV *text) {
    dTHX;
    perl_req_rec *rr = r ? tolvane_req_rec(r, 1) : nullptr;
    if (!rr)
        return;
    if (rr->cgi_error)
        croak("%s", rr->cgi_error);
    STRLEN len = 0;
    const char *t = text && SvOK(text) ? SvPV(text, len) : "";
    if (!rr->cgi_fields)
        rr->cgi_fields = ostrel_make_table(r->pool, 8);
    size_t limit = cgi_header_limit(aTHX);
    /* used: the header bytes taken so far, this text's included */
    size_t used = rr->cgi_seen, pos = 0;
    const char *why = nullptr;
    bool ended = false;
    for (;;) {
        const char *nl = (const char *)std::memchr(t + pos, '\n', len - pos);
        size_t take = nl ? (size_t)(nl - (t + pos)) + 1 : len - pos;
        if (used + rr->cgi_partial_len + take > limit) {
            why =
                ostrel_psprintf(r->pool, "CGI header longer than %lu bytes", (unsigned long)limit);
            break;
        }
        if (!nl) {
            /* a line begun: kept for the next piece; a header begun (any
             * byte of it) and never ended is an error when the handler
             * returns */
            keep_cgi_partial(r, rr, t + pos, take);
            rr->cgi_seen = used;
            rr->cgi_pending = used + rr->cgi_partial_len > 0;
            return;
        }
        const char *line = t + pos;
        size_t n = take - 1;
        if (rr->cgi_partial_len) {
            keep_cgi_partial(r, rr, line, take);
            line = rr->cgi_partial;
            n = rr->cgi_partial_len - 1;
            rr->cgi_partial_len = 0;
        }
        used += n + 1;
        pos += take;
        if (n > 0 && line[n - 1] == '\r')
            --n;
        if (n == 0) {
            ended = true;
            break;
        }
        if ((why = add_cgi_field(r, rr, line, n)))
            break;
    }
    if (!ended) {
        rr->cgi_error = ostrel_pstrcat(r->pool, "malformed header from script ",
                                       r->uri ? r->uri : "", ": ", why, "\n", nullptr);
        forget_cgi_header(rr);
        croak("%s", rr->cgi_error);
    }

    table *fields = rr->cgi_fields;
    forget_cgi_header(rr);
    const array_header *arr = ostrel_table_elts(fields);
    const table_entry *e = (const table_entry *)arr->elts;
    bool typed = false, located = false;
    for (int i = 0; i < arr->nelts; ++i) {
        typed = typed || strcasecmp(e[i].key, "Content-Type") == 0;
        located = located || strcasecmp(e[i].key, "Location") == 0;
        tolvane_apply_cgi_header(r, e[i].key, e[i].val);
    }
    if (tolvane_sent_header(r, 0))
        return;
    /* A redirect (or a 201) that names no type of its own: the type of
     * the server's own redirect bodies, not the one the script's file has. */
    if (located && !typed)
        r->content_type = "text/html; charset=iso-8859-1";
    tolvane_send_http_header(r, nullptr);
    if (pos < len) {
        /* the rest of a text print has already made ready */
        SV *body = sv_2mortal(newSVpvn(t + pos, len - pos));
        print_data(aTHX_ rsv, r, &body, 1);
    }
}

bool tolvane_cgi_header_unfinished(request_rec *r) {
    perl_req_rec *rr = tolvane_req_rec(r, 0);
    return rr && rr->cgi_pending;
}

long tolvane_write_client(request_rec *r, SV **data, int ndata) {
    dTHX;
    if (!r || connection_aborted(r))
        return 0;
    long total = 0;
    for (int i = 0; i < ndata; ++i) {
        STRLEN len;
        const char *buf = SvPV(data_scalar(aTHX_ data[i]), len);
        if (len == 0)
            continue;
        long n = write_bytes(r, buf, len);
        if (n < 0)
            break;
        total += n;
        if ((STRLEN)n < len)
            break;
    }
    return total;
}

SV *tolvane_write(request_rec *r, SV *buffer, SV *length, SV *offset) {
    dTHX;
    if (!r || connection_aborted(r))
        return newSV(0);
    perl_req_rec *rr = tolvane_req_rec(r, 0);
    if (rr && rr->child_out)
        tolvane_child_output_drain(r);
    /* The numbers first: their magic or overloading may run Perl code,
     * which could change the buffer once its string is taken. */
    IV off = offset ? SvIV(offset) : 0;
    IV want = length ? SvIV(length) : -1;
    STRLEN size;
    const char *buf = SvPV(buffer, size);
    if (SvUTF8(buffer)) {
        /* As syswrite on a handle without layers: characters below 256 as
         * single bytes, and a wider one is an error. */
        SV *copy = sv_2mortal(newSVpvn_flags(buf, size, SVf_UTF8));
        if (!sv_utf8_downgrade(copy, TRUE))
            croak("Wide character in syswrite");
        buf = SvPV_nomg(copy, size);
    }
    /* Offset and length are kept inside the string: a negative offset
     * counts from its end, as in syswrite. */
    if (off < 0)
        off = (IV)size + off < 0 ? 0 : (IV)size + off;
    if ((STRLEN)off > size)
        off = (IV)size;
    STRLEN left = size - (STRLEN)off;
    if (want >= 0 && (STRLEN)want < left)
        left = (STRLEN)want;
    buf += off;
    long total = 0;
    while (left > 0) {
        STRLEN piece = left > WRITE_PIECE ? WRITE_PIECE : left;
        int n = ostrel_rwrite(buf, (int)piece, r);
        if (n < 0) {
            report_write_error(r);
            break;
        }
        if (n == 0)
            break;
        total += n;
        buf += n;
        left -= (STRLEN)n;
    }
    count_output(r, total);
    return newSViv(total);
}

int tolvane_rflush(request_rec *r) {
    return r ? ostrel_rflush(r) : -1;
}

long tolvane_send_fd(request_rec *r, SV *handle, long length) {
    dTHX;
    IO *io = sv_2io(handle);
    PerlIO *pio = io ? IoIFP(io) : nullptr;
    FILE *f = pio ? PerlIO_findFILE(pio) : nullptr;
    if (!f)
        croak("send_fd: NULL filehandle (hint: did you check the return value of open?)");
    if (!r)
        return 0;
    return ostrel_send_fd_length(f, r, length);
}

/* ---- write with a format ----
 *
 * Perl's write prints a format's lines to the handle's own output stream,
 * past any tie. For a handle tied to a request the stream is set aside
 * while the format runs: the lines go to a scratch stream in memory, and
 * from there into the response as print would send them (CGI header,
 * layers), once the format has run. Perl's own accounting of lines and
 * pages stays with the handle. */

namespace {

struct format_swap {
    IO *io;
    PerlIO *saved;   /* the handle's own output stream */
    PerlIO *scratch; /* where the format writes meanwhile */
    SV *buffer;
    bool done;
};

Perl_ppaddr_t orig_pp_enterwrite = nullptr;
Perl_ppaddr_t orig_pp_leavewrite = nullptr;
/* The writes in progress, innermost last (a format may write another). */
format_swap *swaps[16];
int nswaps = 0;

/* The request object io is tied to, or null; *discard is set for the
 * object that drops a script's output after an internal redirect. */
SV *request_tie(pTHX_ IO *io, bool *discard = nullptr) {
    MAGIC *mg = io && SvMAGICAL((SV *)io) ? mg_find((SV *)io, PERL_MAGIC_tiedscalar) : nullptr;
    SV *obj = mg ? mg->mg_obj : nullptr;
    if (!obj || !sv_isobject(obj))
        return nullptr;
    if (discard && sv_derived_from(obj, "Ostrel::FakeRequest")) {
        *discard = true;
        return obj;
    }
    return sv_derived_from(obj, "Ostrel") ? obj : nullptr;
}

bool layers_utf8(const tolvane_out_layers *l) {
    return l->n > 0 ? l->layer[l->n - 1].utf8 : l->utf8;
}

/* Puts the handle's stream back; runs when the write is over, or when the
 * scope it began in is left by an error. */
void end_swap(pTHX_ void *data) {
    auto *sw = static_cast<format_swap *>(data);
    if (!sw->done) {
        IoOFP(sw->io) = sw->saved;
        PerlIO_close(sw->scratch);
        sw->done = true;
    }
    for (int i = nswaps - 1; i >= 0; --i) {
        if (swaps[i] == sw) {
            for (int j = i; j + 1 < nswaps; ++j)
                swaps[j] = swaps[j + 1];
            --nswaps;
            break;
        }
    }
    SvREFCNT_dec(sw->buffer);
    delete sw;
}

OP *output_pp_enterwrite(pTHX) {
    GV *gv = (PL_op->op_private & OPpARG4_MASK) ? (GV *)*PL_stack_sp : PL_defoutgv;
    if (!gv || !isGV_with_GP(gv))
        gv = PL_defoutgv;
    IO *io = gv ? GvIO(gv) : nullptr;
    bool discard = false;
    SV *obj = io && nswaps < (int)(sizeof swaps / sizeof *swaps) ? request_tie(aTHX_ io, &discard)
                                                                 : nullptr;
    request_rec *r = obj && !discard ? sv2request_rec(obj, "Ostrel", nullptr) : nullptr;
    if (r || discard) {
        SV *buffer = newSVpvs("");
        SV *ref = sv_2mortal(newRV_inc(buffer));
        PerlIO *scratch = PerlIO_openn(aTHX_ nullptr, "w", -1, 0, 0, nullptr, 1, &ref);
        if (scratch) {
            perl_req_rec *rr = r ? tolvane_req_rec(r, 0) : nullptr;
            /* Under a UTF-8 layer Perl writes characters as UTF-8, without
             * the warning a handle without one gives. */
            if (r && rr && layers_active(rr->out_layers) && layers_utf8(rr->out_layers))
                PerlIOBase(scratch)->flags |= PERLIO_F_UTF8;
            auto *sw = new format_swap{io, IoOFP(io), scratch, buffer, false};
            IoOFP(io) = scratch;
            swaps[nswaps++] = sw;
            SAVEDESTRUCTOR_X(end_swap, sw);
        } else {
            SvREFCNT_dec(buffer);
        }
    }
    return orig_pp_enterwrite(aTHX);
}

OP *output_pp_leavewrite(pTHX) {
    GV *gv = CX_CUR()->blk_format.gv;
    IO *io = gv ? GvIOp(gv) : nullptr;
    format_swap *sw = nullptr;
    for (int i = nswaps - 1; i >= 0 && !sw; --i)
        if (swaps[i]->io == io && !swaps[i]->done)
            sw = swaps[i];
    OP *next = orig_pp_leavewrite(aTHX);
    if (!sw)
        return next;
    PerlIO_flush(sw->scratch);
    IoOFP(sw->io) = sw->saved;
    PerlIO_close(sw->scratch);
    sw->done = true;
    SV *obj = request_tie(aTHX_ sw->io);
    request_rec *r = obj ? sv2request_rec(obj, "Ostrel", nullptr) : nullptr;
    if (!r || SvCUR(sw->buffer) == 0)
        return next;
    SV *text = sv_2mortal(newSVsv(sw->buffer));
    SvCUR_set(sw->buffer, 0);
    perl_req_rec *rr = tolvane_req_rec(r, 0);
    if (rr && rr->child_out)
        tolvane_child_output_drain(r);
    if (rr && layers_active(rr->out_layers)) {
        if (layers_utf8(rr->out_layers))
            sv_utf8_decode(text);
        apply_layers(aTHX_ rr->out_layers, text);
    }
    print_counted(aTHX_ obj, r, &text, 1);
    return next;
}

} // namespace

void tolvane_output_install(pTHX) {
    tolvane_replace_op(OP_ENTERWRITE, output_pp_enterwrite, &orig_pp_enterwrite);
    tolvane_replace_op(OP_LEAVEWRITE, output_pp_leavewrite, &orig_pp_leavewrite);
}

void tolvane_output_remove(void) {
    tolvane_restore_op(OP_ENTERWRITE, output_pp_enterwrite, orig_pp_enterwrite);
    tolvane_restore_op(OP_LEAVEWRITE, output_pp_leavewrite, orig_pp_leavewrite);
}
