# The request body: the server's body-reading steps one by one
# (setup_client_block, should_client_block, get_client_block) and
# read_client_block, which bundles them. A body the server refused reads
# as undef with $! set, never as a short body.

void
read_client_block(r, buffer, bufsiz)
    request_rec *r
    SV *buffer
    UV bufsiz
  PPCODE:
    long n = 0;
    if (!r)
        XSRETURN_EMPTY;
    if (r->read_length == 0) {
        int rc = ostrel_setup_client_block(r, REQUEST_CHUNKED_ERROR);
        if (rc != OK) {
            ostrel_log_error(OSTREL_LOG_MARK, OSTREL_LOG_ERR | OSTREL_LOG_NOERRNO, r->server,
                             "tolvane: setup_client_block failed: %d", rc);
            tolvane_body_error(r, rc);
            XSRETURN_UNDEF;
        }
    }
    /* The server offers the body only while nothing of it has been read. */
    long old_read_length = r->read_length;
    r->read_length = 0;
    if (ostrel_should_client_block(r)) {
        int size = tolvane_body_size(bufsiz);
        char *buf = tolvane_body_buffer(aTHX_ buffer, (STRLEN)size);
        n = size > 0 ? ostrel_get_client_block(r, buf, size) : 0;
    }
    r->read_length += old_read_length;
    tolvane_body_finish(aTHX_ r, buffer, n);
    BODY_RETURN(n);

int
setup_client_block(r, policy=REQUEST_CHUNKED_ERROR)
    request_rec *r
    int policy
  CODE:
    RETVAL = r ? ostrel_setup_client_block(r, policy) : HTTP_INTERNAL_SERVER_ERROR;
  OUTPUT:
    RETVAL

int
should_client_block(r)
    request_rec *r
  CODE:
    RETVAL = r ? ostrel_should_client_block(r) : 0;
  OUTPUT:
    RETVAL

void
get_client_block(r, buffer, bufsiz)
    request_rec *r
    SV *buffer
    UV bufsiz
  PPCODE:
    long n = 0;
    if (!r)
        XSRETURN_EMPTY;
    int size = tolvane_body_size(bufsiz);
    char *buf = tolvane_body_buffer(aTHX_ buffer, (STRLEN)size);
    n = size > 0 ? ostrel_get_client_block(r, buf, size) : 0;
    tolvane_body_finish(aTHX_ r, buffer, n);
    BODY_RETURN(n);
