// The built qv2_jobs, in the sandbox.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "area.h"
#include "lock_fifo.h"
#include "sandbox.h"
#include "scripted_server.h"
#include "servers.h"
#include "util.h"

namespace {

ProcResult jobs(std::vector<std::string> args, double limit = 20) {
    args.insert(args.begin(), QV2_JOBS_BIN);
    return run_process(args, {}, limit);
}

class QueueTool : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SANDBOX();
        area = std::make_unique<DownloadArea>();
    }
    std::unique_ptr<DownloadArea> area;
};

TEST_F(QueueTool, AddThenListRoundTrips) {
    ProcResult r = jobs({"add", "http://web.test/a b\"c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    r = jobs({"add", "--id", "40", "magnet:?xt=urn:btih:x", area->queue_file()});
    EXPECT_EQ(r.out, "40\n");
    r = jobs({"add", "ftp://f/x"});
    EXPECT_EQ(r.out, "41\n");
    EXPECT_EQ(area->queue(), (std::vector<QueueRec>{waiting(1, "http://web.test/a b\"c"),
                                                    waiting(40, "magnet:?xt=urn:btih:x"),
                                                    waiting(41, "ftp://f/x")}));
    r = jobs({"list", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\"id\":1,\"status\":\"w\",\"type\":\"\",\"retries\":0,\"url\":\"http://web.test/a "
              "b\\\"c\",\"resolved_url\":\"\"}\n"
              "{\"id\":40,\"status\":\"w\",\"type\":\"\",\"retries\":0,\"url\":\"magnet:?xt=urn:"
              "btih:x\",\"resolved_url\":\"\"}\n"
              "{\"id\":41,\"status\":\"w\",\"type\":\"\",\"retries\":0,\"url\":\"ftp://f/x\","
              "\"resolved_url\":\"\"}\n");
    r = jobs({"list", area->queue_file()});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "ID  STATUS     TYPE  RETRIES  URL                    RESOLVED URL");
}

TEST_F(QueueTool, AddWaitsForTheLock) {
    LockHolder lock(area->lock_path(), 0);
    Child c({QV2_JOBS_BIN, "add", "http://x/y"}, {});
    usleep(300 * 1000);
    EXPECT_TRUE(c.running());
    EXPECT_FALSE(path_exists(area->queue_file()));
    ASSERT_TRUE(post_token(area->lock_path()));
    const ProcResult r = c.wait(10);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(area->queue(), (std::vector<QueueRec>{waiting(1, "http://x/y")}));
    EXPECT_EQ(count_tokens(area->lock_path()), 1);

    EXPECT_EQ(jobs({"list"}).status, 0);  // list takes and gives back the token too
    EXPECT_EQ(count_tokens(area->lock_path()), 1);
}

TEST_F(QueueTool, PartialFileIsShownWithAWarningAndNotChanged) {
    std::string bytes = queue_bytes({waiting(1, "http://a"), waiting(2, "http://b")});
    bytes += queue_record(waiting(3, "http://c")).substr(0, REC_SIZE / 2);
    write_file(area->queue_file(), bytes);
    ProcResult r = jobs({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "qv2_jobs: warning: " + area->queue_file() +
                         ": size 2630 is not a multiple of 1052 (the last record is partial)\n");
    EXPECT_NE(r.out.find("http://c"), std::string::npos);
    r = jobs({"add", "http://d"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "qv2_jobs: " + area->queue_file() +
                         ": size 2630 is not a multiple of 1052; left unchanged\n");
    EXPECT_EQ(read_file(area->queue_file()), bytes);
}

TEST_F(QueueTool, UsageErrorsAndFailures) {
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{}, 1},
        {{"frobnicate"}, 1},
        {{"list", "--bogus"}, 1},
        {{"list", "a", "b"}, 1},
        {{"add"}, 1},
        {{"add", ""}, 1},
        {{"add", std::string(512, 'u')}, 1},
        {{"add", "--id", "x1", "http://a"}, 1},
        {{"add", "--id", "99999999999", "http://a"}, 1},
        {{"add", "--id"}, 1},
        {{"lock"}, 1},
        {{"lock", "open"}, 1},
        {{"list", "/nonexistent/qv.jqs"}, 2},
        {{"lock", "status", "/nonexistent/sem.jqs"}, 2},
        {{"add", "http://a", "/nonexistent/dir/qv.jqs"}, 2},
    };
    for (const auto& [args, status] : cases) {
        const ProcResult r = jobs(args);
        const std::string shown = ::testing::PrintToString(args);
        EXPECT_EQ(r.status, status) << shown;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << r.err;
        EXPECT_EQ(r.err.rfind("qv2_jobs: ", 0), 0u) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
    EXPECT_EQ(jobs({"list", "/nonexistent/qv.jqs"}).err,
              "qv2_jobs: /nonexistent/qv.jqs: No such file or directory\n");
    for (const char* cmd : {"list", "add", "lock"}) {
        const ProcResult r = jobs({cmd, "--help"});
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_EQ(r.out.rfind(std::string("Usage: qv2_jobs ") + cmd, 0), 0u) << cmd;
    }
    EXPECT_EQ(jobs({"--help"}).status, 0);
}

TEST_F(QueueTool, LockInitHoldsOneTokenUntilStopped) {
    const std::string fifo = area->base() + "/Download2/.sems/sem.jqs";
    Child holder({QV2_JOBS_BIN, "lock", "init"}, {});
    ASSERT_TRUE(wait_until([&] { return count_tokens(fifo) == 1; }, 10));
    ProcResult r = jobs({"lock", "status"});
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(jobs({"add", "http://x"}).status, 0);
    EXPECT_EQ(jobs({"lock", "status", fifo}).out, "1\n");
    holder.signal(SIGTERM);
    r = holder.wait(10);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(jobs({"lock", "status"}).out, "0\n");  // the tokens went with it
}

// check probes a URL as a run probes a waiting job with it: the result it
// prints is what the run then writes, and neither the queue nor its lock
// is touched.
TEST_F(QueueTool, CheckSaysWhatARunWrites) {
    sandbox_hosts(
        "127.0.0.1 localhost web.test\n127.0.0.2 ftp.test\n127.0.0.3 deny.test\n"
        "127.0.0.4 dead.test\n");
    TestCa ca;
    ASSERT_TRUE(sandbox_replace("/etc/ssl/certs/ca-certificates.crt", read_file(ca.cert())));
    const CertFiles cert = ca.issue("web.test");
    const std::map<std::string, std::string> files = {
        {"f.iso", "x"}, {"page.html", "<META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; url=/f.iso\">"}};
    const std::string scripts =
        "    location = /r1 { return 302 /r2; }\n    location = /r2 { return 302 /f.iso; }\n"
        "    location = /dl.php { default_type application/x-bittorrent; return 200 d8:e; }\n";
    NginxServer http("127.0.0.1", 80, files, scripts);
    NginxServer https("127.0.0.1", 443, files, scripts, &cert);
    VsftpdServer ftp("127.0.0.2", {{"pub/b.iso", "b"}});
    VsftpdServer deny("127.0.0.3", {}, VSFTPD_REFUSE_LOGINS);
    // The refusal last: the run ends there.
    const std::pair<std::string, int> cases[] = {
        {"http://web.test/r1", 0},        {"https://web.test/f.iso", 0},
        {"http://web.test/page.html", 0}, {"https://web.test/dl.php?id=7", 0},
        {"ftp://ftp.test/pub/b.iso", 0},  {"http://dead.test/x.iso", 3},
        {"ftp://deny.test/x.iso", 4},
    };
    std::vector<QueueRec> queue;
    for (const auto& [url, code] : cases)
        queue.push_back(waiting(static_cast<std::int32_t>(queue.size() + 1), url));
    area->write_queue(queue);
    const std::string before = read_file(area->queue_file());
    LockHolder lock(area->lock_path(), 1);
    std::vector<std::string> said;
    for (const auto& [url, code] : cases) {
        const ProcResult r = jobs({"check", url}, 60);
        EXPECT_EQ(r.status, code) << url << r.out << r.err;
        said.push_back(r.out.substr(std::min(r.out.size(), r.out.rfind("result   "))));
    }
    EXPECT_TRUE(read_file(area->queue_file()) == before);
    EXPECT_EQ(count_tokens(area->lock_path()), 1);
    ASSERT_EQ(run_process({QV2_DETECT_BIN}, {}, 60).status, 0);
    const std::map<std::string, std::string> names = {
        {"1", "HTTP"}, {"2", "FTP"}, {"3", "torrent"}, {"4", "NZB"}, {"5", "undetermined"}};
    const auto q = area->queue();
    ASSERT_EQ(q.size(), queue.size());
    for (std::size_t i = 0; i < q.size(); ++i) {
        EXPECT_EQ(said[i], "result   type " + q[i].type + " (" + names.at(q[i].type) +
                               "), status " + static_cast<char>(q[i].status) + ", resolved " +
                               q[i].resolved_url + ", retries " + std::to_string(q[i].retries) +
                               "\n");
    }
}

// check prints for a person at a terminal: what a server sends can't
// drive it (no control character, C1 included, reaches it), and no
// password is shown.
TEST_F(QueueTool, CheckShowsNoServerControlsNorPasswords) {
    using namespace script;
    sandbox_hosts("127.0.0.3 hostile.test\n");
    ScriptedServer ftp(
        "127.0.0.3", 21,
        {{send("220 \x1b]0;owned\x07\r\n"), read_line(), send("530 \x1b[2J\rno\r\n")}});
    ScriptedServer web(
        "127.0.0.3", 80,
        {{read_request(), send("HTTP/1.0 404 \x1b]0;t\x07\xc2\x9b\x7f\r\n\r\n"), close()}});
    const std::string out = jobs({"check", "ftp://user:secret@hostile.test/x"}, 30).out;
    for (const char* shown :
         {"fallback http://user:*password*@hostile.test/x\n",
          "HTTP error from server: HTTP/1.0 404 \\x1B]0;t\\x07\\xC2\\x9B\\x7F\\x0D\n",
          "resolved http://user:*password*@hostile.test/x,"})
        EXPECT_NE(out.find(shown), std::string::npos) << shown << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    for (const char c : out) {
        const auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE((b >= 0x20 && b != 0x7f && b != 0x9b) || b == '\n') << int{b} << out;
    }
}

}  // namespace