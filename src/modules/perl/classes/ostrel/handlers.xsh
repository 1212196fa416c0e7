# Handler stacks and interpreter control: the running phase, the
# header-sent mark and the request counter, the phases' handler lists,
# cleanup code registered at run time, the registry's END blocks, start-up
# definitions and modules, taint marks, timeouts and exit
# (handlers.cpp). Some methods are the interpreter's own functions, which
# the module uses too, and live with it: the header-sent mark and the
# request counter in interp/request_setup.cpp, the configured handler
# lists in interp/tolvane.cpp, pushing handlers in
# interp/handler_calls.cpp, the registry's END blocks in
# cgi/perl_registry.cpp, exit's halt in interp/perl_util.cpp and a forked
# child's exit in interp/perl_guard.cpp.

void
add_version_component(name)
    const char *name
  CODE:
    ostrel_add_version_component(name);

SV *
current_callback(r)
    request_rec *r
  CODE:
    if (r && r->notes) {
        const char *label = ostrel_table_get(r->notes, "PERL_CUR_HOOK");
        RETVAL = tolvane_string_sv(aTHX_ label);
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
    RETVAL = r ? tolvane_sent_header(r, val) : 0;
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

int
perl_hook(name)
    const char *name
  CODE:
    RETVAL = tolvane_perl_hook(name);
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

void
set_handlers(r, hook, sv)
    request_rec *r
    const char *hook
    SV *sv
  CODE:
    if (r)
        tolvane_set_handlers(r, hook, sv);

int
push_handlers(...)
  CODE:
    if (items != 3)
        croak_xs_usage(cv, "self, hook, cv");
    RETVAL = tolvane_push_handlers(ST(0), SvPV_nolen(ST(1)), ST(2), NULL);
  OUTPUT:
    RETVAL

int
can_stack_handlers(self)
    SV *self
  CODE:
    RETVAL = SvTRUE(self) ? 1 : 0;
  OUTPUT:
    RETVAL

void
register_cleanup(...)
  ALIAS:
    post_connection = 1
  CODE:
    PERL_UNUSED_VAR(ix);
    if (items != 2)
        tolvane_croak_usage(cv, "r, sv");
    request_rec *r = sv2request_rec(ST(0), "Ostrel", cv);
    if (r)
        tolvane_register_cleanup(r, ST(1));

void
stash_rgy_endav(r, sv=OSTREL_REGISTRY_CURSTASH)
    request_rec *r
    SV *sv
  ALIAS:
    clear_rgy_endav = 1
  CODE:
    PERL_UNUSED_VAR(r);
    if (ix == 1)
        tolvane_clear_rgy_endav(sv);
    else
        tolvane_stash_rgy_endav(sv);

int
define(sv, name)
    SV *sv
    const char *name
  CODE:
    PERL_UNUSED_VAR(sv);
    RETVAL = ostrel_exists_config_define(name) ? 1 : 0;
  OUTPUT:
    RETVAL

int
module(sv, name)
    SV *sv
    SV *name
  CODE:
    RETVAL = tolvane_module(sv, name);
  OUTPUT:
    RETVAL

void
set_opmask(r, sv)
    request_rec *r
    SV *sv
  CODE:
    PERL_UNUSED_VAR(r);
    PERL_UNUSED_VAR(sv);
    croak("Can't override Opmask");

void
untaint(...)
  ALIAS:
    taint = 1
  CODE:
    if (TAINTING_get) {
        for (I32 i = 1; i < items; ++i) {
            if (ix == 1) {
                if (!SvREADONLY(ST(i))) {
                    sv_magic(ST(i), NULL, PERL_MAGIC_taint, NULL, 0);
                    SvTAINTED_on(ST(i));
                }
            } else {
                tolvane_untaint_sv(ST(i));
            }
        }
    }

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
    tolvane_halt_request(status);

SV *
as_string(r)
    request_rec *r
  CODE:
    RETVAL = r ? tolvane_as_string(r) : newSV(0);
  OUTPUT:
    RETVAL

void
chdir_file(...)
  CODE:
    if (items < 1 || items > 2)
        croak_xs_usage(cv, "r, file=r->filename");
    request_rec *r = sv2request_rec(ST(0), "Ostrel", cv);
    const char *file = items > 1 ? SvPV_nolen(ST(1)) : r ? r->filename : NULL;
    if (file)
        ostrel_chdir_file(file);

SV *
gensym(pack="Ostrel::Symbol")
    const char *pack
  CODE:
    RETVAL = tolvane_gensym_ref(pack);
  OUTPUT:
    RETVAL

void
hard_timeout(r, string)
    request_rec *r
    const char *string
  ALIAS:
    soft_timeout = 1
  CODE:
    /* The server keeps the name while the timeout is armed, which may
     * outlast a sub-request and any Perl temporary, but not the main
     * request (the next request on the connection starts without it):
     * the copy lives in the main request's pool, so a long keep-alive
     * connection does not pile up one copy per call. */
    if (r) {
        request_rec *top = r;
        while (top->main)
            top = top->main;
        const char *name = ostrel_pstrdup(top->pool, string);
        if (ix == 1)
            ostrel_soft_timeout(name, r);
        else
            ostrel_hard_timeout(name, r);
    }

void
kill_timeout(r)
    request_rec *r
  ALIAS:
    reset_timeout = 1
  CODE:
    if (r) {
        if (ix == 1)
            ostrel_reset_timeout(r);
        else
            ostrel_kill_timeout(r);
    }
