# The request record's fields: the request's place among its relatives
# (main, prev, next, last), its facts and the fields a handler may change.
# Every setter returns the value the field held before the call
# (fields.cpp).

SV *
request(self, r=NULL)
    SV *self
    SV *r
  CODE:
    PERL_UNUSED_VAR(self);
    if (items > 1) {
        request_rec *rec = sv2request_rec(r, "Ostrel", cv);
        if (rec)
            perl_request_rec(rec);
    }
    RETVAL = newSVsv(tolvane_request_rec2sv(perl_request_rec(NULL)));
  OUTPUT:
    RETVAL

SV *
connection(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_connection_object(r);
  OUTPUT:
    RETVAL

SV *
server(rsv)
    SV *rsv
  CODE:
    RETVAL = tolvane_server_object(rsv, cv);
  OUTPUT:
    RETVAL

SV *
main(r)
    request_rec *r
  ALIAS:
    main = RF_MAIN
    prev = RF_PREV
    next = RF_NEXT
    last = RF_LAST
  CODE:
    RETVAL = tolvane_request_link(r, ix);
  OUTPUT:
    RETVAL

SV *
is_initial_req(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_is_initial_req(r);
  OUTPUT:
    RETVAL

SV *
is_main(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_is_main(r);
  OUTPUT:
    RETVAL

SV *
the_request(r, ...)
    request_rec *r
  ALIAS:
    the_request = RF_THE_REQUEST
    hostname = RF_HOSTNAME
    status_line = RF_STATUS_LINE
    method = RF_METHOD
    content_type = RF_CONTENT_TYPE
    handler = RF_HANDLER
    content_encoding = RF_CONTENT_ENCODING
    content_language = RF_CONTENT_LANGUAGE
    uri = RF_URI
    filename = RF_FILENAME
    path_info = RF_PATH_INFO
    query_string = RF_QUERY_STRING
  CODE:
    RETVAL = tolvane_string_field(r, ix, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
status(r, ...)
    request_rec *r
  ALIAS:
    status = RF_STATUS
    proxyreq = RF_PROXYREQ
    allowed = RF_ALLOWED
    method_number = RF_METHOD_NUMBER
  CODE:
    RETVAL = tolvane_int_field(r, ix, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
header_only(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_int_field(r, RF_HEADER_ONLY, NULL);
  OUTPUT:
    RETVAL

SV *
protocol(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_string_field(r, RF_PROTOCOL, NULL);
  OUTPUT:
    RETVAL

SV *
request_time(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_request_time(r);
  OUTPUT:
    RETVAL

SV *
bytes_sent(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_bytes_sent(r, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
content_languages(r, avrv=Nullsv)
    request_rec *r
    SV *avrv
  CODE:
    RETVAL = tolvane_content_languages(r, avrv, GIMME_V != G_VOID);
  OUTPUT:
    RETVAL

SV *
no_cache(r, ...)
    request_rec *r
  CODE:
    RETVAL = tolvane_no_cache(r, OPT_ARG(1));
  OUTPUT:
    RETVAL

SV *
finfo(r, sv_statbuf=Nullsv)
    request_rec *r
    SV *sv_statbuf
  CODE:
    RETVAL = tolvane_finfo(r, sv_statbuf, GIMME_V != G_VOID);
  OUTPUT:
    RETVAL

SV *
location(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_location(r);
  OUTPUT:
    RETVAL

UV
__request_serial(r)
    request_rec *r
  CODE:
    RETVAL = r ? (UV)tolvane_request_serial(r) : 0;
  OUTPUT:
    RETVAL
