/*
 * The request class's sub-requests and redirects: the Ostrel::SubRequest
 * objects that lookup_uri and lookup_file make, the record one stands
 * for, and custom responses (ostrel/subrequests.xsh).
 *
 * Everything runs in the interpreter with the interpreter lock held.
 */
#include "interp/tolvane.h"

SV *tolvane_subrequest_object(request_rec *rr) {
    dTHX;
    if (!rr)
        return newSV(0);
    /* A request object (with the serial number of the record's life, so a
     * use after the parent request ended croaks), blessed into the
     * sub-request class. */
    SV *obj = newSVsv(tolvane_request_rec2sv(rr));
    sv_bless(obj, gv_stashpv("Ostrel::SubRequest", GV_ADD));
    return obj;
}

request_rec *tolvane_subrequest_record(SV *sv, int for_destroy) {
    dTHX;
    if (for_destroy) {
        if (!SvROK(sv))
            croak("r is not a reference");
    } else if (!SvROK(sv) || !sv_derived_from(sv, "Ostrel::SubRequest")) {
        croak("r is not of type Ostrel::SubRequest");
    }
    bool ended;
    request_rec *rr = tolvane_object_request(SvRV(sv), &ended);
    /* The record goes with its parent's pool: an object kept longer holds
     * an address that is no longer a sub-request. */
    if (rr && ended) {
        if (for_destroy)
            return nullptr;
        croak("Ostrel->run: request object used after its request ended");
    }
    return rr;
}

SV *tolvane_custom_response(request_rec *r, int status, SV *text) {
    dTHX;
    int idx = ostrel_index_of_response(status);
    const char *old = idx >= 0 ? ostrel_response_code_string(r, idx) : nullptr;
    SV *result = tolvane_string_sv(aTHX_ old);
    if (text && idx >= 0) {
        if (text == &PL_sv_undef)
            ostrel_custom_response(r, status, nullptr);
        else
            ostrel_custom_response(r, status, SvOK(text) ? SvPV_nolen(text) : "");
    }
    return result;
}
