/*
 * Status lines. The server knows RESPONSE_CODES statuses, in ascending
 * order; a status's index in that list is also its slot in the
 * ErrorDocument table (core_dir_config.response_code_strings), so the order
 * is fixed. An unknown status is treated as 500.
 */
#include "http_private.h"

namespace {

// An entry's position is the index that ostrel_index_of_response returns. Each string must start
// with three digits forming a number below 600, because the constructor below uses that number as
// an unchecked subscript.
const char *const status_lines[RESPONSE_CODES] = {
    "100 Continue",
    "101 Switching Protocols",
    "102 Processing",
    "200 OK",
    "201 Created",
    "202 Accepted",
    "203 Non-Authoritative Information",
    "204 No Content",
    "205 Reset Content",
    "206 Partial Content",
    "207 Multi-Status",
    "300 Multiple Choices",
    "301 Moved Permanently",
    "302 Found",
    "303 See Other",
    "304 Not Modified",
    "305 Use Proxy",
    "307 Temporary Redirect",
    "308 Permanent Redirect",
    "400 Bad Request",
    "401 Unauthorized",
    "402 Payment Required",
    "403 Forbidden",
    "404 Not Found",
    "405 Method Not Allowed",
    "406 Not Acceptable",
    "407 Proxy Authentication Required",
    "408 Request Timeout",
    "409 Conflict",
    "410 Gone",
    "411 Length Required",
    "412 Precondition Failed",
    "413 Request Entity Too Large",
    "414 Request-URI Too Long",
    "415 Unsupported Media Type",
    "416 Range Not Satisfiable",
    "417 Expectation Failed",
    "421 Misdirected Request",
    "422 Unprocessable Entity",
    "423 Locked",
    "424 Failed Dependency",
    "426 Upgrade Required",
    "428 Precondition Required",
    "429 Too Many Requests",
    "431 Request Header Fields Too Large",
    "451 Unavailable For Legal Reasons",
    "500 Internal Server Error",
    "501 Not Implemented",
    "502 Bad Gateway",
    "503 Service Unavailable",
    "504 Gateway Timeout",
    "505 HTTP Version Not Supported",
    "506 Variant Also Negotiates",
    "507 Insufficient Storage",
    "508 Loop Detected",
};

// Reads the first three characters as digits without checking them: "404 Not Found" gives 4*100 +
// 0*10 + 4 = 404.
int status_of(const char *line) {
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

/* status -> index, -1 for unknown; built once. */
struct status_index {
    // Signed, so that -1 can mark a status that is not in the list; positions must stay within 127
    // to fit.
    signed char idx[600];
    int index_500;
    status_index() {
        for (int i = 0; i < 600; i++)
            idx[i] = -1;
        // Stands only if the list has no 500 entry; otherwise the loop replaces it.
        index_500 = 0;
        for (int i = 0; i < RESPONSE_CODES; i++) {
            int s = status_of(status_lines[i]);
            idx[s] = (signed char)i;
            if (s == 500)
                index_500 = i;
        }
    }
};

const status_index &the_index() {
    // Built on the first call. C++ makes this initialization thread-safe, and the table is only
    // read afterwards, so callers need no lock.
    static const status_index table;
    return table;
}

} // namespace

int ostrel_index_of_response(int status) {
    const status_index &t = the_index();
    // The range tests must come before the subscript they guard. 404 gives 23, while 299
    // (unlisted) and 700 (out of range) both give 46, the position of 500.
    if (status < 0 || status >= 600 || t.idx[status] < 0)
        return t.index_500;
    return t.idx[status];
}

// Never null: 299 yields "500 Internal Server Error". The string is static, so callers must not
// free it.
const char *ostrel_get_status_line(int status) {
    return status_lines[ostrel_index_of_response(status)];
}
