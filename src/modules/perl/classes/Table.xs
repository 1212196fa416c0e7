/*
 * The table class Ostrel::Table: the tie methods Perl calls for a hash
 * tied by tolvane_tie_table (TIEHASH, FETCH, STORE, DELETE, CLEAR, EXISTS,
 * FIRSTKEY, NEXTKEY, DESTROY) and the table's own new, get, set, unset,
 * clear, add, merge and do. Every method except TIEHASH and new reaches
 * its tied_table_rec through hvrv2table, so self may be the tied hash
 * (Perl code calling a method) or the tie object (Perl's tie machinery).
 * The work is in table.cpp; the glue checks argument counts.
 */
#include <string>

#include "interp/tolvane.h"

typedef tied_table_rec *Ostrel__Table;

MODULE = Ostrel::Table		PACKAGE = Ostrel::Table

PROTOTYPES: DISABLE

SV *
TIEHASH(...)
  CODE:
    if (items != 2)
        croak_xs_usage(cv, "pclass, table");
    RETVAL = tolvane_table_tiehash(ST(1));
  OUTPUT:
    RETVAL

SV *
new(pclass, r, nalloc=10)
    SV *pclass
    request_rec *r
    int nalloc
  CODE:
    PERL_UNUSED_VAR(pclass);
    RETVAL = tolvane_table_new(r, nalloc);
  OUTPUT:
    RETVAL

void
DESTROY(self)
    SV *self
  CODE:
    tolvane_table_destroy(self);

void
FETCH(...)
  ALIAS:
    get = 1
  PPCODE:
    if (items != 2)
        tolvane_croak_usage(cv, "self, key");
    Ostrel__Table self = tolvane_table_rec_of(ST(0));
    const char *key = SvPV_nolen(ST(1));
    PERL_UNUSED_VAR(ix);
    PUTBACK;
    SP = tolvane_table_push_values(SP, self, key, GIMME_V == G_LIST);

SV *
EXISTS(self, key)
    Ostrel__Table self
    const char *key
  CODE:
    RETVAL = tolvane_table_exists(self, key);
  OUTPUT:
    RETVAL

SV *
DELETE(...)
  ALIAS:
    unset = 1
  CODE:
    if (items != 2)
        tolvane_croak_usage(cv, "self, sv");
    Ostrel__Table self = tolvane_table_rec_of(ST(0));
    RETVAL = tolvane_table_delete(self, ST(1), ix == 0 && GIMME_V != G_VOID);
  OUTPUT:
    RETVAL

void
STORE(...)
  ALIAS:
    set = 1
  PPCODE:
    PERL_UNUSED_VAR(ix);
    if (items != 3)
        tolvane_croak_usage(cv, "self, key, val");
    Ostrel__Table self = tolvane_table_rec_of(ST(0));
    if (!self || !self->utable)
        XSRETURN_UNDEF;
    /* The value's string is made first and copied: an overloaded value
     * runs Perl code, which must not find the key's string taken. */
    std::string val = SvPV_nolen(ST(2));
    tolvane_table_store(self, SvPV_nolen(ST(1)), val.c_str());

void
CLEAR(...)
  ALIAS:
    clear = 1
  PPCODE:
    PERL_UNUSED_VAR(ix);
    if (items != 1)
        tolvane_croak_usage(cv, "self");
    Ostrel__Table self = tolvane_table_rec_of(ST(0));
    if (!self || !self->utable)
        XSRETURN_UNDEF;
    tolvane_table_clear(self);

SV *
NEXTKEY(self, lastkey=Nullsv)
    Ostrel__Table self
    SV *lastkey
  CODE:
    PERL_UNUSED_VAR(lastkey);
    RETVAL = tolvane_table_nextkey(self);
  OUTPUT:
    RETVAL

SV *
FIRSTKEY(self)
    Ostrel__Table self
  CODE:
    RETVAL = tolvane_table_firstkey(self);
  OUTPUT:
    RETVAL

void
add(self, key, sv)
    Ostrel__Table self
    const char *key
    SV *sv
  CODE:
    tolvane_table_add_values(self, key, sv, 0);

void
merge(self, key, sv)
    Ostrel__Table self
    const char *key
    SV *sv
  CODE:
    tolvane_table_add_values(self, key, sv, 1);

void
do(...)
  CODE:
    if (items < 2)
        croak_xs_usage(cv, "self, cv, ...");
    tolvane_table_do(tolvane_table_rec_of(ST(0)), ST(1), &ST(2), items - 2);
