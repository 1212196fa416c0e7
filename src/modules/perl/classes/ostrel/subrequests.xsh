# Sub-requests and redirects: lookups that make an Ostrel::SubRequest,
# internal redirects and custom responses; then the sub-request class
# itself, which inherits every request method (the boot sets its @ISA).
# This file ends in package Ostrel::SubRequest, so it is included last.

void
internal_redirect_handler(...)
  ALIAS:
    internal_redirect = 1
  CODE:
    if (items != 2)
        tolvane_croak_usage(cv, "r, location");
    request_rec *r = sv2request_rec(ST(0), "Ostrel", cv);
    const char *location = SvPV_nolen(ST(1));
    if (r) {
        if (ix == 1)
            ostrel_internal_redirect(location, r);
        else
            ostrel_internal_redirect_handler(location, r);
    }

SV *
custom_response(r, status, string=NULL)
    request_rec *r
    int status
    SV *string
  CODE:
    RETVAL = r ? tolvane_custom_response(r, status, items > 2 ? string : NULL) : newSV(0);
  OUTPUT:
    RETVAL

SV *
lookup_uri(r, uri)
    request_rec *r
    const char *uri
  CODE:
    RETVAL = r ? tolvane_subrequest_object(ostrel_sub_req_lookup_uri(uri, r)) : newSV(0);
  OUTPUT:
    RETVAL

SV *
lookup_file(r, file)
    request_rec *r
    const char *file
  CODE:
    RETVAL = r ? tolvane_subrequest_object(ostrel_sub_req_lookup_file(file, r)) : newSV(0);
  OUTPUT:
    RETVAL

MODULE = Ostrel		PACKAGE = Ostrel::SubRequest

void
DESTROY(r)
    SV *r
  CODE:
    request_rec *rr = tolvane_subrequest_record(r, 1);
    if (rr)
        ostrel_destroy_sub_req(rr);

int
run(r, allow_send_header=0)
    SV *r
    int allow_send_header
  CODE:
    request_rec *rr = tolvane_subrequest_record(r, 0);
    if (!rr)
        XSRETURN_UNDEF;
    if (items > 1 && allow_send_header)
        rr->assbackwards = 0;
    RETVAL = ostrel_run_sub_req(rr);
  OUTPUT:
    RETVAL
