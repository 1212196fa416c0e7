# Authentication and access settings, and the server's and the client's
# facts. Settings made here hold for the request and the requests it leads
# to (internal redirects, sub-requests), never for later requests:
# auth_type and auth_name go to the server's per-request record, not to the
# per-directory configuration that every request of a section shares.
# document_root is the exception by design: it changes the server's root
# for every later request of this worker process.

int
satisfies(r)
    request_rec *r
  CODE:
    RETVAL = r ? ostrel_satisfies(r) : SATISFY_NOSPEC;
  OUTPUT:
    RETVAL

int
some_auth_required(r)
    request_rec *r
  CODE:
    RETVAL = r ? ostrel_some_auth_required(r) : 0;
  OUTPUT:
    RETVAL

SV *
requires(r)
    request_rec *r
  CODE:
    RETVAL = r ? tolvane_requires(r) : newSV(0);
  OUTPUT:
    RETVAL

int
allow_options(r)
    request_rec *r
  CODE:
    RETVAL = r ? ostrel_allow_options(r) : 0;
  OUTPUT:
    RETVAL

SV *
auth_name(r, val=NULL)
    request_rec *r
    SV *val
  ALIAS:
    auth_type = 1
  CODE:
    RETVAL = newSV(0);
    if (r) {
        const char *old = ix == 1 ? ostrel_auth_type(r) : ostrel_auth_name(r);
        if (old)
            sv_setpv(RETVAL, old);
        if (items > 1) {
            const char *v = SvOK(val) ? SvPV_nolen(val) : "";
            if (ix == 1)
                ostrel_set_auth_type(r, v);
            else
                ostrel_set_auth_name(r, v);
        }
    }
  OUTPUT:
    RETVAL

void
note_basic_auth_failure(r)
    request_rec *r
  CODE:
    if (r) {
        if (!ostrel_auth_type(r))
            ostrel_set_auth_type(r, "Basic");
        ostrel_note_basic_auth_failure(r);
    }

void
get_basic_auth_pw(r)
    request_rec *r
  PPCODE:
    const char *pw = NULL;
    int status = DECLINED;
    if (r) {
        if (!ostrel_auth_type(r))
            ostrel_set_auth_type(r, "Basic");
        status = ostrel_get_basic_auth_pw(r, &pw);
    }
    XPUSHs(sv_2mortal(newSViv(status)));
    XPUSHs(status == OK && pw ? sv_2mortal(newSVpv(pw, 0)) : &PL_sv_undef);

SV *
user(r, ...)
    request_rec *r
  CODE:
    RETVAL = newSV(0);
    if (r && r->connection) {
        if (r->connection->user)
            sv_setpv(RETVAL, r->connection->user);
        if (items > 1)
            r->connection->user = SvOK(ST(1)) ? ostrel_pstrdup(r->pool, SvPV_nolen(ST(1))) : NULL;
    }
  OUTPUT:
    RETVAL

unsigned
get_server_port(r)
    request_rec *r
  CODE:
    RETVAL = r ? ostrel_get_server_port(r) : 0;
  OUTPUT:
    RETVAL

SV *
get_server_name(r)
    request_rec *r
  CODE:
    const char *name = r ? ostrel_get_server_name(r) : NULL;
    RETVAL = tolvane_string_sv(aTHX_ name);
  OUTPUT:
    RETVAL

SV *
get_remote_host(r, type=REMOTE_NAME)
    request_rec *r
    int type
  CODE:
    const char *host =
        r ? ostrel_get_remote_host(r->connection, r->per_dir_config, type) : NULL;
    RETVAL = tolvane_string_sv(aTHX_ host);
  OUTPUT:
    RETVAL

SV *
get_remote_logname(r)
    request_rec *r
  CODE:
    const char *name = r ? ostrel_get_remote_logname(r) : NULL;
    RETVAL = tolvane_string_sv(aTHX_ name);
  OUTPUT:
    RETVAL

SV *
document_root(r, ...)
    request_rec *r
  CODE:
    RETVAL = r ? tolvane_document_root(r, items > 1 ? ST(1) : NULL) : newSV(0);
  OUTPUT:
    RETVAL

SV *
server_root_relative(rsv, name="")
    SV *rsv
    const char *name
  CODE:
    RETVAL = tolvane_server_root_relative(rsv, name, cv);
  OUTPUT:
    RETVAL

int
translate_name(r)
    request_rec *r
  CODE:
    RETVAL = r ? ostrel_translate_name(r) : HTTP_INTERNAL_SERVER_ERROR;
  OUTPUT:
    RETVAL
