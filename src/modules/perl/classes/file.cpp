/*
 * Ostrel::File: file handles that are anonymous globs, made in the
 * package the constructor is called on and gone with their last
 * reference (Perl closes an open file then). open is Perl's two-argument
 * open: the mode is part of the name ("<file", ">>log", "cmd|"), so a name
 * must never come from a client unchecked.
 */
#include "classes/perl_classes.h"

namespace {

GV *handle_glob(pTHX_ SV *self, const char *method) {
    if (!SvROK(self) || !isGV_with_GP(SvRV(self)))
        croak("Ostrel::File::%s: self is not a file handle", method);
    return (GV *)SvRV(self);
}

} // namespace

SV *tolvane_file_new(SV *pclass, SV *filename) {
    dTHX;
    /* $fh->new makes another handle of $fh's class */
    const char *pkg = sv_isobject(pclass) ? HvNAME(SvSTASH(SvRV(pclass))) : SvPV_nolen(pclass);
    HV *stash = gv_stashpv(pkg, GV_ADD);
    GV *gv = newGVgen(pkg);
    SV *rv = newRV_inc((SV *)gv);
    sv_bless(rv, stash);
    /* Out of the symbol table: the reference is now the glob's only owner. */
    (void)hv_delete(GvSTASH(gv), GvNAME(gv), GvNAMELEN(gv), G_DISCARD);
    if (filename && !tolvane_file_open(rv, filename)) {
        SvREFCNT_dec(rv);
        return newSV(0);
    }
    return rv;
}

int tolvane_file_open(SV *self, SV *filename) {
    dTHX;
    GV *gv = handle_glob(aTHX_ self, "open");
    STRLEN len;
    const char *name = SvPV(filename, len);
    return Perl_do_openn(aTHX_ gv, name, (I32)len, 0, 0, 0, nullptr, nullptr, 0) ? 1 : 0;
}

int tolvane_file_close(SV *self) {
    dTHX;
    GV *gv = handle_glob(aTHX_ self, "close");
    return Perl_do_close(aTHX_ gv, TRUE) ? 1 : 0;
}
