/*
 * The tie class of server tables, Ostrel::Table: the hash methods Perl calls
 * for a hash tied by tolvane_tie_table (FETCH, STORE, DELETE, CLEAR, EXISTS,
 * FIRSTKEY, NEXTKEY, DESTROY) and the table's own get, set, add, unset.
 * The tie object is a reference to a scalar holding the address of a
 * tied_table_rec, whose first member is the table; hvrv2table reaches it
 * both from the tied hash and from the tie object.
 */
#include "tolvane.h"

typedef struct tied_table_rec {
    table *utable;
    int ix; /* iteration position of FIRSTKEY/NEXTKEY */
} tied_table_rec;

typedef tied_table_rec *Ostrel__Table;

static SV *table_value(pTHX_ const char *val)
{
    return val ? newSVpv(val, 0) : newSV(0);
}

/* The key at the iteration position, advancing it; NULL at the end. */
static const char *table_next_key(tied_table_rec *t)
{
    const array_header *arr = ostrel_table_elts(t->utable);
    const table_entry *e = (const table_entry *)arr->elts;
    while (t->ix < arr->nelts) {
        const char *key = e[t->ix++].key;
        if (key)
            return key;
    }
    return NULL;
}

MODULE = Ostrel::Table		PACKAGE = Ostrel::Table

PROTOTYPES: DISABLE

SV *
TIEHASH(pclass, inner)
    SV *pclass
    SV *inner
  CODE:
    PERL_UNUSED_VAR(pclass);
    tied_table_rec *t = (tied_table_rec *)safecalloc(1, sizeof(tied_table_rec));
    t->utable = SvROK(inner) ? INT2PTR(table *, SvIV(SvRV(inner))) : NULL;
    RETVAL = newSV(0);
    sv_setref_pv(RETVAL, "Ostrel::Table", (void *)t);
  OUTPUT:
    RETVAL

SV *
FETCH(self, key)
    Ostrel__Table self
    const char *key
  CODE:
    RETVAL = self && self->utable ? table_value(aTHX_ ostrel_table_get(self->utable, key))
                                  : newSV(0);
  OUTPUT:
    RETVAL

void
get(self, key)
    Ostrel__Table self
    const char *key
  PPCODE:
    /* Every value of the key in list context, the first one otherwise. */
    if (self && self->utable) {
        const array_header *arr = ostrel_table_elts(self->utable);
        const table_entry *e = (const table_entry *)arr->elts;
        for (int i = 0; i < arr->nelts; ++i) {
            if (!e[i].key || strcasecmp(e[i].key, key) != 0)
                continue;
            XPUSHs(sv_2mortal(table_value(aTHX_ e[i].val)));
            if (GIMME_V != G_LIST)
                break;
        }
    }
    if (SP == MARK && GIMME_V != G_LIST)
        XPUSHs(&PL_sv_undef);

void
STORE(self, key, val)
    Ostrel__Table self
    const char *key
    const char *val
  ALIAS:
    set = 1
    add = 2
    merge = 3
  CODE:
    if (self && self->utable) {
        if (ix == 2)
            ostrel_table_add(self->utable, key, val);
        else if (ix == 3)
            ostrel_table_merge(self->utable, key, val);
        else
            ostrel_table_set(self->utable, key, val);
    }

SV *
DELETE(self, key)
    Ostrel__Table self
    const char *key
  ALIAS:
    unset = 1
  CODE:
    PERL_UNUSED_VAR(ix);
    RETVAL = newSV(0);
    if (self && self->utable) {
        sv_setsv(RETVAL, sv_2mortal(table_value(aTHX_ ostrel_table_get(self->utable, key))));
        ostrel_table_unset(self->utable, key);
    }
  OUTPUT:
    RETVAL

void
CLEAR(self)
    Ostrel__Table self
  ALIAS:
    clear = 1
  CODE:
    PERL_UNUSED_VAR(ix);
    if (self && self->utable)
        ostrel_clear_table(self->utable);

int
EXISTS(self, key)
    Ostrel__Table self
    const char *key
  CODE:
    RETVAL = self && self->utable && ostrel_table_get(self->utable, key) != NULL;
  OUTPUT:
    RETVAL

SV *
FIRSTKEY(self, ...)
    Ostrel__Table self
  ALIAS:
    NEXTKEY = 1
  CODE:
    RETVAL = newSV(0);
    if (self && self->utable) {
        if (ix == 0)
            self->ix = 0;
        const char *key = table_next_key(self);
        if (key)
            sv_setpv(RETVAL, key);
    }
  OUTPUT:
    RETVAL

void
DESTROY(self)
    SV *self
  CODE:
    /* Only the tie object owns the record; the blessed hash shares it. */
    if (SvROK(self) && SvTYPE(SvRV(self)) != SVt_PVHV) {
        tied_table_rec *t = INT2PTR(tied_table_rec *, SvIV(SvRV(self)));
        safefree(t);
    }
