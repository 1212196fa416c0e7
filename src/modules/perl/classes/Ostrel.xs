/*
 * The request class Ostrel: the last family of methods Ostrel::bootstrap
 * registers (tolvane_boot_request_class in perl_stack.cpp boots the
 * handler-stack methods, RequestStack.xs, the server facts,
 * RequestInfo.xs, and the body methods, RequestInput.xs, before it), in
 * the order below: the response output methods after the first few,
 * internal redirects, the request's fields, tables, notes and
 * configuration variables, then the sub-requests and their class
 * Ostrel::SubRequest.
 *
 * The glue here checks argument counts (the usage messages), converts the
 * request argument (sv2request_rec) and calls the implementation in
 * perl_request.cpp, perl_output.cpp or perl_flow.cpp. One implementation
 * serving several names reads its selector from ix and names the called
 * sub in its usage message. A method given a value that designates no request (the literal
 * undef, an object of a foreign class) answers undef or does nothing.
 */
#include "interp/tolvane.h"
#include "classes/perl_classes.h"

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
    tolvane_tag_xsubs(file, "Ostrel");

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
        table *env = tolvane_cgi_env_table(r);
        if (gimme == G_VOID)
            XSRETURN_UNDEF;
        PUTBACK;
        SP = tolvane_push_table_pairs(SP, env, 1);
    } else {
        table *env = tolvane_request_table(r, RT_SUBPROCESS_ENV);
        SV *res = items == 1 ? (env ? tolvane_table_object(env) : newSV(0))
                             : tolvane_table_entry(env, ST(1), OPT_ARG(2), 0);
        TOLVANE_XS_RESTACK(); /* the table object's TIEHASH */
        XPUSHs(sv_2mortal(res));
    }

void
internal_redirect_handler(...)
  ALIAS:
    internal_redirect = 1
  CODE:
    if (items != 2)
        croak("Usage: %s(r, location)", tolvane_cv_name(cv));
    request_rec *r = sv2request_rec(ST(0), "Ostrel", cv);
    const char *location = SvPV_nolen(ST(1));
    if (r) {
        if (ix == 1)
            ostrel_internal_redirect(location, r);
        else
            ostrel_internal_redirect_handler(location, r);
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
    RETVAL = newSVsv(tolvane_request_rec2sv(perl_request_rec(NULL)));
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
        SV *obj = tolvane_table_object(t);
        TOLVANE_XS_RESTACK(); /* its TIEHASH */
        XPUSHs(sv_2mortal(obj));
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
        SV *obj = tolvane_table_object(t);
        TOLVANE_XS_RESTACK(); /* its TIEHASH */
        XPUSHs(sv_2mortal(obj));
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
        SV *obj = tolvane_table_object(t);
        TOLVANE_XS_RESTACK(); /* its TIEHASH */
        XPUSHs(sv_2mortal(obj));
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

SV *
lookup_uri(r, uri)
    request_rec *r
    const char *uri
  CODE:
    RETVAL = r ? tolvane_subrequest_object(ostrel_sub_req_lookup_uri(uri, r)) : newSV(0);
  OUTPUT:
    RETVAL

SV *
lookup_file(r, file)
    request_rec *r
    const char *file
  CODE:
    RETVAL = r ? tolvane_subrequest_object(ostrel_sub_req_lookup_file(file, r)) : newSV(0);
  OUTPUT:
    RETVAL

MODULE = Ostrel		PACKAGE = Ostrel::SubRequest

void
DESTROY(r)
    SV *r
  CODE:
    request_rec *rr = tolvane_subrequest_record(r, 1);
    if (rr)
        ostrel_destroy_sub_req(rr);

int
run(r, allow_send_header=0)
    SV *r
    int allow_send_header
  CODE:
    request_rec *rr = tolvane_subrequest_record(r, 0);
    if (!rr)
        XSRETURN_UNDEF;
    if (items > 1 && allow_send_header)
        rr->assbackwards = 0;
    RETVAL = ostrel_run_sub_req(rr);
  OUTPUT:
    RETVAL
