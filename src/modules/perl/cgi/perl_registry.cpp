/*
 * END blocks: those of scripts compiled by the script registry, kept per
 * package and run at the end of each request that ran the script, and
 * the interpreter's own, run at its shutdown. Each block runs in an eval,
 * so that one that dies is reported and the others still run.
 *
 * Everything runs in the interpreter with the interpreter lock held.
 */
#include <cstdio>

#include "interp/tolvane.h"

namespace {

/* Registry package name -> reference to an array of its END blocks. */
HV *rgy_endav_table = nullptr;

} // namespace

void tolvane_run_block_list(I32 oldscope, AV *list) {
    dTHX;
    for (SSize_t i = 0; list && i <= AvFILL(list); ++i) {
        SV **svp = av_fetch(list, i, 0);
        if (!svp)
            continue;
        SV *err = ERRSV;
        dSP;
        PUSHMARK(SP);
        PUTBACK;
        call_sv(*svp, G_EVAL | G_DISCARD | G_VOID);
        if (SvTRUE(err)) {
            sv_catpv(err, list == PL_beginav ? "BEGIN failed--compilation aborted"
                                             : "END failed--cleanup aborted");
            while (PL_scopestack_ix > oldscope)
                LEAVE;
        }
    }
}

void tolvane_stash_rgy_endav(SV *name) {
    dTHX;
    if (!name)
        name = get_sv("Ostrel::Registry::curstash", 0);
    if (!name || !SvTRUE(name))
        return;
    STRLEN klen;
    const char *key = SvPV(name, klen);
    AV *av = nullptr;
    if (!rgy_endav_table) {
        rgy_endav_table = newHV();
    } else {
        SV **svp = hv_fetch(rgy_endav_table, key, (I32)klen, 0);
        if (svp && SvTRUE(*svp) && SvROK(*svp))
            av = (AV *)SvRV(*svp);
    }
    if (PL_endav) {
        if (!av)
            av = newAV();
        else
            SvREFCNT_inc_simple_void_NN(av);
        if (AvFILL(av) >= 0)
            av_clear(av);
        else
            av_extend(av, AvFILL(PL_endav));
        for (SSize_t i = 0; i <= AvFILL(PL_endav); ++i) {
            SV **cv = av_fetch(PL_endav, i, 0);
            if (cv)
                av_store(av, i, newRV(*cv));
        }
    } else if (av) {
        SvREFCNT_inc_simple_void_NN(av);
    }
    if (av)
        (void)hv_store(rgy_endav_table, key, (I32)klen, newRV_noinc((SV *)av), 0);
}

void tolvane_clear_rgy_endav(SV *name) {
    dTHX;
    if (!rgy_endav_table || !name)
        return;
    STRLEN klen;
    const char *key = SvPV(name, klen);
    SV **svp = hv_fetch(rgy_endav_table, key, (I32)klen, 0);
    if (svp && (SvTRUE(*svp) || SvROK(*svp))) {
        if (SvROK(*svp) && SvTYPE(SvRV(*svp)) == SVt_PVAV)
            av_clear((AV *)SvRV(*svp));
        (void)hv_delete(rgy_endav_table, key, (I32)klen, G_DISCARD);
    }
}

void tolvane_run_rgy_endav(void) {
    dTHX;
    SV *name = get_sv("Ostrel::Registry::curstash", 0);
    if (!name || !SvTRUE(name))
        return;
    AV *av = nullptr;
    if (rgy_endav_table) {
        STRLEN klen;
        const char *key = SvPV(name, klen);
        SV **svp = hv_fetch(rgy_endav_table, key, (I32)klen, 0);
        if (svp && SvTRUE(*svp) && SvROK(*svp))
            av = (AV *)SvRV(*svp);
    }
    ENTER;
    SAVESPTR(PL_endav);
    PL_endav = av;
    if (av)
        tolvane_run_block_list(PL_scopestack_ix, av);
    LEAVE;
    sv_setpvs(name, "");
}

/* Perl's own call_list would end the process when an END block dies
 * here, in the middle of the server's pool cleanup; each block is called
 * in an eval instead, a failure is reported, and the others still run. */
void tolvane_run_endav(void) {
    dTHX;
    if (!PL_endav)
        return;
    PL_curstash = PL_defstash;
    while (AvFILL(PL_endav) >= 0) {
        SV *cv = av_shift(PL_endav);
        if (!cv || SvTYPE(cv) != SVt_PVCV) {
            SvREFCNT_dec(cv);
            continue;
        }
        dSP;
        PUSHMARK(SP);
        PUTBACK;
        call_sv(cv, G_EVAL | G_DISCARD | G_VOID);
        if (SvTRUE(ERRSV))
            std::fprintf(stderr, "%sEND failed--call queue aborted\n", SvPV_nolen(ERRSV));
        SvREFCNT_dec(cv);
    }
}

void tolvane_release_rgy_endav_table(void) {
    dTHX;
    if (rgy_endav_table) {
        hv_undef(rgy_endav_table);
        SvREFCNT_dec((SV *)rgy_endav_table);
        rgy_endav_table = nullptr;
    }
    tolvane_forget_process_ids();
}
