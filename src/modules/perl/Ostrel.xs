/*
 * The request class Ostrel: the request object's core methods. This first
 * set covers the current request (request), the handler stack and control
 * methods the module core relies on (push_handlers, current_callback,
 * sent_header, seqno, exit, get_handlers, stash_rgy_endav,
 * clear_rgy_endav), the tie methods of the standard output
 * (PRINT), and the basic request fields and output (uri, filename, args,
 * path_info, method, content_type, handler, status, notes, header_in,
 * header_out, dir_config, send_http_header, print).
 *
 * A method given a value that is no request of this class (the literal
 * undef, a foreign object) sees no record and answers undef or does
 * nothing.
 */
#include "tolvane.h"

/* The string fields reachable through the accessor below, by selector. */
static char **request_string_field(request_rec *r, int ix)
{
    switch (ix) {
    case 0: return &r->uri;
    case 1: return &r->filename;
    case 2: return &r->args;
    case 3: return &r->path_info;
    case 4: return (char **)&r->method;
    case 5: return (char **)&r->content_type;
    case 6: return (char **)&r->handler;
    default: return NULL;
    }
}

/* Returns the old value of a string field and, given a new value, stores
 * a copy of it in the request's pool. */
static SV *request_string_accessor(pTHX_ request_rec *r, int ix, SV *val)
{
    if (!r)
        return newSV(0);
    char **field = request_string_field(r, ix);
    SV *old = *field ? newSVpv(*field, 0) : newSV(0);
    if (val) {
        *field = SvOK(val) ? ostrel_pstrdup(r->pool, SvPV_nolen(val)) : NULL;
        if (ix == 4 && *field)
            r->method_number = ostrel_method_number_of(*field);
    }
    return old;
}

/* Header values reach the client verbatim: refuse line breaks in them. */
static void check_header_text(pTHX_ const char *key, const char *val)
{
    if ((key && strpbrk(key, "\r\n")) || (val && strpbrk(val, "\r\n")))
        croak("header text must not contain CR or LF");
}

/* get, set or delete (val undef) an entry of a request table; returns the
 * old value. */
static SV *request_table_entry(pTHX_ table *t, const char *key, SV *val, int is_header)
{
    if (!t || !key)
        return newSV(0);
    const char *old = ostrel_table_get(t, key);
    SV *ret = old ? newSVpv(old, 0) : newSV(0);
    if (val) {
        if (SvOK(val)) {
            const char *text = SvPV_nolen(val);
            if (is_header)
                check_header_text(aTHX_ key, text);
            ostrel_table_set(t, key, text);
        } else {
            ostrel_table_unset(t, key);
        }
    }
    return ret;
}

/* The default package-name scalar of the END-block methods. */
#define OSTREL_REGISTRY_CURSTASH get_sv("Ostrel::Registry::curstash", GV_ADD)

MODULE = Ostrel		PACKAGE = Ostrel

PROTOTYPES: DISABLE

SV *
request(self, r=NULL)
    SV *self
    SV *r
  CODE:
    PERL_UNUSED_VAR(self);
    if (items > 1) {
        request_rec *rec = sv2request_rec(r, "Ostrel", cv);
        if (rec)
            perl_request_rec(rec);
    }
    RETVAL = newSVsv(request_rec2sv(perl_request_rec(NULL)));
  OUTPUT:
    RETVAL

int
push_handlers(...)
  CODE:
    if (items != 3)
        croak_xs_usage(cv, "self, hook, cv");
    RETVAL = tolvane_push_handlers(ST(0), SvPV_nolen(ST(1)), ST(2), NULL);
  OUTPUT:
    RETVAL

SV *
current_callback(r)
    request_rec *r
  CODE:
    if (r && r->notes) {
        const char *label = ostrel_table_get(r->notes, "PERL_CUR_HOOK");
        RETVAL = label ? newSVpv(label, 0) : newSV(0);
    } else {
        RETVAL = newSVsv(get_sv("Ostrel::__CurrentCallback", GV_ADD));
    }
  OUTPUT:
    RETVAL

int
sent_header(r, val=0)
    request_rec *r
    int val
  CODE:
    RETVAL = r ? perl_sent_header(r, val) : 0;
  OUTPUT:
    RETVAL

long
seqno(self, inc=0)
    SV *self
    long inc
  CODE:
    PERL_UNUSED_VAR(self);
    RETVAL = tolvane_seqno(inc);
  OUTPUT:
    RETVAL

void
exit(...)
  CODE:
    request_rec *r;
    if (items > 0 && SvROK(ST(0)))
        r = sv2request_rec(ST(0), "Ostrel", cv);
    else
        r = perl_request_rec(NULL);
    int status = 0;
    if (items > 1)
        status = (int)SvIV(ST(1));
    else if (items == 1 && SvTRUE(ST(0)) && SvIOK(ST(0)))
        status = (int)SvIV(ST(0));
    if (!r)
        croak("`%s' called without setting Ostrel->request!", "Ostrel::exit");
    if (r->connection && !r->connection->aborted)
        ostrel_rflush(r);
    halt_request(status);

SV *
uri(r, val=NULL)
    request_rec *r
    SV *val
  ALIAS:
    filename = 1
    args = 2
    path_info = 3
    method = 4
    content_type = 5
    handler = 6
  CODE:
    RETVAL = request_string_accessor(aTHX_ r, ix, items > 1 ? val : NULL);
  OUTPUT:
    RETVAL

int
status(r, val=0)
    request_rec *r
    int val
  CODE:
    RETVAL = r ? r->status : 0;
    if (r && items > 1)
        r->status = val;
  OUTPUT:
    RETVAL

SV *
notes(r, key=NULL, val=NULL)
    request_rec *r
    const char *key
    SV *val
  ALIAS:
    header_in = 1
    header_out = 2
    err_header_out = 3
    subprocess_env = 4
  CODE:
    table *t = NULL;
    if (r) {
        switch (ix) {
        case 0: t = r->notes; break;
        case 1: t = r->headers_in; break;
        case 2: t = r->headers_out; break;
        case 3: t = r->err_headers_out; break;
        default: t = r->subprocess_env; break;
        }
    }
    if (!key)
        RETVAL = t ? newSVsv(tolvane_tie_table(t)) : newSV(0);
    else
        RETVAL = request_table_entry(aTHX_ t, key, items > 2 ? val : NULL, ix == 2 || ix == 3);
  OUTPUT:
    RETVAL

SV *
dir_config(r, key=NULL)
    request_rec *r
    const char *key
  CODE:
    table *vars = NULL;
    if (r && r->per_dir_config) {
        perl_dir_rec *cld = tolvane_dir_rec(r->per_dir_config);
        if (cld)
            vars = cld->vars;
    }
    if (!vars && r && r->server) {
        perl_srv_rec *cls = tolvane_srv_rec(r->server);
        if (cls)
            vars = cls->vars;
    }
    if (!key)
        RETVAL = vars ? newSVsv(tolvane_tie_table(vars)) : newSV(0);
    else {
        const char *v = vars ? ostrel_table_get(vars, key) : NULL;
        RETVAL = v ? newSVpv(v, 0) : newSV(0);
    }
  OUTPUT:
    RETVAL

void
send_http_header(r, type=NULL)
    request_rec *r
    const char *type
  CODE:
    if (r) {
        if (type)
            r->content_type = ostrel_pstrdup(r->pool, type);
        ostrel_send_http_header(r);
        perl_sent_header(r, 1);
    }

int
print(r, ...)
    request_rec *r
  ALIAS:
    PRINT = 1
  CODE:
    PERL_UNUSED_VAR(ix);
    RETVAL = 0;
    if (r && items > 1) {
        SV *text = sv_2mortal(newSV(0));
        join_values(text, &PL_sv_no, &ST(1), &ST(items - 1));
        STRLEN len;
        const char *buf = SvPV(text, len);
        RETVAL = ostrel_rwrite(buf, (int)len, r) >= 0 || len == 0;
    } else if (r) {
        RETVAL = 1;
    }
  OUTPUT:
    RETVAL

SV *
user(r, val=NULL)
    request_rec *r
    SV *val
  CODE:
    RETVAL = newSV(0);
    if (r && r->connection) {
        if (r->connection->user)
            sv_setpv(RETVAL, r->connection->user);
        if (items > 1)
            r->connection->user = SvOK(val) ? ostrel_pstrdup(r->pool, SvPV_nolen(val)) : NULL;
    }
  OUTPUT:
    RETVAL

void
get_basic_auth_pw(r)
    request_rec *r
  PPCODE:
    const char *pw = NULL;
    int status = r ? ostrel_get_basic_auth_pw(r, &pw) : DECLINED;
    XPUSHs(sv_2mortal(newSViv(status)));
    XPUSHs(status == OK && pw ? sv_2mortal(newSVpv(pw, 0)) : &PL_sv_undef);

void
note_basic_auth_failure(r)
    request_rec *r
  CODE:
    if (r)
        ostrel_note_basic_auth_failure(r);

SV *
get_handlers(r, hook)
    request_rec *r
    const char *hook
  CODE:
    AV **slot = r ? tolvane_handler_slot(r, hook) : NULL;
    if (!slot) {
        RETVAL = newSV(0);
    } else {
        AV *list = *slot && AvFILL(*slot) >= 0 ? av_make(AvFILL(*slot) + 1, AvARRAY(*slot))
                                                : newAV();
        HV *stacked = get_hv("Ostrel::PerlStackedHandlers", 0);
        SV **pushed = stacked ? hv_fetch(stacked, hook, (I32)strlen(hook), 0) : NULL;
        if (pushed && SvROK(*pushed) && SvTYPE(SvRV(*pushed)) == SVt_PVAV) {
            AV *p = (AV *)SvRV(*pushed);
            for (SSize_t i = 0; i <= AvFILL(p); ++i) {
                SV **e = av_fetch(p, i, 0);
                if (e)
                    av_push(list, SvREFCNT_inc_simple_NN(*e));
            }
        }
        RETVAL = newRV_noinc((SV *)list);
    }
  OUTPUT:
    RETVAL

void
stash_rgy_endav(r, sv=OSTREL_REGISTRY_CURSTASH)
    request_rec *r
    SV *sv
  ALIAS:
    clear_rgy_endav = 1
  CODE:
    PERL_UNUSED_VAR(r);
    if (ix == 1)
        clear_rgy_endav(sv);
    else
        stash_rgy_endav(sv);
