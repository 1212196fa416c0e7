# Logging for a request or a server, the request's file read into memory,
# the state of a file the registry loaded, and URL unescaping
# (log_files.cpp; the file status the registry reads is loaded by
# fields.cpp, with finfo's). The request methods that answer conditional and
# partial requests (set_content_length ... each_byterange) and parsed_uri
# are booted by Ostrel::File and Ostrel::URI, under those classes' source
# tags: see File.xs and URI.xs.

void
log_reason(r, reason, filename=NULL)
    request_rec *r
    SV *reason
    SV *filename
  CODE:
    tolvane_log_reason(r, reason, items > 2 ? filename : NULL);

void
log_error(...)
  ALIAS:
    warn = 1
    Ostrel::Server::log_error = 2
    Ostrel::Server::warn = 3
  PPCODE:
    if (!tolvane_log_error(ix, &ST(0), items, cv))
        XSRETURN_UNDEF;
    XSRETURN_EMPTY;

SV *
slurp_filename(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_slurp_filename(r);
  OUTPUT:
    RETVAL

int
__request_file_status(r)
    request_rec *r
  CODE:
    RETVAL = tolvane_load_file_status(r);
  OUTPUT:
    RETVAL

SV *
unescape_url(sv)
    SV *sv
  CODE:
    RETVAL = tolvane_unescape_url(sv);
  OUTPUT:
    RETVAL

SV *
unescape_url_info(url)
    SV *url
  CODE:
    RETVAL = tolvane_unescape_url_info(url);
  OUTPUT:
    RETVAL
