# The request's tables (headers in and out, notes, the subprocess
# environment), its Perl notes and its configuration variables: a table
# as a tied hash, one entry of it, or in list context its pairs
# (tables.cpp; the CGI variables of cgi_env are made in
# cgi/perl_cgi_env.cpp).

void
subprocess_env(...)
  ALIAS:
    cgi_env = 1
    cgi_var = 2
  PPCODE:
    if (items < 1)
        tolvane_croak_usage(cv, "r, key=NULL, ...");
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
dir_config(...)
  ALIAS:
    Ostrel::Server::dir_config = 1
  CODE:
    PERL_UNUSED_VAR(ix);
    if (items < 1)
        tolvane_croak_usage(cv, "r, key=NULL, ...");
    RETVAL = tolvane_dir_config(ST(0), cv, items > 1 ? ST(1) : NULL, OPT_ARG(2));
  OUTPUT:
    RETVAL
