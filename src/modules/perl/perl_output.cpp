/*
 * The request class's output methods: the response header, the body
 * writers (print, write_client, write, send_fd) and flushing. Everything
 * goes out through the server's response routines, which write the status
 * line and header fields (dropping any field that carries CR or LF), count
 * the bytes and mark the connection aborted when the client has gone; the
 * methods here only read that mark.
 *
 * Under PerlSendHeader On the first output of a handler is CGI output:
 * until the header counts as sent, print hands its text to the Perl
 * function Ostrel::send_cgi_header, which parses the header lines out of it
 * and sends the header. Runs in the interpreter with its lock held.
 */
#include "tolvane.h"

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

/* The CGI mode of print: the text goes to Ostrel::send_cgi_header, with
 * $Ostrel::__SendHeader set while it runs. An exception leaves it set. */
void print_cgi(pTHX_ SV *rsv, SV **data, int ndata) {
    SV *text = sv_2mortal(newSV(0));
    if (ndata == 1)
        sv_setsv(text, data[0]);
    else
        join_values(text, &PL_sv_no, data, data + ndata - 1);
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
    perl_sent_header(r, 1);
}

/* The server writes the status line and its own fields (Date, Server)
 * once per response; send_http_header then writes the rest. */
void tolvane_basic_http_header(request_rec *r) {
    if (r)
        ostrel_basic_http_header(r);
}

int tolvane_print(SV *rsv, request_rec *r, SV **data, int ndata) {
    dTHX;
    if (!r)
        return 0;
    if (!perl_sent_header(r, 0)) {
        print_cgi(aTHX_ rsv, data, ndata);
    } else {
        ostrel_soft_timeout("tolvane: Ostrel->print", r);
        tolvane_write_client(r, data, ndata);
        if (autoflush_selected(aTHX))
            ostrel_rflush(r);
        ostrel_kill_timeout(r);
    }
    return connection_aborted(r) ? 0 : 1;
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
    STRLEN size;
    const char *buf = SvPV(buffer, size);
    /* Offset and length are kept inside the string: a negative offset
     * counts from its end, as in syswrite. */
    IV off = offset ? SvIV(offset) : 0;
    if (off < 0)
        off = (IV)size + off < 0 ? 0 : (IV)size + off;
    if ((STRLEN)off > size)
        off = (IV)size;
    STRLEN left = size - (STRLEN)off;
    IV want = length ? SvIV(length) : -1;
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
