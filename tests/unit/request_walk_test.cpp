/*
 * Request processing without a socket: a configuration is read from text
 * over a small document tree, then URIs are looked up as sub-requests of a
 * hand-made request, which runs the URI checks, translation (Alias and
 * DocumentRoot), the directory, file and location walks with their merges
 * and per-directory files, access control and MIME typing. What the walks
 * merged is read back through DefaultType, which every section sets to
 * its own name, so the winner shows the merge order.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

namespace {

// Creates a document tree and a configuration naming it, then a parent request that never goes
// through the walks itself. Tests look up sub-requests from that parent, which supplies the
// connection for access control, the environment, and the base for relative names. Sub-requests
// are destroyed one by one, while the parent lives in rpool until TearDown.
class RequestWalkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ostrel-walk-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char *d : {"/conf", "/htdocs", "/htdocs/sub", "/htdocs/sub/deep", "/htdocs/ht",
                              "/htdocs/locked", "/aliased", "/logs", "/htdocs/acl"})
            mkdir((root + d).c_str(), 0755);
        for (const char *f :
             {"/htdocs/a.html", "/htdocs/B.UPPER", "/htdocs/sub/s.txt", "/htdocs/sub/deep/d.txt",
              "/htdocs/sub/x.special", "/htdocs/ht/h.txt", "/htdocs/locked/l.txt",
              "/aliased/al.txt", "/htdocs/run.tst", "/htdocs/file.cgi", "/htdocs/a.gz.html",
              "/htdocs/acl/net", "/htdocs/acl/partial", "/htdocs/acl/env", "/htdocs/acl/mutual"})
            write(f, "x\n");
        // Takes effect because the section for /htdocs/ht sets AllowOverride FileInfo, while
        // <Directory /> sets None for the rest of the tree. Its DefaultType then replaces
        // text/root.
        write("/htdocs/ht/.htaccess", "DefaultType text/htaccess\n");
        // There is no entry for html, so a.html ends up without a content type, and in a.gz.html
        // only the gz extension supplies one.
        write("/conf/types", "text/x-mine mine\napplication/x-gz gz\n");
        // The Directory and Alias paths must be absolute and root is known only at run time, so
        // the text is put together here. Both sides of the Alias end in a slash: /al/al.txt loses
        // /al/ and gains the aliased directory, giving /aliased/al.txt below root.
        std::string conf =
            "ServerName walk.example\n"
            "DocumentRoot htdocs\n"
            "TypesConfig conf/types\n"
            "AddType text/x-added .added .Upper\n"
            "AddHandler test-run-handler .tst\n"
            "Alias /al/ " +
            root +
            "/aliased/\n"
            "<Directory />\nAllowOverride None\nDefaultType text/root\n</Directory>\n"
            "<Directory " +
            root +
            "/htdocs/sub/deep>\nDefaultType text/deep\n</Directory>\n"
            "<Directory " +
            root +
            "/htdocs/sub>\nDefaultType text/sub\n</Directory>\n"
            "<Directory " +
            root +
            "/htdocs/ht>\nAllowOverride FileInfo\n</Directory>\n"
            "<DirectoryMatch \"/de+p/$\">\nDefaultType text/regex\n</DirectoryMatch>\n"
            "<Directory " +
            root +
            "/htdocs/locked>\nOrder deny,allow\nDeny from all\n</Directory>\n"
            "<Files *.special>\nDefaultType text/files\n</Files>\n"
            "<Location /sub/deep>\nDefaultType text/location\n</Location>\n"
            "<Location /sub/x.special>\nSetHandler test-location-handler\n</Location>\n"
            "<Location /acl/net>\nOrder deny,allow\nDeny from all\n"
            "Allow from 10.0.0.0/8 ::1\n</Location>\n"
            "<Location /acl/partial>\nOrder allow,deny\nAllow from all\nDeny from "
            "10.1\n</Location>\n"
            "<Location /acl/env>\nOrder deny,allow\nDeny from all\nAllow from "
            "env=LET_IN\n</Location>\n"
            "<Location /acl/mutual>\nOrder mutual-failure\nAllow from 10.0.0.0/255.0.0.0\n"
            "Deny from 10.9.0.0/16\n</Location>\n";
        write("/conf/walk.conf", conf);
        pconf = ostrel_pool_create_sub(ostrel_pool_root());
        ptemp = ostrel_pool_create_sub(ostrel_pool_root());
        const char *err = nullptr;
        server = ostrel_read_config(pconf, ptemp, (root + "/conf/walk.conf").c_str(), &err);
        ASSERT_NE(server, nullptr) << err;
        // The global is set before the init hook runs, the same order in which the request log
        // test starts the core.
        ostrel_main_server = server;
        ostrel_core_init(server, pconf);

        rpool = ostrel_pool_create_sub(ostrel_pool_root());
        struct sockaddr_in peer;
        memset(&peer, 0, sizeof peer);
        peer.sin_family = AF_INET;
        peer.sin_port = htons(40000);
        inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
        // The local end inherits the peer's loopback address and changes only the port. Tests that
        // need another client replace the peer later with set_peer.
        struct sockaddr_in local = peer;
        local.sin_port = htons(8080);
        conn = ostrel_new_connection(rpool, server, nullptr,
                                     reinterpret_cast<struct sockaddr *>(&peer), sizeof peer,
                                     reinterpret_cast<struct sockaddr *>(&local), sizeof local, 1);
        parent = static_cast<request_rec *>(ostrel_pcalloc(rpool, sizeof(request_rec)));
        parent->pool = rpool;
        parent->connection = conn;
        parent->server = server;
        parent->headers_in = ostrel_make_table(rpool, 4);
        parent->headers_out = ostrel_make_table(rpool, 4);
        parent->err_headers_out = ostrel_make_table(rpool, 4);
        parent->subprocess_env = ostrel_make_table(rpool, 4);
        parent->notes = ostrel_make_table(rpool, 4);
        // The parent starts from the server's lookup defaults, not from the result of a walk, so
        // the section values seen in a sub-request come from that sub-request's own lookup.
        parent->per_dir_config = server->lookup_defaults;
        parent->request_config = ostrel_create_request_config(rpool);
        parent->method = "GET";
        parent->protocol = const_cast<char *>("HTTP/1.1");
        // uri and filename must name the same file, because relative lookups start from them. With
        // /sub/s.txt as the parent, "deep/d.txt" becomes /sub/deep/d.txt as a URI and
        // /htdocs/sub/deep/d.txt below root as a file.
        parent->uri = const_cast<char *>("/sub/s.txt");
        parent->filename = ostrel_pstrcat(rpool, root.c_str(), "/htdocs/sub/s.txt", NULL);
        parent->status = HTTP_OK;
    }

    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp. If the configuration could not
        // be read, SetUp returned before rpool was created and the pointer is still null.
        if (rpool)
            ostrel_pool_destroy(rpool);
        ostrel_pool_destroy(ptemp);
        ostrel_pool_destroy(pconf);
        ostrel_pconf = nullptr;
        ostrel_main_server = nullptr;
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // rel starts with a slash and is appended to root; its directory must already exist. An
    // existing file is overwritten. The stream closes at the end of the statement, so a lookup
    // made afterwards finds the full text.
    void write(const std::string &rel, const std::string &text) {
        std::ofstream(root + rel) << text;
    }

    std::string root;
    pool *pconf = nullptr, *ptemp = nullptr, *rpool = nullptr;
    server_rec *server = nullptr;
    conn_rec *conn = nullptr;
    request_rec *parent = nullptr;
};

// A std::string must not be built from a null pointer. Mapping null to "(null)" lets the tables
// state "not set" as an ordinary expected value.
std::string str(const char *s) {
    return s ? s : "(null)";
}

TEST_F(RequestWalkTest, LookupsMergeSectionsInOrder) {
    // The refused URIs differ in status: climbing above the root (/../) and a malformed escape
    // (%zz) give 400, while an encoded slash (%2f) or an encoded null byte (%00) gives 404. A
    // harmless escape such as %73 is decoded to the letter s and the file is found.
    const struct {
        const char *uri;
        int status;
        const char *file; /* below the root, or "(null)" */
        const char *path_info;
        const char *dtype; /* DefaultType after the walks */
    } cases[] = {
        /* <Directory /> applies everywhere below. */
        {"/a.html", HTTP_OK, "/htdocs/a.html", "(null)", "text/root"},
        /* A deeper section wins over a shallower one, whatever the order
         * in the file. */
        {"/sub/s.txt", HTTP_OK, "/htdocs/sub/s.txt", "(null)", "text/sub"},
        /* The regex section comes after the plain ones, the location
         * after everything. */
        {"/sub/deep/", HTTP_OK, "/htdocs/sub/deep/", "(null)", "text/location"},
        {"/sub/deep/d.txt", HTTP_OK, "/htdocs/sub/deep/d.txt", "(null)", "text/location"},
        /* <Files> after the directories. */
        {"/sub/x.special", HTTP_OK, "/htdocs/sub/x.special", "(null)", "text/files"},
        /* The per-directory file where AllowOverride permits it. */
        {"/ht/h.txt", HTTP_OK, "/htdocs/ht/h.txt", "(null)", "text/htaccess"},
        /* Path info after an existing file. */
        {"/file.cgi/more/info", HTTP_OK, "/htdocs/file.cgi", "/more/info", "text/root"},
        /* A missing file below an existing directory. */
        {"/sub/missing/extra", HTTP_NOT_FOUND, "/htdocs/sub/missing", "/extra", "text/sub"},
        /* Alias before DocumentRoot. */
        {"/al/al.txt", HTTP_OK, "/aliased/al.txt", "(null)", "text/root"},
        /* Decoded and normalized before translation. */
        {"/sub/%73.txt", HTTP_OK, "/htdocs/sub/s.txt", "(null)", "text/sub"},
        {"/sub/deep/../s.txt", HTTP_OK, "/htdocs/sub/s.txt", "(null)", "text/sub"},
        /* Relative to the parent's directory (/sub/). */
        {"deep/d.txt", HTTP_OK, "/htdocs/sub/deep/d.txt", "(null)", "text/location"},
        /* Refused before translation. */
        {"/../conf/walk.conf", HTTP_BAD_REQUEST, "(null)", "(null)", nullptr},
        {"/sub%2fs.txt", HTTP_NOT_FOUND, "(null)", "(null)", nullptr},
        {"/a.html%00.txt", HTTP_NOT_FOUND, "(null)", "(null)", nullptr},
        {"/bad%zzescape", HTTP_BAD_REQUEST, "(null)", "(null)", nullptr},
        /* Deny from all. */
        {"/locked/l.txt", HTTP_FORBIDDEN, "/htdocs/locked/l.txt", "(null)", nullptr},
    };
    for (const auto &c : cases) {
        request_rec *sub = ostrel_sub_req_lookup_uri(c.uri, parent);
        ASSERT_NE(sub, nullptr) << c.uri;
        EXPECT_EQ(sub->status, c.status) << c.uri;
        std::string file = str(sub->filename);
        // The temporary directory has a new name on each run, so it is cut off before comparing:
        // root followed by /htdocs/a.html becomes /htdocs/a.html. The text "(null)" does not begin
        // with root and stays as it is.
        if (file.compare(0, root.size(), root) == 0)
            file = file.substr(root.size());
        EXPECT_EQ(file, c.file) << c.uri;
        EXPECT_EQ(str(sub->path_info), c.path_info) << c.uri;
        // Rows for refused requests carry a null dtype and skip this check; their merged
        // configuration is not part of what is tested.
        if (c.dtype) {
            EXPECT_EQ(str(ostrel_default_type(sub)), c.dtype) << c.uri;
        }
        // The link back to the parent is what marks this as a sub-request rather than one sent by
        // a client.
        EXPECT_EQ(sub->main, parent) << c.uri;
        EXPECT_FALSE(ostrel_is_initial_req(sub)) << c.uri;
        ostrel_destroy_sub_req(sub);
    }
}

TEST_F(RequestWalkTest, TypesAndHandlers) {
    // Type and handler are set independently: run.tst gets a handler and no type. DefaultType is
    // not copied into content_type by the lookup, which is why /a.html and /sub/x.special show
    // "(null)" although sections give both a default type.
    const struct {
        const char *uri;
        const char *type;
        const char *handler;
    } cases[] = {
        {"/a.html", "(null)", "(null)"},              /* html is not in this types file */
        {"/B.UPPER", "text/x-added", "(null)"},       /* AddType, case-insensitive */
        {"/a.gz.html", "application/x-gz", "(null)"}, /* each extension counts */
        {"/sub/", DIR_MAGIC_TYPE, "(null)"},
        {"/run.tst", "(null)", "test-run-handler"},            /* AddHandler */
        {"/sub/x.special", "(null)", "test-location-handler"}, /* SetHandler */
    };
    for (const auto &c : cases) {
        request_rec *sub = ostrel_sub_req_lookup_uri(c.uri, parent);
        ASSERT_NE(sub, nullptr) << c.uri;
        EXPECT_EQ(sub->status, HTTP_OK) << c.uri;
        EXPECT_EQ(str(sub->content_type), c.type) << c.uri;
        EXPECT_EQ(str(sub->handler), c.handler) << c.uri;
        ostrel_destroy_sub_req(sub);
    }
    /* The types file names "mine" in lower case; the lookup ignores case. */
    write("/htdocs/T.MINE", "x\n");
    // The file was created after the configuration was read, so the lookup must examine the disk
    // at request time.
    request_rec *sub = ostrel_sub_req_lookup_uri("/T.MINE", parent);
    EXPECT_EQ(str(sub->content_type), "text/x-mine");
    ostrel_destroy_sub_req(sub);
}

/* Points the connection's peer at a textual address (IPv4 or IPv6). */
void set_peer(conn_rec *c, const char *addr) {
    // The connection is reused for one client after another, and an IPv4 address fills less of the
    // storage than an IPv6 one. Clearing both fields keeps bytes of the previous address, and its
    // port, from remaining.
    memset(&c->remote_addr_full, 0, sizeof c->remote_addr_full);
    memset(&c->remote_addr, 0, sizeof c->remote_addr);
    if (strchr(addr, ':')) {
        struct sockaddr_in6 *s6 = reinterpret_cast<struct sockaddr_in6 *>(&c->remote_addr_full);
        s6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, addr, &s6->sin6_addr);
        // remote_addr is an IPv4 structure with no room for a 128-bit address, so it records only
        // the family. The address itself is in remote_addr_full.
        c->remote_addr.sin_family = AF_INET6;
    } else {
        struct sockaddr_in *s4 = reinterpret_cast<struct sockaddr_in *>(&c->remote_addr_full);
        s4->sin_family = AF_INET;
        inet_pton(AF_INET, addr, &s4->sin_addr);
        c->remote_addr = *s4;
    }
    // Stores the pointer, not a copy, so the text must live as long as the connection uses it. The
    // callers pass string literals.
    c->remote_ip = const_cast<char *>(addr);
}

TEST_F(RequestWalkTest, OrderAllowDeny) {
    const struct {
        const char *peer;
        const char *uri;
        bool env;
        int status;
    } cases[] = {
        {"127.0.0.1", "/acl/net", false, HTTP_FORBIDDEN},
        {"10.200.0.1", "/acl/net", false, HTTP_OK},
        {"::1", "/acl/net", false, HTTP_OK},
        {"::2", "/acl/net", false, HTTP_FORBIDDEN},
        {"::ffff:10.1.2.3", "/acl/net", false, HTTP_OK}, /* a mapped IPv4 client */
        {"10.1.2.3", "/acl/partial", false, HTTP_FORBIDDEN},
        {"10.10.2.3", "/acl/partial", false, HTTP_OK}, /* "10.1" is 10.1.*, not 10.1x */
        {"127.0.0.1", "/acl/env", false, HTTP_FORBIDDEN},
        {"127.0.0.1", "/acl/env", true, HTTP_OK},
        {"10.8.0.1", "/acl/mutual", false, HTTP_OK},
        {"10.9.0.1", "/acl/mutual", false, HTTP_FORBIDDEN},
        {"192.168.0.1", "/acl/mutual", false, HTTP_FORBIDDEN},
    };
    for (const auto &c : cases) {
        // parent->connection is this same object, so the change reaches the next sub-request. It
        // has to be made before the lookup, because the access check runs during it.
        set_peer(conn, c.peer);
        // The variable is set on the parent, and the sub-request's access check has to find it
        // there. The parent is shared by all rows, so a row without the variable must remove what
        // an earlier row may have left.
        if (c.env)
            ostrel_table_set(parent->subprocess_env, "LET_IN", "1");
        else
            ostrel_table_unset(parent->subprocess_env, "LET_IN");
        request_rec *sub = ostrel_sub_req_lookup_uri(c.uri, parent);
        EXPECT_EQ(sub->status, c.status) << c.peer << " " << c.uri;
        ostrel_destroy_sub_req(sub);
    }
}

TEST_F(RequestWalkTest, LookupFileRelativeToParent) {
    request_rec *sub = ostrel_sub_req_lookup_file("deep/d.txt", parent);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->status, HTTP_OK);
    EXPECT_EQ(str(sub->filename), root + "/htdocs/sub/deep/d.txt");
    // No URI was given; this one is derived from the directory of the parent's URI. The next check
    // depends on it, since <Location /sub/deep> can only match a URI.
    EXPECT_EQ(str(sub->uri), "/sub/deep/d.txt");
    EXPECT_EQ(str(ostrel_default_type(sub)), "text/location");
    ostrel_destroy_sub_req(sub);
}

TEST_F(RequestWalkTest, CustomResponseIsPerRequest) {
    request_rec *sub = ostrel_sub_req_lookup_uri("/a.html", parent);
    // Custom responses are stored by the position of the status in the response table, not by the
    // status number, so the code is converted once for the reads below.
    int idx = ostrel_index_of_response(HTTP_NOT_FOUND);
    EXPECT_EQ(ostrel_response_code_string(sub, idx), nullptr);
    ostrel_custom_response(sub, HTTP_NOT_FOUND, "gone fishing");
    // Plain text is stored with a leading double quote and a local path without one, which tells a
    // message from a redirect target when the string is read back.
    EXPECT_EQ(str(ostrel_response_code_string(sub, idx)), "\"gone fishing");
    ostrel_custom_response(sub, HTTP_NOT_FOUND, "/errors/404.html");
    EXPECT_EQ(str(ostrel_response_code_string(sub, idx)), "/errors/404.html");
    // Looked up while the first sub-request still exists and holds its setting, for the same URI.
    // A value written into configuration shared by both would show up here.
    request_rec *other = ostrel_sub_req_lookup_uri("/a.html", parent);
    EXPECT_EQ(ostrel_response_code_string(other, idx), nullptr);
    ostrel_destroy_sub_req(other);
    ostrel_destroy_sub_req(sub);
}

TEST_F(RequestWalkTest, CustomResponseReachesWhatTheRequestLeadsTo) {
    int idx = ostrel_index_of_response(HTTP_NOT_FOUND);
    // Must come before the lookup: the sub-request starts out with the responses the parent has at
    // that time.
    ostrel_custom_response(parent, HTTP_NOT_FOUND, "not here");
    request_rec *sub = ostrel_sub_req_lookup_uri("/a.html", parent);
    EXPECT_EQ(str(ostrel_response_code_string(sub, idx)), "\"not here");
    /* A sub-request's own setting holds for it, not for its parent. */
    ostrel_custom_response(sub, HTTP_NOT_FOUND, nullptr);
    // A null response removes the inherited text from the sub-request. That the parent still has
    // its own afterwards means the two do not share one writable table.
    EXPECT_EQ(ostrel_response_code_string(sub, idx), nullptr);
    EXPECT_EQ(str(ostrel_response_code_string(parent, idx)), "\"not here");
    ostrel_destroy_sub_req(sub);
}

TEST_F(RequestWalkTest, AuthSettingsArePerRequest) {
    request_rec *sub = ostrel_sub_req_lookup_uri("/a.html", parent);
    EXPECT_EQ(ostrel_auth_type(sub), nullptr);
    ostrel_set_auth_type(sub, "Basic");
    ostrel_set_auth_name(sub, "Realm");
    EXPECT_EQ(str(ostrel_auth_type(sub)), "Basic");
    EXPECT_EQ(str(ostrel_auth_name(sub)), "Realm");
    // Both requests match the same sections, so this one would see "Basic" and "Realm" if the
    // setters had changed the merged configuration instead of the single request.
    request_rec *other = ostrel_sub_req_lookup_uri("/a.html", parent);
    EXPECT_EQ(ostrel_auth_type(other), nullptr);
    EXPECT_EQ(ostrel_auth_name(other), nullptr);
    ostrel_destroy_sub_req(other);
    ostrel_destroy_sub_req(sub);
}

TEST_F(RequestWalkTest, LookupFileStaysInTheServedTrees) {
    // walk.conf exists, so its 403 comes from where it lies and not from a missing file. The path
    // through /htdocs/../conf begins with the document root but leads out of it, so comparing
    // prefixes without resolving ".." would let it through. The aliased tree counts as served
    // although it lies outside DocumentRoot.
    const struct {
        std::string file;
        int status;
    } cases[] = {
        {root + "/htdocs/a.html", HTTP_OK},
        {root + "/aliased/al.txt", HTTP_OK},
        {root + "/conf/walk.conf", HTTP_FORBIDDEN},
        {root + "/htdocs/../conf/walk.conf", HTTP_FORBIDDEN},
        {"/etc/passwd", HTTP_FORBIDDEN},
        {root + "/htdocs/none.html", HTTP_NOT_FOUND},
    };
    for (const auto &c : cases) {
        request_rec *sub = ostrel_sub_req_lookup_file(c.file.c_str(), parent);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->status, c.status) << c.file;
        ostrel_destroy_sub_req(sub);
    }
}

TEST_F(RequestWalkTest, DocumentRootChangesWhileRead) {
    // Copied into a std::string, so the comparison value does not depend on how long the server
    // keeps the old root's memory.
    std::string first = str(ostrel_document_root(parent));
    std::string second = root + "/aliased";
    // The setter returns the root that was in force before the call.
    EXPECT_EQ(str(ostrel_set_document_root(server, second.c_str())), first);
    EXPECT_EQ(str(ostrel_document_root(parent)), second);
    /* Readers see one root or the other, whole, while it changes. */
    std::atomic<bool> stop{false};
    // Four threads may add to it at once, and it is compared only after they have been joined. The
    // lambdas capture these locals by reference, so the joins must also come before the function
    // returns.
    std::atomic<long> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string seen = str(ostrel_document_root(parent));
                if (seen != first && seen != second)
                    torn.fetch_add(1);
            }
        });
    // Even passes set the second root and odd ones the first, so each call really changes the
    // value. The last pass, 19999, is odd and leaves the first root in place.
    for (int i = 0; i < 20000; ++i)
        ostrel_set_document_root(server, (i % 2 ? first : second).c_str());
    // The readers loop until they see this flag; joining them before it is set would never return.
    stop.store(true);
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    ostrel_set_document_root(server, first.c_str());
    EXPECT_EQ(str(ostrel_document_root(parent)), first);
}

} // namespace
