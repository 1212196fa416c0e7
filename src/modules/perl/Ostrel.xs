/*
 * The request class Ostrel. Ostrel::bootstrap registers the methods in the
 * order below: the handler-stack and control methods, the response output
 * methods, then the request's fields, tables, notes and configuration
 * variables. Classes of methods not built yet are simply absent; the
 * order of those present is kept.
 *
 * The glue here checks argument counts (the usage messages), converts the
 * request argument (sv2request_rec) and calls the implementation in
 * perl_request.cpp or perl_output.cpp. One implementation serving several
 * names reads its selector from ix and names the called sub in its usage
 * message. A method given a value that designates no request (the literal
 * undef, an object of a foreign class) answers undef or does nothing.
 */
#include "perl_guard.h"
#include "tolvane.h"

/* The default package-name scalar of the END-block methods. */
#define OSTREL_REGISTRY_CURSTASH get_sv("Ostrel::Registry::curstash", GV_ADD)

/* Sub-request objects inherit every request method; a second bootstrap
 * adds nothing. */
static void tolvane_subrequest_isa(pTHX)
{
    AV *isa = get_av("Ostrel::SubRequest::ISA", GV_ADD);
    for (SSize_t i = 0; i <= AvFILL(isa); ++i) {
        SV **e = av_fetch(isa, i, 0);
        if (e && strEQ(SvPV_nolen(*e), "Ostrel"))
            return;
    }
    av_push(isa, newSVpvs("Ostrel"));
}
#define tolvane_subrequest_isa() tolvane_subrequest_isa(aTHX)

/* The optional value argument of a "(r, ...)" accessor. */
#define OPT_ARG(n) (items > (n) ? ST(n) : NULL)

MODULE = Ostrel		PACKAGE = Ostrel

PROTOTYPES: DISABLE

BOOT:
    tolvane_subrequest_isa();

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

int
push_handlers(...)
  CODE:
    if (items != 3)
        croak_xs_usage(cv, "self, hook, cv");
    RETVAL = tolvane_push_handlers(ST(0), SvPV_nolen(ST(1)), ST(2), NULL);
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
    /* In a process a handler forked, exit ends the process. */
    if (tolvane_in_forked_child())
        tolvane_child_exit(status);
    if (!r)
        croak("`%s' called without setting Ostrel->request!", "Ostrel::exit");
    if (r->connection && !r->connection->aborted)
        ostrel_rflush(r);
    halt_request(status);

void
note_basic_auth_failure(r)
    request_rec *r
  CODE:
    if (r)
        ostrel_note_basic_auth_failure(r);

void
get_basic_auth_pw(r)
    request_rec *r
  PPCODE:
    const char *pw = NULL;
    int status = r ? ostrel_get_basic_auth_pw(r, &pw) : DECLINED;
    XPUSHs(sv_2mortal(newSViv(status)));
    XPUSHs(status == OK && pw ? sv_2mortal(newSVpv(pw, 0)) : &PL_sv_undef);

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
basic_http_header(r)
    request_rec *r
  CODE:
    tolvane_basic_http_header(r);

void
send_http_header(r, type=NULL)
    request_rec *r
    SV *type
  CODE:
    tolvane_send_http_header(r, items > 1 ? type : NULL);

long
send_fd(r, f, length=-1)
    request_rec *r
    SV *f
    long length
  CODE:
    RETVAL = tolvane_send_fd(r, f, length);
  OUTPUT:
    RETVAL

int
rflush(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_rflush(r);
  OUTPUT:
    RETVAL

SV *
write(...)
  ALIAS:
    WRITE = 1
  CODE:
    PERL_UNUSED_VAR(ix);
    if (items < 2 || items > 4)
        croak("Usage: %s(r, sv_buffer, sv_length=-1, offset=0)", tolvane_cv_name(cv));
    request_rec *r = sv2request_rec(ST(0), "Ostrel", cv);
    RETVAL = tolvane_write(r, ST(1), OPT_ARG(2), OPT_ARG(3));
  OUTPUT:
    RETVAL

int
print(...)
  ALIAS:
    PRINT = 1
  CODE:
    PERL_UNUSED_VAR(ix);
    if (items < 1)
        croak("Usage: %s(r, ...)", tolvane_cv_name(cv));
    request_rec *r = sv2request_rec(ST(0), "Ostrel", cv);
    RETVAL = tolvane_print(ST(0), r, &ST(1), items - 1);
  OUTPUT:
    RETVAL

long
write_client(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_write_client(r, &ST(1), items - 1);
  OUTPUT:
    RETVAL

void
subprocess_env(...)
  ALIAS:
    cgi_env = 1
    cgi_var = 2
  PPCODE:
    if (items < 1)
        croak("Usage: %s(r, key=NULL, ...)", tolvane_cv_name(cv));
    request_rec *r = sv2request_rec(ST(0), "Ostrel", cv);
    I32 gimme = GIMME_V;
    if (r && ((ix == 1 && gimme == G_LIST) || (items == 1 && gimme == G_VOID))) {
        table *env = cgi_env_table(r);
        if (gimme == G_VOID)
            XSRETURN_UNDEF;
        PUTBACK;
        SP = tolvane_push_table_pairs(SP, env, 1);
    } else {
        table *env = tolvane_request_table(r, RT_SUBPROCESS_ENV);
        SV *res = items == 1 ? (env ? tolvane_table_object(env) : newSV(0))
                             : tolvane_table_entry(env, ST(1), OPT_ARG(2), 0);
        XPUSHs(sv_2mortal(res));
    }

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

SV *
connection(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_connection_object(r);
  OUTPUT:
    RETVAL

SV *
server(rsv)
    SV *rsv
  CODE:
    RETVAL = tolvane_server_object(rsv, cv);
  OUTPUT:
    RETVAL

SV *
main(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_request_link(r, RF_MAIN);
  OUTPUT:
    RETVAL

SV *
prev(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_request_link(r, RF_PREV);
  OUTPUT:
    RETVAL

SV *
next(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_request_link(r, RF_NEXT);
  OUTPUT:
    RETVAL

SV *
last(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_request_link(r, RF_LAST);
  OUTPUT:
    RETVAL

SV *
is_initial_req(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_is_initial_req(r);
  OUTPUT:
    RETVAL

SV *
is_main(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_is_main(r);
  OUTPUT:
    RETVAL

SV *
the_request(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_THE_REQUEST, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
proxyreq(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_int_field(r, RF_PROXYREQ, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
header_only(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_int_field(r, RF_HEADER_ONLY, NULL);
  OUTPUT:
    RETVAL

SV *
protocol(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_PROTOCOL, NULL);
  OUTPUT:
    RETVAL

SV *
hostname(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_HOSTNAME, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
status(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_int_field(r, RF_STATUS, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
allowed(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_int_field(r, RF_ALLOWED, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
request_time(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_request_time(r);
  OUTPUT:
    RETVAL

SV *
status_line(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_STATUS_LINE, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
method(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_METHOD, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
method_number(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_int_field(r, RF_METHOD_NUMBER, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
bytes_sent(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_bytes_sent(r, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
header_in(r, key, ...)
    request_rec *r
    SV *key
  CODE:
    RETVAL = tolvane_table_entry(tolvane_request_table(r, RT_HEADERS_IN), key, OPT_ARG(2), 1);
  OUTPUT:
    RETVAL

void
headers_in(r)
    request_rec *r
  PPCODE:
    table *t = tolvane_request_table(r, RT_HEADERS_IN);
    if (GIMME_V == G_LIST) {
        PUTBACK;
        SP = tolvane_push_table_pairs(SP, t, 1);
    } else {
        XPUSHs(sv_2mortal(tolvane_table_object(t)));
    }

SV *
header_out(r, key, ...)
    request_rec *r
    SV *key
  CODE:
    RETVAL = tolvane_table_entry(tolvane_request_table(r, RT_HEADERS_OUT), key, OPT_ARG(2), 1);
  OUTPUT:
    RETVAL

SV *
cgi_header_out(r, key, ...)
    request_rec *r
    SV *key
  CODE:
    RETVAL = tolvane_cgi_header_out(r, key, OPT_ARG(2));
  OUTPUT:
    RETVAL

void
headers_out(r)
    request_rec *r
  PPCODE:
    table *t = tolvane_request_table(r, RT_HEADERS_OUT);
    if (GIMME_V == G_LIST) {
        PUTBACK;
        SP = tolvane_push_table_pairs(SP, t, 1);
    } else {
        XPUSHs(sv_2mortal(tolvane_table_object(t)));
    }

SV *
err_header_out(r, key, ...)
    request_rec *r
    SV *key
  CODE:
    RETVAL = tolvane_table_entry(tolvane_request_table(r, RT_ERR_HEADERS_OUT), key, OPT_ARG(2),
                                 1);
  OUTPUT:
    RETVAL

void
err_headers_out(r, ...)
    request_rec *r
  PPCODE:
    table *t = tolvane_request_table(r, RT_ERR_HEADERS_OUT);
    if (GIMME_V == G_LIST) {
        PUTBACK;
        SP = tolvane_push_table_pairs(SP, t, 1);
    } else {
        XPUSHs(sv_2mortal(tolvane_table_object(t)));
    }

SV *
notes(r, key=NULL, ...)
    request_rec *r
    SV *key
  CODE:
    table *t = tolvane_request_table(r, RT_NOTES);
    if (items < 2)
        RETVAL = t ? tolvane_table_object(t) : newSV(0);
    else
        RETVAL = tolvane_table_entry(t, key, OPT_ARG(2), 0);
  OUTPUT:
    RETVAL

SV *
pnotes(r, k=Nullsv, val=Nullsv)
    request_rec *r
    SV *k
    SV *val
  CODE:
    RETVAL = tolvane_pnotes(r, k, val);
  OUTPUT:
    RETVAL

SV *
content_type(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_CONTENT_TYPE, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
handler(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_HANDLER, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
content_encoding(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_CONTENT_ENCODING, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
content_language(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_CONTENT_LANGUAGE, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
content_languages(r, avrv=Nullsv)
    request_rec *r
    SV *avrv
  CODE:
    RETVAL = tolvane_content_languages(r, avrv, GIMME_V != G_VOID);
  OUTPUT:
    RETVAL

SV *
no_cache(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_no_cache(r, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
finfo(r, sv_statbuf=Nullsv)
    request_rec *r
    SV *sv_statbuf
  CODE:
    RETVAL = tolvane_finfo(r, sv_statbuf, GIMME_V != G_VOID);
  OUTPUT:
    RETVAL

SV *
uri(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_URI, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
filename(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_FILENAME, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
path_info(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_PATH_INFO, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
query_string(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_QUERY_STRING, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
location(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_location(r);
  OUTPUT:
    RETVAL

SV *
dir_config(...)
  ALIAS:
    Ostrel::Server::dir_config = 1
  CODE:
    PERL_UNUSED_VAR(ix);
    if (items < 1)
        croak("Usage: %s(r, key=NULL, ...)", tolvane_cv_name(cv));
    RETVAL = tolvane_dir_config(ST(0), cv, items > 1 ? ST(1) : NULL, OPT_ARG(2));
  OUTPUT:
    RETVAL
