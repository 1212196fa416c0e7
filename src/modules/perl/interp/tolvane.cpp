/*
 * The Perl module's record, the one the server finds in the library, and
 * the request-phase hooks it lists: each hook runs the Perl handlers
 * configured for its phase (handler_calls.cpp resolves and calls them).
 * The init hook starts the interpreter or enters it again
 * (interp_life.cpp), and the first handler of a request sets the request
 * up (request_setup.cpp): it keeps one level of the interpreter lock
 * until the request's pool is cleared, so the interpreter looks to each
 * request as if it served only that one. The content hook gives the
 * handler the request's standard handles and puts back what a handler may
 * change of %SIG and the END list.
 */
#include <cstddef>

#include "interp/tolvane.h"

#ifndef TOLVANE_SOURCE_TAG
#define TOLVANE_SOURCE_TAG "src/modules/perl/tolvane"
#endif

namespace {

int phase_hook(const char *label, request_rec *r, AV *handlers) {
    int status = DECLINED;
    if (!tolvane_perl)
        return status;
    tolvane_run_phase(label, r, handlers, &status);
    return status;
}

/* The server asks, for a request whose client waits for 100 Continue,
 * whether Perl code would run in a phase: the first Perl handler of a
 * request keeps the interpreter until the request ends, so its body is
 * gathered before that, not read on the thread while it holds the
 * interpreter. */
int perl_phase_probe(request_rec *r, int phase) {
    if (!tolvane_perl)
        return 0;
    if (tolvane_handlers_pushed())
        return 1; /* handlers pushed at run time may run anywhere */
    perl_srv_rec *cls = tolvane_srv_rec_of(r->server);
    perl_dir_rec *cld = tolvane_dir_rec_of(r);
    switch (phase) {
    case OSTREL_PHASE_POST_READ:
        return cls && (tolvane_handlers_present(cls->init_handlers) ||
                       tolvane_handlers_present(cls->post_read_request_handlers));
    case OSTREL_PHASE_TRANSLATE:
        return cls && tolvane_handlers_present(cls->trans_handlers);
    case OSTREL_PHASE_HEADER_PARSER:
        return cld && (tolvane_handlers_present(cld->init_handlers) ||
                       tolvane_handlers_present(cld->header_parser_handlers));
    case OSTREL_PHASE_ACCESS:
        return cld && (tolvane_handlers_present(cld->access_handlers) ||
                       tolvane_handlers_present(cld->authen_handlers) ||
                       tolvane_handlers_present(cld->authz_handlers));
    case OSTREL_PHASE_TYPE:
        return cld && tolvane_handlers_present(cld->type_handlers);
    case OSTREL_PHASE_FIXUPS:
        return cld && tolvane_handlers_present(cld->fixup_handlers);
    default:
        return 0;
    }
}

void unregister_phase_probe(void *) {
    ostrel_unregister_phase_probe(perl_phase_probe);
}

void perl_init_hook(server_rec *s, pool *p) {
    ostrel_add_version_component(TOLVANE_VERSION);
    if (tolvane_is_running()) {
        tolvane_set_context();
        dTHX;
        tolvane_forget_resolved_handlers();
        tolvane_env_config_changed();
        if (get_sv("Ostrel::Server::AddPerlVersion", 0)) {
            SV *v = newSVpvs("");
            /* Perl's own %vd writes the dotted version of the vstring. */
            static const char fmt[] = "Perl/v%vd";
            SV *args[1] = {PL_patchlevel};
            sv_vsetpvfn(v, fmt, sizeof fmt - 1, nullptr, args, 1, nullptr);
            ostrel_add_version_component(SvPV_nolen(v));
            SvREFCNT_dec(v);
        }
    }
    tolvane_startup(s, p);
    /* registered after the library's unload cleanup, so that it runs
     * before it (cleanups run last registered first) */
    ostrel_register_phase_probe(perl_phase_probe);
    ostrel_register_cleanup(p, nullptr, unregister_phase_probe, ostrel_null_cleanup);
}

/* The proxy-request test of the post-read hook: an absolute URI for a host
 * this server does not serve. */
bool is_proxy_request(request_rec *r) {
    const uri_components &u = r->parsed_uri;
    if (!u.scheme)
        return false;
    if (!u.hostname)
        return true;
    if (std::strcmp(u.scheme, "http") != 0)
        return true;
    unsigned port = u.port_str ? u.port : DEFAULT_HTTP_PORT;
    return !ostrel_matches_request_vhost(r, u.hostname, port);
}

int perl_post_read_hook(request_rec *r) {
    int status = DECLINED;
    if (!tolvane_perl)
        return status;
    perl_srv_rec *cls = tolvane_srv_rec_of(r->server);
    if (!cls)
        return status;
    if (cls->trans_handlers && is_proxy_request(r)) {
        r->proxyreq = 1;
        r->uri = r->unparsed_uri;
    }
    tolvane_run_phase("PerlInitHandler", r, cls->init_handlers, &status);
    tolvane_run_phase("PerlPostReadRequestHandler", r, cls->post_read_request_handlers, &status);
    return status;
}

int perl_trans_hook(request_rec *r) {
    perl_srv_rec *cls = tolvane_srv_rec_of(r->server);
    return phase_hook("PerlTransHandler", r, cls ? cls->trans_handlers : nullptr);
}

int perl_header_parser_hook(request_rec *r) {
    int status = DECLINED;
    if (!tolvane_perl)
        return status;
    perl_dir_rec *cld = tolvane_dir_rec_of(r);
    tolvane_run_phase("PerlInitHandler", r, cld ? cld->init_handlers : nullptr, &status);
    tolvane_run_phase("PerlHeaderParserHandler", r, cld ? cld->header_parser_handlers : nullptr,
                      &status);
    return status;
}

#define DIR_PHASE_HOOK(fn, label, slot)                                                            \
    int fn(request_rec *r) {                                                                       \
        perl_dir_rec *cld = tolvane_dir_rec_of(r);                                                 \
        return phase_hook(label, r, cld ? cld->slot : nullptr);                                    \
    }

DIR_PHASE_HOOK(perl_authen_hook, "PerlAuthenHandler", authen_handlers)
DIR_PHASE_HOOK(perl_authz_hook, "PerlAuthzHandler", authz_handlers)
DIR_PHASE_HOOK(perl_access_hook, "PerlAccessHandler", access_handlers)
DIR_PHASE_HOOK(perl_type_hook, "PerlTypeHandler", type_handlers)
DIR_PHASE_HOOK(perl_fixup_hook, "PerlFixupHandler", fixup_handlers)
DIR_PHASE_HOOK(perl_log_hook, "PerlLogHandler", log_handlers)

int perl_content_hook(request_rec *r) {
    int status = DECLINED;
    if (!tolvane_perl)
        return status;
    tolvane_set_context();
    dTHX;
    tolvane_lock();
    GV *siggv = gv_fetchpv("SIG", GV_ADD, SVt_PVHV);
    perl_dir_rec *cld = tolvane_dir_rec_of(r);
    if (cld && cld->send_header == 1)
        cld->flags &= ~DIR_HEADERS_SENT;
    perl_request_rec(r);

    ENTER;
    SAVETMPS;
    /* %SIG and the END list as they were: a handler that replaces %SIG
     * or compiles END blocks leaves no trace in the next request. */
    HV *saved_sig = (HV *)SvREFCNT_inc((SV *)GvHV(siggv));
    AV *saved_endav = PL_endav;
    PL_endav = nullptr;
    /* A sub-request or an internal redirect runs inside the content phase
     * of its parent: the parent gets its handles back afterwards. */
    SV *saved_stdout = tolvane_save_std_tie("STDOUT");
    SV *saved_stdin = tolvane_save_std_tie("STDIN");
    tolvane_tie_stdout(r);
    tolvane_tie_stdin(r);
    perl_req_rec *rr = tolvane_req_rec(r, 1);
    if (rr)
        rr->env_pending = 1;
    request_rec *outer_capture;
    tolvane_child_output_begin(r, &outer_capture);
    tolvane_run_phase("PerlHandler", r, cld ? cld->content_handlers : nullptr, &status);
    if (tolvane_child_output_end(r, outer_capture) != 0 && status == OK)
        status = SERVER_ERROR;
    if (rr)
        rr->env_pending = 0;
    if (status == OK && cld && cld->send_header == 1 && !(cld->flags & DIR_HEADERS_SENT) &&
        tolvane_cgi_header_unfinished(r)) {
        ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r->server,
                         "malformed header from script %s: CGI header without the empty line "
                         "that ends it",
                         r->uri ? r->uri : "");
        status = SERVER_ERROR;
    }
    tolvane_restore_std_tie("STDOUT", r, saved_stdout);
    tolvane_restore_std_tie("STDIN", r, saved_stdin);
    FREETMPS;
    LEAVE;
    if (GvHV(siggv) != saved_sig) {
        HV *now = GvHV(siggv);
        GvHV(siggv) = saved_sig;
        SvREFCNT_dec((SV *)now);
    } else {
        SvREFCNT_dec((SV *)saved_sig);
    }
    if (PL_endav != saved_endav) {
        SvREFCNT_dec((SV *)PL_endav);
        PL_endav = saved_endav;
    }

    if (r->prev && r->prev->status != HTTP_OK && tolvane_sent_header(r, 0))
        status = OK;
    tolvane_unlock();
    return status;
}

const handler_rec perl_handlers[] = {
    {"perl-script", perl_content_hook},
    {DIR_MAGIC_TYPE, perl_content_hook},
    {nullptr, nullptr},
};

} // namespace

/* ---- the module record ---- */

extern "C" {
module perl_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    TOLVANE_SOURCE_TAG,
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE,
    perl_init_hook,
    tolvane_create_dir_rec,
    tolvane_merge_dir_rec,
    tolvane_create_srv_rec,
    tolvane_merge_srv_rec,
    tolvane_cmds,
    perl_handlers,
    perl_trans_hook,
    perl_authen_hook,
    perl_authz_hook,
    perl_access_hook,
    perl_type_hook,
    perl_fixup_hook,
    perl_log_hook,
    perl_header_parser_hook,
    nullptr,
    nullptr,
    perl_post_read_hook,
};
}

/* ---- handler lists of the phases ---- */

namespace {

const tolvane_phase_list phase_lists[] = {
    {"PerlPostReadRequestHandler", true, offsetof(perl_srv_rec, post_read_request_handlers)},
    {"PerlTransHandler", true, offsetof(perl_srv_rec, trans_handlers)},
    {"PerlHeaderParserHandler", false, offsetof(perl_dir_rec, header_parser_handlers)},
    {"PerlAccessHandler", false, offsetof(perl_dir_rec, access_handlers)},
    {"PerlAuthenHandler", false, offsetof(perl_dir_rec, authen_handlers)},
    {"PerlAuthzHandler", false, offsetof(perl_dir_rec, authz_handlers)},
    {"PerlTypeHandler", false, offsetof(perl_dir_rec, type_handlers)},
    {"PerlFixupHandler", false, offsetof(perl_dir_rec, fixup_handlers)},
    {"PerlHandler", false, offsetof(perl_dir_rec, content_handlers)},
    {"PerlLogHandler", false, offsetof(perl_dir_rec, log_handlers)},
    {"PerlCleanupHandler", false, offsetof(perl_dir_rec, cleanup_handlers)},
};

} // namespace

const tolvane_phase_list *tolvane_phase_list_of(const char *label) {
    for (const tolvane_phase_list &l : phase_lists)
        if (std::strcmp(l.label, label) == 0)
            return &l;
    return nullptr;
}

AV **tolvane_handler_slot(request_rec *r, const char *label) {
    const tolvane_phase_list *l = tolvane_phase_list_of(label);
    if (!l)
        return nullptr;
    char *rec = l->server ? (char *)tolvane_srv_rec_of(r->server) : (char *)tolvane_dir_rec_of(r);
    return rec ? (AV **)(rec + l->offset) : nullptr;
}
