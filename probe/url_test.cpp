#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "url.h"

namespace {

using Text = std::optional<std::string>;
const Text unset = std::nullopt;

// What url_init leaves in a fresh record.
struct Parsed {
    std::string input;
    std::uint32_t kind;
    std::string spec;
    Text user, password, host;
    std::int32_t port;
    Text dir, file;
    bool result;  // url_init gave the record (host not empty)
    bool tls = false;
};

void expect_parse(const Parsed& c) {
    auto r = url_new();
    const UrlParts* got = url_init(*r, c.input);
    SCOPED_TRACE("input \"" + c.input + "\"");
    EXPECT_EQ(got != nullptr, c.result);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->spec, c.spec);
    EXPECT_EQ(r->user, c.user);
    EXPECT_EQ(r->password, c.password);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->dir, c.dir);
    EXPECT_EQ(r->file, c.file);
    EXPECT_EQ(r->tls, c.tls);
}

TEST(UrlParse, ClassificationOrderAndCaseRules) {
    const Parsed cases[] = {
        {"http://host/file.torrent", KIND_TORRENT, "http://host/file.torrent", unset, unset, "host",
         0, "/", "file.torrent", true},
        {"file.torrent", KIND_TORRENT, "file.torrent", unset, unset, "file.torrent", 0, unset,
         unset, true},
        {".torrent", KIND_TORRENT, ".torrent", unset, unset, ".torrent", 0, unset, unset, true},
        {"http://host/file.nzb", KIND_NZB, "http://host/file.nzb", unset, unset, "host", 0, "/",
         "file.nzb", true},
        {".nzb", KIND_NZB, ".nzb", unset, unset, "", 0, unset, unset, false},
        {"http://host/magnet:x", KIND_TORRENT, "http://host/magnet:x", unset, unset, "host", 0, "/",
         "magnet:x", true},
        {"magnet:?xt=urn:btih:abc", KIND_TORRENT, "magnet:?xt=urn:btih:abc", unset, unset,
         "?xt=urn", 0, unset, "btih:abc", true},
        {"ed2k://|file|a.iso|1|H|/", KIND_ED2K, "ed2k://|file|a.iso|1|H|/", unset, unset,
         "|file|a.iso|1|H|", 0, "/", unset, true},
        // both schemes: HTTP wins, parse from the eighth character
        {"ftp://x/http://h/y", KIND_HTTP, "ftp://x/http://h/y", unset, unset, "", 0, unset, unset,
         false},
        {"WWWhost/x", KIND_HTTP, "http://WWWhost/x", unset, unset, "WWWhost", 0, "/", "x", true},
        {"ftphost/pub/x", KIND_FTP, "ftp://ftphost/pub/x", unset, unset, "ftphost", 0, "/pub/", "x",
         true},
        {"FTP://host/x", KIND_FTP, "ftp://FTP://host/x", unset, unset, "FTP", 0, "//host/", "x",
         true},
        {"host/x", KIND_HTTP, "http://host/x", unset, unset, "host", 0, "/", "x", true},
        {"", KIND_HTTP, "http://", unset, unset, "", 0, unset, unset, false},
        {"tor", KIND_HTTP, "http://tor", unset, unset, "tor", 0, unset, unset, true},
        {"a.TORRENT", KIND_HTTP, "http://a.TORRENT", unset, unset, "a.TORRENT", 0, unset, unset,
         true},
    };
    for (const auto& c : cases)
        expect_parse(c);
}

TEST(UrlParse, SchemeRewriting) {
    const Parsed cases[] = {
        {"HTTP://host/x", KIND_HTTP, "http://host/x", unset, unset, "host", 0, "/", "x", true},
        // test 9 keeps what follows the first "://"
        {"gopher://a/b://c", KIND_HTTP, "http://a/b://c", unset, unset, "a", 0, "/b://", "c", true},
        // a leading blank: the skip counts from the start of the text
        {" http://host/x", KIND_HTTP, " http://host/x", unset, unset, "", 0, unset, unset, false},
        {"/a/b", KIND_HTTP, "http:///a/b", unset, unset, "", 0, unset, unset, false},
    };
    for (const auto& c : cases)
        expect_parse(c);
}

// https is asked for over TLS, never rewritten to http; an IPv6 literal in
// brackets is one host.
TEST(UrlParse, HttpsAndIpv6Hosts) {
    const Parsed cases[] = {
        {"https://host/x", KIND_HTTP, "https://host/x", unset, unset, "host", 0, "/", "x", true,
         true},
        {"HTTPS://u:p@host:8443/a?k=1", KIND_HTTP, "https://u:p@host:8443/a?k=1", "u", "p", "host",
         8443, "/", "a?k=1", true, true},
        {"https://host/f.torrent", KIND_TORRENT, "https://host/f.torrent", unset, unset, "https", 0,
         "//host/", "f.torrent", true},  // the form tests still come first
        {"https://host/http://x", KIND_HTTP, "https://host/http://x", unset, unset, "host", 0,
         "/http://", "x", true, true},
        {"http://[::1]:8080/x", KIND_HTTP, "http://[::1]:8080/x", unset, unset, "[::1]", 8080, "/",
         "x", true},
        {"https://[2001:db8::1]/", KIND_HTTP, "https://[2001:db8::1]/", unset, unset,
         "[2001:db8::1]", 0, "/", unset, true, true},
        {"http://u@[::1]/x", KIND_HTTP, "http://u@[::1]/x", "u", unset, "[::1]", 0, "/", "x", true},
        {"http://[::1/x", KIND_HTTP, "http://[::1/x", unset, unset, "", 0, unset, unset, false},
    };
    for (const auto& c : cases)
        expect_parse(c);
}

TEST(UrlParse, LoginAndPassword) {
    const Parsed cases[] = {
        {"ftp://u:p@host/x", KIND_FTP, "ftp://u:p@host/x", "u", "p", "host", 0, "/", "x", true},
        {"ftp://u@host/x", KIND_FTP, "ftp://u@host/x", "u", unset, "host", 0, "/", "x", true},
        {"ftp://u@p@host/x", KIND_FTP, "ftp://u@p@host/x", "u", "p", "host", 0, "/", "x", true},
        {"ftp://u:pa:ss@host/x", KIND_FTP, "ftp://u:pa:ss@host/x", "u", "pa:ss", "host", 0, "/",
         "x", true},
        {"ftp://:@host/x", KIND_FTP, "ftp://:@host/x", "", "", "host", 0, "/", "x", true},
        {"http://@host/x", KIND_HTTP, "http://@host/x", "", unset, "host", 0, "/", "x", true},
        {"http://host/a@b", KIND_HTTP, "http://host/a@b", unset, unset, "host", 0, "/", "a@b",
         true},
        {"http://u:p@host:21/", KIND_HTTP, "http://u:p@host:21/", "u", "p", "host", 21, "/", unset,
         true},
    };
    for (const auto& c : cases)
        expect_parse(c);
}

TEST(UrlParse, HostPortDirFile) {
    const Parsed cases[] = {
        {"http://host", KIND_HTTP, "http://host", unset, unset, "host", 0, unset, unset, true},
        {"http://host/", KIND_HTTP, "http://host/", unset, unset, "host", 0, "/", unset, true},
        {"http://host:81/a/b/c.txt", KIND_HTTP, "http://host:81/a/b/c.txt", unset, unset, "host",
         81, "/a/b/", "c.txt", true},
        {"http://host:81x/y", KIND_HTTP, "http://host:81x/y", unset, unset, "host", 81, "x/", "y",
         true},
        {"http://host:/x", KIND_HTTP, "http://host:/x", unset, unset, "host", 0, "/", "x", true},
        {"http://host:8080", KIND_HTTP, "http://host:8080", unset, unset, "host", 8080, unset,
         unset, true},
        {"http://host/a?b=c/d", KIND_HTTP, "http://host/a?b=c/d", unset, unset, "host", 0,
         "/a?b=c/", "d", true},
        {"http://host:0070/", KIND_HTTP, "http://host:0070/", unset, unset, "host", 70, "/", unset,
         true},
        // digits beyond 32 bits stop at the largest value, no overflow
        {"http://host:99999999999999999999999/x", KIND_HTTP,
         "http://host:99999999999999999999999/x", unset, unset, "host", 2147483647, "/", "x", true},
        {"http://h\xc3\xa9/\xff\x80.bin", KIND_HTTP, "http://h\xc3\xa9/\xff\x80.bin", unset, unset,
         "h\xc3\xa9", 0, "/", "\xff\x80.bin", true},
    };
    for (const auto& c : cases)
        expect_parse(c);
}

TEST(UrlParse, LongTextsAndShortSuffixes) {
    const std::string path(511 - 14, 'a');
    expect_parse({"http://host/d/" + path, KIND_HTTP, "http://host/d/" + path, unset, unset, "host",
                  0, "/d/", path, true});
    for (const std::string s : {"t", "nt", "rent", ".torren", "nzb", ".nz", "b"}) {
        auto r = url_new();
        url_init(*r, s);
        EXPECT_EQ(r->kind, KIND_HTTP) << s;
    }
}

// Location and refresh targets resolve as browsers resolve them: the
// examples of RFC 3986 section 5.4, against its base.
TEST(UrlReference, ResolvesAsRfc3986) {
    UrlParts base;
    url_init(base, "http://a/b/c/d;p?q");
    const std::pair<const char*, const char*> cases[] = {
        // normal
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // abnormal
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const auto& [ref, want] : cases)
        EXPECT_EQ(resolve_reference(base, ref), want) << ref;
    // A query holding a "/" is no directory.
    url_init(base, "http://web.test/dl/get.php?f=pub/app.zip");
    EXPECT_EQ(resolve_reference(base, "files/app.zip"), "http://web.test/dl/files/app.zip");
}

// A URL shown to people hides its password, found as the parser finds it.
TEST(UrlReference, PasswordsAreMaskedForPeople) {
    const std::pair<const char*, const char*> cases[] = {
        {"ftp://user:secret@host/x", "ftp://user:*password*@host/x"},
        {"http://u@p:w@host/x", "http://u@*password*@host/x"},
        {"ftp://user@host/x", "ftp://user@host/x"},
        {"ftp://host/a:b@c", "ftp://host/a:b@c"},
        {"magnet:?xt=urn:btih:0", "magnet:?xt=urn:btih:0"},
        {"ftp://:@host/", "ftp://:*password*@host/"},
    };
    for (const auto& [url, shown] : cases)
        EXPECT_EQ(url_for_people(url), shown) << url;
}

}  // namespace
