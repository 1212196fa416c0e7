/*
 * The Perl module's private interface: its configuration records, its
 * per-request record, the module-wide state of the interpreter and the
 * functions the module's source files (interp/, config/, classes/, cgi/,
 * psgi/, and the extension sources *.xs) call in each other. Everything
 * here runs inside the process's one Perl interpreter, with the
 * interpreter lock held unless a comment says otherwise.
 *
 * The server's headers come first and Perl's last: Perl defines many short
 * macros that would break C and C++ headers included after it. This
 * header is included by the .xs files too, so it holds no C++ containers.
 */
#ifndef TOLVANE_H
#define TOLVANE_H

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ostrel/ostrel.h"

#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

/* Perl's own macros that clash with names used by the module. */
#undef do_open
#undef do_close

#define TOLVANE_VERSION "tolvane/1.28_01-dev"
#define TOLVANE_NEED_OSTREL_PM "1.27"

/* In a PPCODE body: the stack pointer back at the XSUB's base after a call
 * into Perl on the current stack (call_sv, call_method, eval_sv), which may
 * have grown the stack and moved it. Pushes go there, not through the
 * pointer taken at entry. */
#define TOLVANE_XS_RESTACK() (SP = PL_stack_base + ax - 1)

/* Returned by tolvane_run_handler_list when no pushed list exists for a label. */
#define HANDLERS_ABSENT (-666)

/* Bits of perl_dir_rec.flags. */
#define DIR_LIB_PUSHED 0x100
#define DIR_HEADERS_SENT 0x400
#define DIR_ENV_PENDING 0x1000
#define DIR_CLEANUP_SET 0x8000

/* The per-directory record: server defaults, each section, each
 * per-directory file and each merge. Every field is one machine word. */
typedef struct perl_dir_rec {
    char *dispatch_handler;
    AV *content_handlers;
    AV *authen_handlers;
    AV *authz_handlers;
    AV *access_handlers;
    AV *type_handlers;
    AV *fixup_handlers;
    AV *log_handlers;
    AV *cleanup_handlers;
    AV *header_parser_handlers;
    AV *init_handlers;
    table *env;
    table *vars;
    long flags;
    long send_header; /* 1 On, -1 Off, 0 not given */
    long setup_env;   /* 1 On, -1 Off, 0 not given */
    char *location;
} perl_dir_rec;

/* The per-server record: the main server and each virtual host. */
typedef struct perl_srv_rec {
    array_header *pass_env;     /* char *: NAME or NAME:value */
    array_header *require_list; /* char *: PerlRequire files not yet loaded */
    array_header *module_list;  /* char *: PerlModule names not yet loaded */
    long taint_check;
    long warn;
    long fresh_restart;
    AV *init_handlers;
    AV *post_read_request_handlers;
    AV *trans_handlers;
    AV *restart_handlers;
    table *vars;
} perl_srv_rec;

/* The per-request record, at the module's index of request_config. */
typedef struct perl_req_rec {
    HV *pnotes_hash;
    int env_pending;
    table *applied_env;
    /* CGI output under PerlSendHeader On, while its header is not whole:
     * the text of the line begun, the header bytes in whole lines before
     * it, the whole lines so far (in order), whether a header is begun,
     * and the error that ended it (every later print fails with it). */
    char *cgi_partial;
    size_t cgi_partial_len;
    size_t cgi_partial_cap;
    size_t cgi_seen;
    table *cgi_fields;
    int cgi_pending;
    char *cgi_error;
    /* The file name was set from Perl after the server took the file's
     * status, which setting it does not refresh. */
    int finfo_stale;
    /* Code registered with register_cleanup or post_connection, run when
     * the request's pool is cleared (ostrel/handlers.cpp). */
    AV *runtime_cleanups;
    /* request_cleanup is registered for this request and runs the list
     * after the PerlCleanupHandler handlers; once it has run, the list is
     * done and code registered later runs at once. */
    int request_cleanup_set;
    int runtime_cleanups_done;
    /* The layers binmode pushed on the tied STDOUT (ostrel/output.cpp) and
     * the standard output of the child processes the content handler
     * started (perl_child_output.cpp), or null. */
    struct tolvane_out_layers *out_layers;
    struct tolvane_child_output *child_out;
    /* What the request's handlers have printed or written, the CGI header
     * included: what `tell STDOUT` answers. */
    long long out_bytes;
} perl_req_rec;

/* The module is built with hidden visibility: what it exports is marked
 * here, and is all it exports. That is its module record, the functions
 * other compiled extensions call, and the boot functions of its Perl
 * classes. */
#define TOLVANE_EXPORT __attribute__((visibility("default")))

extern "C" {
extern TOLVANE_EXPORT module perl_module;

/* Exported for other compiled extensions. */
TOLVANE_EXPORT int perl_call_handler(SV *sv, request_rec *r, AV *args);
TOLVANE_EXPORT request_rec *sv2request_rec(SV *in, const char *pclass, CV *cv);
TOLVANE_EXPORT request_rec *perl_request_rec(request_rec *r);
TOLVANE_EXPORT SV *array_header2avrv(array_header *arr);
TOLVANE_EXPORT void *hvrv2table(SV *rv);
TOLVANE_EXPORT SV *tolvane_tie_table(table *t);
TOLVANE_EXPORT pool *perl_get_startup_pool(void);

/* The boot functions of the Perl classes (the XS files). */
TOLVANE_EXPORT XSPROTO(boot_Ostrel);
TOLVANE_EXPORT XSPROTO(boot_Ostrel__Constants);
TOLVANE_EXPORT XSPROTO(boot_Ostrel__Table);
TOLVANE_EXPORT XSPROTO(boot_Ostrel__Log);
TOLVANE_EXPORT XSPROTO(boot_Ostrel__URI);
TOLVANE_EXPORT XSPROTO(boot_Ostrel__Util);
TOLVANE_EXPORT XSPROTO(boot_Ostrel__Connection);
TOLVANE_EXPORT XSPROTO(boot_Ostrel__Server);
TOLVANE_EXPORT XSPROTO(boot_Ostrel__File);
TOLVANE_EXPORT XSPROTO(boot_Ostrel__ModuleConfig);
TOLVANE_EXPORT XSPROTO(boot_Ostrel__PSGI);
}

/* Configuration records (perl_config.cpp). */
void *tolvane_create_dir_rec(pool *p, char *dir);
void *tolvane_merge_dir_rec(pool *p, void *basev, void *addv);
void *tolvane_create_srv_rec(pool *p, server_rec *s);
void *tolvane_merge_srv_rec(pool *p, void *basev, void *addv);
extern const command_rec tolvane_cmds[];
void tolvane_set_taint_mode(server_rec *s, int flag);

#define tolvane_dir_rec(cv) ((perl_dir_rec *)ostrel_get_module_config((cv), &perl_module))
#define tolvane_srv_rec(s)                                                                         \
    ((perl_srv_rec *)ostrel_get_module_config((s)->module_config, &perl_module))
/* The module's record for server s (null for none). */
static inline perl_srv_rec *tolvane_srv_rec_of(server_rec *s) {
    return s ? tolvane_srv_rec(s) : nullptr;
}
/* The module's record for r's directory (null before the walk). */
static inline perl_dir_rec *tolvane_dir_rec_of(request_rec *r) {
    return r->per_dir_config ? tolvane_dir_rec(r->per_dir_config) : nullptr;
}
/* A handler list with entries, still alive. */
static inline bool tolvane_handlers_present(AV *av) {
    return av && AvFILL(av) >= 0 && SvREFCNT((SV *)av) != 0;
}
/* The address an object's scalar holds. */
static inline IV tolvane_sv_address(pTHX_ SV *sv) {
    return SvIOK(sv) ? SvIVX(sv) : SvIV(sv);
}

/* An operator of Perl's table replaced by the module's own, which calls
 * the one it replaced: installing again keeps the first original, and
 * removing leaves an operator someone else put there since. */
static inline void tolvane_replace_op(int op, Perl_ppaddr_t ours, Perl_ppaddr_t *orig) {
    if (PL_ppaddr[op] != ours) {
        *orig = PL_ppaddr[op];
        PL_ppaddr[op] = ours;
    }
}
static inline void tolvane_restore_op(int op, Perl_ppaddr_t ours, Perl_ppaddr_t orig) {
    if (orig && PL_ppaddr[op] == ours)
        PL_ppaddr[op] = orig;
}

/* The contexts of every Perl stack running now, innermost first, given
 * to visit until it returns true: that context, or null when none did. */
template <class Visit> const PERL_CONTEXT *tolvane_find_context(pTHX_ Visit visit) {
    for (PERL_SI *si = PL_curstackinfo; si; si = si->si_prev) {
        I32 top = si == PL_curstackinfo ? cxstack_ix : si->si_cxix;
        for (I32 i = top; i >= 0; --i) {
            const PERL_CONTEXT *cx = &si->si_cxstack[i];
            if (visit(cx))
                return cx;
        }
    }
    return nullptr;
}

/* The interpreter's life (interp/interp_life.cpp). */
int tolvane_is_running(void);
void tolvane_startup(server_rec *s, pool *p);
void tolvane_shutdown(void);
/* The process's interpreter (null before it starts and after it ends)
 * and the lock that serialises all Perl work, set by interp_life.cpp
 * only. Every call into Perl reads them, so the functions below are
 * inline. */
extern PerlInterpreter *tolvane_perl;
extern ostrel_mutex *tolvane_interp_lock;
inline PerlInterpreter *tolvane_interpreter(void) {
    return tolvane_perl;
}
/* Makes the interpreter the calling thread's Perl context. */
inline void tolvane_set_context(void) {
    if (tolvane_perl && PERL_GET_CONTEXT != tolvane_perl)
        PERL_SET_CONTEXT(tolvane_perl);
}
inline void tolvane_lock(void) {
    if (tolvane_interp_lock)
        ostrel_acquire_mutex(tolvane_interp_lock);
}
inline void tolvane_unlock(void) {
    if (tolvane_interp_lock)
        ostrel_release_mutex(tolvane_interp_lock);
}
/* The handlers pushed at run time, by phase label (%Ostrel::PerlStackedHandlers). */
HV *tolvane_stacked_handlers(void);
/* Takes a Perl context and the interpreter lock for its lifetime:
 * directives run in request threads too (per-directory files), so their
 * Perl work takes the lock like every other Perl work of the process. */
struct tolvane_perl_lock {
    tolvane_perl_lock() {
        tolvane_set_context();
        tolvane_lock();
    }
    ~tolvane_perl_lock() { tolvane_unlock(); }
    tolvane_perl_lock(const tolvane_perl_lock &) = delete;
    tolvane_perl_lock &operator=(const tolvane_perl_lock &) = delete;
};
/* Handler calls (interp/handler_calls.cpp). */
int tolvane_run_handler_list(const char *label, request_rec *r, AV *handlers);
int tolvane_push_handlers(SV *self, const char *label, SV *entry, AV *handlers);
/* The handlers resolved from their entries' texts, dropped when the
 * configuration is read again and when the interpreter ends
 * (interp/handler_calls.cpp). */
void tolvane_forget_resolved_handlers(void);
/* Whether a handler was pushed at run time since the last request cleanup
 * (PerlChildExitHandler aside), and the cleanup's reset of that mark. */
bool tolvane_handlers_pushed(void);
void tolvane_forget_pushed_handlers(void);
int tolvane_is_method_handler(HV *stash, SV *name);
void tolvane_run_phase(const char *label, request_rec *r, AV *handlers, int *status);
/* Per-request setup and cleanup (interp/request_setup.cpp). */
int tolvane_sent_header(request_rec *r, int val);
long tolvane_seqno(long inc);
void tolvane_request_setup(request_rec *r);
perl_req_rec *tolvane_req_rec(request_rec *r, int create);
/* Where a phase keeps its configured handler list, the one its directive
 * (of the label's name) fills and get_handlers reads: in the server's
 * record or the directory's, at offset. PerlInitHandler's and
 * PerlRestartHandler's lists are not here: run-time code does not reach
 * them, and their directives find them themselves. (The phase hooks,
 * interp/tolvane.cpp.) */
struct tolvane_phase_list {
    const char *label;
    bool server;
    size_t offset;
};
/* The list of label, or null for a label without one. */
const tolvane_phase_list *tolvane_phase_list_of(const char *label);
/* The configured handler-list slot of a phase label for r, or NULL when
 * the label has no configured list reachable at run time. */
AV **tolvane_handler_slot(request_rec *r, const char *label);

/* Bridge utilities and script support (perl_util.cpp). */
SV *tolvane_request_rec2sv(request_rec *r);
/* The record a request object's inner scalar stands for (null for none);
 * *ended tells that the request it was made for is over. */
request_rec *tolvane_object_request(SV *inner, bool *ended);
void tolvane_tie_hash(HV *hv, const char *pclass, SV *arg);
array_header *tolvane_avrv2array(SV *avrv, pool *p);
server_rec *tolvane_startup_server(void);
pool *tolvane_current_pool(void);
void tolvane_clear_current_request(void);
SV *tolvane_module_name2file(const char *name);
int tolvane_module_is_loaded(const char *name);
int tolvane_require_module(const char *name, server_rec *s);
void tolvane_require_file(const char *name);
int tolvane_load_startup_script(server_rec *s, const char *name, int warn);
void tolvane_reload_inc_modules(server_rec *s, pool *p);
void tolvane_inc_unshift_paths(const char *list);
int tolvane_eval_error_status(server_rec *s);
int tolvane_error_is_http_status(SV *err, int *status);
void tolvane_halt_request(int status);
/* Forgets a halt that a handler's own eval caught. */
void tolvane_halt_done(void);
/* Whether the running handler has called exit (the halt not yet
 * classified): for Perl code that runs the application in an eval of its
 * own, where $@ is empty after the halt. */
bool tolvane_halt_pending(void);
void tolvane_run_block_list(I32 oldscope, AV *list);
void tolvane_stash_rgy_endav(SV *name);
void tolvane_clear_rgy_endav(SV *name);
void tolvane_run_rgy_endav(void);
void tolvane_run_endav(void);
void tolvane_release_rgy_endav_table(void);
/* The record a standard handle's tie object stands for (a request object,
 * or the discarding object of tolvane_discard_script_output) with the serial number
 * it carries, or null for anything else. */
request_rec *tolvane_tie_record(SV *obj, unsigned long *serial);
/* Starts the count of tolvane_set_process_ids calls afresh, with a new interpreter. */
void tolvane_forget_process_ids(void);
SV *tolvane_gensym_ref(const char *pack);
/* A character of an HTTP token (a header name). */
bool tolvane_token_char(unsigned char c);
void tolvane_untaint_sv(SV *sv);
void tolvane_join_values(SV *target, SV *sep, SV **first, SV **last);
void tolvane_clear_perl_env(void);
/* Drops the value scalars tolvane_clear_perl_env keeps for reuse (before the
 * interpreter goes). */
void tolvane_forget_spare_env_values(void);
/* A configuration was read or an interpreter started: what was kept of
 * the main server's PerlPassEnv and PerlSetEnv list is made again (a new
 * list may sit where the old one was). */
void tolvane_env_config_changed(void);
/* Puts cfg's PerlPassEnv and PerlSetEnv variables in %ENV; and those of
 * r's server at a request (the main server's once per configuration:
 * they stay in %ENV between requests). */
void tolvane_export_pass_env(pool *p, perl_srv_rec *cfg);
void tolvane_export_request_pass_env(request_rec *r);
/* Puts one variable, or every entry of a table, in %ENV and in the process
 * environment (once, and only when its value there differs). */
void tolvane_env_store(const char *key, const char *val);
void tolvane_env_store_table(const table *t);
/* Sets (or, for a null value, removes) a process environment variable,
 * with strings the module owns and frees again (perl_util.cpp): neither
 * this Perl's nor the C library's own way frees a replaced value, and CGI
 * variables take new values all the time. */
void tolvane_setenv(const char *name, const char *value);
table *tolvane_cgi_env_table(request_rec *r);
void tolvane_set_process_ids(void);
void tolvane_tie_stdout(request_rec *r);
void tolvane_tie_stdin(request_rec *r);
void tolvane_untie_std_handles(request_rec *r);

/* The constant table (Constants.xs): value of name, errno set when absent. */
IV tolvane_constant(const char *name);

/* The boot table of the Perl classes (perlxsi.cpp); the init function
 * given to perl_parse. */
extern "C" void tolvane_xs_init(pTHX);

/* ---- Request fields and tables (classes/ostrel/fields.cpp, tables.cpp),
 * the table class (classes/table.cpp) and the response output
 * (classes/ostrel/output.cpp). These are
 * the implementations behind the methods of Ostrel.xs and Table.xs; each
 * returns a new SV (the XS glue makes it mortal) unless it says otherwise.
 * A null request record means the method's request argument designated
 * none: the functions then answer undef and change nothing. ---- */

/* The tie object's record of Ostrel::Table: the table a tied hash shows
 * and the position of its iteration (FIRSTKEY, NEXTKEY). */
typedef struct tied_table_rec {
    table *utable;
    const array_header *iter_arr; /* the entry array FIRSTKEY started on */
    table_entry *iter_elts;       /* the entries where FIRSTKEY found them */
    int ix;                       /* index of the entry NEXTKEY returns */
    pool *guard_pool;             /* the pool whose clearing drops utable */
    int gone;                     /* set when it was cleared */
} tied_table_rec;

/* Selectors of the request fields behind the accessor methods. */
enum tolvane_string_field {
    RF_THE_REQUEST, RF_HOSTNAME, RF_STATUS_LINE, RF_METHOD, RF_CONTENT_TYPE, RF_HANDLER,
    RF_CONTENT_ENCODING, RF_CONTENT_LANGUAGE, RF_URI, RF_FILENAME, RF_PATH_INFO,
    RF_QUERY_STRING, RF_PROTOCOL
};
enum tolvane_int_field { RF_STATUS, RF_PROXYREQ, RF_ALLOWED, RF_METHOD_NUMBER, RF_HEADER_ONLY };
enum tolvane_link_field { RF_MAIN, RF_PREV, RF_NEXT, RF_LAST };
/* Selectors of the request tables. */
enum tolvane_table_field {
    RT_HEADERS_IN, RT_HEADERS_OUT, RT_ERR_HEADERS_OUT, RT_SUBPROCESS_ENV, RT_NOTES
};

/* A new string SV of s, or undef for null. */
inline SV *tolvane_string_sv(pTHX_ const char *s) {
    return s ? newSVpv(s, 0) : newSV(0);
}
/* sv, marked tainted when taint is set and taint checks are on. */
inline SV *tolvane_tainted(pTHX_ SV *sv, int taint) {
    if (taint && TAINTING_get && SvOK(sv))
        SvTAINTED_on(sv);
    return sv;
}
/* The short name of the called sub, for the "%s" usage messages. */
const char *tolvane_cv_name(CV *cv);
/* croak_xs_usage's message with the called sub's short name, for one
 * implementation serving several names: "Usage: NAME(params)". */
[[noreturn]] void tolvane_croak_usage(CV *cv, const char *params);

/* Field accessors: the old value; with val non-null the field is set
 * first (undef clears a string field, stores 0 in an integer one). */
SV *tolvane_string_field(request_rec *r, int field, SV *val);
SV *tolvane_int_field(request_rec *r, int field, SV *val);
SV *tolvane_request_time(request_rec *r);
SV *tolvane_request_link(request_rec *r, int which);
SV *tolvane_is_main(request_rec *r);
SV *tolvane_is_initial_req(request_rec *r);
SV *tolvane_connection_object(request_rec *r);
/* The server of the request rsv designates, else the main server. */
SV *tolvane_server_object(SV *rsv, CV *cv);
SV *tolvane_bytes_sent(request_rec *r, SV *val);
SV *tolvane_no_cache(request_rec *r, SV *val);
SV *tolvane_content_languages(request_rec *r, SV *avrv, int want_result);
/* Loads Perl's stat cache with the status of the request's file: the
 * server's when it is still that file's, else a new one. True when the
 * file exists. */
int tolvane_load_file_status(request_rec *r);
SV *tolvane_finfo(request_rec *r, SV *statbuf, int want_result);
SV *tolvane_location(request_rec *r);

/* Request tables. */
table *tolvane_request_table(request_rec *r, int which);
/* The keyed contract: the first value of key (tainted when taint is set
 * and Perl checks taint); with val non-null the literal undef removes the
 * key and any other value replaces its entries by one copy. */
SV *tolvane_table_entry(table *t, SV *key, SV *val, int taint);
/* Pushes key, value, key, value, ... of t onto the Perl stack at sp and
 * returns the new stack pointer. */
SV **tolvane_push_table_pairs(SV **sp, table *t, int taint);
/* A new reference to a hash tied to t (t may be null). */
SV *tolvane_table_object(table *t);
SV *tolvane_cgi_header_out(request_rec *r, SV *key, SV *val);
/* What cgi_header_out does with one CGI header field. */
void tolvane_apply_cgi_header(request_rec *r, const char *k, const char *v);
SV *tolvane_pnotes(request_rec *r, SV *key, SV *val);
SV *tolvane_dir_config(SV *rsv, CV *cv, SV *key, SV *val);

/* The table class (table.cpp). */
/* The record behind a tied hash or tie object; croaks when the request
 * that owned the table has ended. */
tied_table_rec *tolvane_table_rec_of(SV *self);
SV *tolvane_table_tiehash(SV *inner);
SV *tolvane_table_new(request_rec *r, int nalloc);
void tolvane_table_destroy(SV *self);
SV **tolvane_table_push_values(SV **sp, tied_table_rec *t, const char *key, int all);
SV *tolvane_table_exists(tied_table_rec *t, const char *key);
SV *tolvane_table_delete(tied_table_rec *t, SV *sv, int want_value);
void tolvane_table_store(tied_table_rec *t, const char *key, const char *val);
void tolvane_table_clear(tied_table_rec *t);
SV *tolvane_table_firstkey(tied_table_rec *t);
SV *tolvane_table_nextkey(tied_table_rec *t);
/* add (merge 0) or merge (merge 1) each value of sv under key. */
void tolvane_table_add_values(tied_table_rec *t, const char *key, SV *sv, int merge);
void tolvane_table_do(tied_table_rec *t, SV *cv, SV **keys, int nkeys);

/* Throws away the rest of the running handler's standard output and
 * marks the header sent (perl_util.cpp, with the other CGI helpers). */
int tolvane_discard_script_output(request_rec *r);

/* Response output (ostrel/output.cpp). */
void tolvane_send_http_header(request_rec *r, SV *type);
void tolvane_basic_http_header(request_rec *r);
/* print and PRINT: rsv is the request argument as the caller gave it (it
 * goes on to Ostrel::send_cgi_header), data the ndata values to print. */
int tolvane_print(SV *rsv, request_rec *r, SV **data, int ndata);
/* The CGI header parser behind Ostrel::send_cgi_header; see
 * ostrel/output.cpp. */
void tolvane_send_cgi_header(SV *rsv, request_rec *r, SV *text);
/* Whether r's CGI output began a header and has not ended it. */
bool tolvane_cgi_header_unfinished(request_rec *r);
long tolvane_write_client(request_rec *r, SV **data, int ndata);
SV *tolvane_write(request_rec *r, SV *buffer, SV *length, SV *offset);
int tolvane_rflush(request_rec *r);
long tolvane_send_fd(request_rec *r, SV *handle, long length);
/* binmode on the tied STDOUT: pushes or pops the output layers of layer
 * (":raw" when null); false for a layer it does not know. */
int tolvane_binmode(request_rec *r, SV *layer);
/* tell on the tied STDOUT: the bytes printed so far in the request. */
long long tolvane_tell(request_rec *r);
int tolvane_open(SV *self, SV *arg1, SV *arg2);
/* Lets `write` with a format reach a handle tied to a request. */
void tolvane_output_install(pTHX);
void tolvane_output_remove(void);
/* Writes bytes to r's output as print does, without layers, $, or $\
 * (the output of child processes). */
void tolvane_print_bytes(request_rec *r, const char *buf, size_t len);

/* The standard output of child processes (perl_child_output.cpp): while
 * the content handler of r runs, a child that this thread forks writes
 * its standard output into a file that is copied into r's response, in
 * order with what the handler prints. */
void tolvane_child_output_begin(request_rec *r, request_rec **saved);
/* -1 when the last of the output could not be sent (logged). */
int tolvane_child_output_end(request_rec *r, request_rec *saved);
/* Copies what r's children wrote since the last call into the response. */
void tolvane_child_output_drain(request_rec *r);



/* ---- Living request records and the standard handles (perl_util.cpp). ---- */

/* Marks r alive for the module, once per life of the record (a cleanup on
 * its pool ends it), and returns the serial number of that life. Request
 * objects made other than by tolvane_request_rec2sv must be made for records that
 * passed through here, or sv2request_rec will refuse them as ended. */
unsigned long tolvane_request_alive(request_rec *r);
/* The serial number of r's life, or 0 when r is not alive. */
unsigned long tolvane_request_serial(const request_rec *r);
/* The object STDOUT or STDIN ("STDOUT", "STDIN") is tied to, with one
 * more reference, or null; and, after the content phase of r, the tie put
 * back to that object when the handle is still tied to r and the object
 * stands for another request that is still alive. */
SV *tolvane_save_std_tie(const char *name);
/* Whether obj is the object STDIN is tied to now. */
bool tolvane_is_stdin_object(SV *obj);
bool tolvane_is_stdout_object(SV *obj);
void tolvane_restore_std_tie(const char *name, request_rec *r, SV *saved);

/* ---- Handler stacks, interpreter control, sub-requests, redirects,
 * authentication and server facts, the body: the implementations behind
 * the topics of Ostrel.xs, each in the C++ file of its name
 * (classes/ostrel/handlers.cpp behind handlers.xsh, ...). ---- */

void tolvane_set_handlers(request_rec *r, const char *hook, SV *sv);
void tolvane_register_cleanup(request_rec *r, SV *sv);
/* Runs r's runtime cleanup list (request_cleanup calls it). */
void tolvane_run_runtime_cleanups(request_rec *r);
int tolvane_perl_hook(const char *name);
int tolvane_module(SV *sv, SV *name);
SV *tolvane_as_string(request_rec *r);

/* A new Ostrel::SubRequest object for rr, or undef for none. */
SV *tolvane_subrequest_object(request_rec *rr);
/* The record of an Ostrel::SubRequest object (croaks with the messages of
 * run and DESTROY); null when the object's request has ended. */
request_rec *tolvane_subrequest_record(SV *sv, int for_destroy);
SV *tolvane_custom_response(request_rec *r, int status, SV *text);
SV *tolvane_requires(request_rec *r);
SV *tolvane_document_root(request_rec *r, SV *val);
SV *tolvane_server_root_relative(SV *rsv, const char *name, CV *cv);
/* The body methods' end of a read that failed: undef with $! set from
 * the server's status (ostrel/input.cpp). */
void tolvane_body_error(request_rec *r, int status);
/* The request body read into a Perl scalar (ostrel/input.xsh): buffer made
 * a string with room for bufsiz bytes; the end of a read of n bytes into
 * it (1 when n > 0, else 0 with the buffer undef and $! set); a bufsiz
 * the server's int can carry. */
char *tolvane_body_buffer(pTHX_ SV *buffer, STRLEN bufsiz);
int tolvane_body_finish(pTHX_ request_rec *r, SV *buffer, long n);
int tolvane_body_size(UV bufsiz);

#endif
