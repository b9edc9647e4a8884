#include <gtest/gtest.h>

#include "ftp.h"
#include "net.h"
#include "probe_run.h"
#include "resolve.h"
#include "sandbox.h"
#include "scripted_server.h"
#include "servers.h"

namespace {

using namespace script;

const std::string GREETING = "220 ready\r\n";

// Greeting, USER answered by `user_reply`, then PASS (if any) by `pass_reply`.
Script dialogue(const std::string& user_reply, const std::string& pass_reply = "") {
    Script s = {send(GREETING), read_line(), send(user_reply)};
    if (!pass_reply.empty()) {
        s.push_back(read_line());
        s.push_back(send(pass_reply));
    }
    s.push_back(stall());
    return s;
}

class FtpProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SANDBOX();
        resolve_reset();
        sandbox_hosts("127.0.0.1 localhost ftp.test\n127.0.0.2 real.test\n");
    }

    static ProbeRun<UrlParts> probe(const std::string& url, int retries = 0) {
        ProbeContext ctx{url_new()};
        url_init(*ctx.current, url);
        return run_probe(ctx, ftp_transfer, retries);
    }
};

TEST_F(FtpProbe, LoginDialogue) {
    struct Case {
        const char* name;
        std::string url;
        Script script;
        int outcome;
        std::string sent;
        std::string err;
    };
    const Case cases[] = {
        {"230 to USER: no PASS", "ftp://ftp.test/f", dialogue("230 in\r\n"), OUTCOME_REACHABLE,
         "USER anonymous\r\n", ""},
        {"331 then 230", "ftp://ftp.test/f", dialogue("331 pw\r\n", "230 in\r\n"),
         OUTCOME_REACHABLE, "USER anonymous\r\nPASS vexil@\r\n", ""},
        {"login from the URL", "ftp://bob:s3cret@ftp.test/f", dialogue("331 pw\r\n", "230 in\r\n"),
         OUTCOME_REACHABLE, "USER bob\r\nPASS s3cret\r\n", ""},
        {"user without password", "ftp://bob@ftp.test/f", dialogue("331 pw\r\n", "230 in\r\n"),
         OUTCOME_REACHABLE, "USER bob\r\nPASS vexil@\r\n", ""},
        {"empty user stays empty", "ftp://@ftp.test/f", dialogue("230 in\r\n"), OUTCOME_REACHABLE,
         "USER \r\n", ""},
        {"331 then 530", "ftp://ftp.test/f", dialogue("331 pw\r\n", "530 Login incorrect.\r\n"),
         OUTCOME_LOGIN_REFUSED, "USER anonymous\r\nPASS vexil@\r\n",
         "530 Login incorrect.\r\nlogin failed"},
        {"331 then 331", "ftp://ftp.test/f", dialogue("331 pw\r\n", "331 again\r\n"),
         OUTCOME_LOGIN_REFUSED, "USER anonymous\r\nPASS vexil@\r\n", "login failed"},
        {"530 to USER is a failure", "ftp://ftp.test/f", dialogue("530 no anonymous\r\n"),
         OUTCOME_FAILED, "USER anonymous\r\n", "530 no anonymous\r\n"},
        {"332 to USER", "ftp://ftp.test/f", dialogue("332 %s account\r\n"), OUTCOME_LOGIN_REFUSED,
         "USER anonymous\r\n", "bad/unexpected response: 332 %s account"},
        {"421 greeting",
         "ftp://ftp.test/f",
         {send("421 busy\r\n"), stall()},
         OUTCOME_FAILED,
         "",
         "421 busy\r\n"},
        {"120 greeting",
         "ftp://ftp.test/f",
         {send("120 soon\r\n"), stall()},
         OUTCOME_FAILED,
         "",
         "bad server greeting: 120 soon"},
        {"closed before the greeting", "ftp://ftp.test/f", {close()}, OUTCOME_FAILED, "", ""},
        {"closed after USER",
         "ftp://ftp.test/f",
         {send(GREETING), read_line(), close()},
         OUTCOME_FAILED,
         "USER anonymous\r\n",
         ""},
        {"reset mid-reply",
         "ftp://ftp.test/f",
         {send(GREETING), read_line(), send("331-a\r\n"), reset()},
         OUTCOME_FAILED,
         "USER anonymous\r\n",
         ""},
    };
    for (const auto& c : cases) {
        ScriptedServer server("127.0.0.1", 21, {c.script});
        const auto r = probe(c.url);
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        EXPECT_EQ(r.entry->outcome, c.outcome) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(server.received(0), c.sent) << c.name;
        EXPECT_EQ(r.entry->port, 21) << c.name;
    }
}

TEST_F(FtpProbe, ReplyFraming) {
    struct Case {
        const char* name;
        Script greeting;
    };
    const Case cases[] = {
        {"three lines in one read",
         {send("220-Welcome\r\n220-to the\r\n220 server\r\n"), read_line(), send("230 in\r\n"),
          stall()}},
        {"three lines in three reads",
         {send("220-Welcome\r\n"), pause(100), send("220-to the\r\n"), pause(100),
          send("220 server\r\n"), read_line(), send("230 in\r\n"), stall()}},
        {"carriage return and one more byte",
         {send("220 ok\rX"), read_line(), send("230 in\r\n"), stall()}},
        {"bare line feed", {send("220 ok\n"), read_line(), send("230 in\n"), stall()}},
    };
    for (const auto& c : cases) {
        ScriptedServer server("127.0.0.1", 21, {c.greeting});
        const auto r = probe("ftp://ftp.test/f");
        EXPECT_EQ(r.outcome, OUTCOME_REACHABLE) << c.name;
        EXPECT_EQ(server.received(0), "USER anonymous\r\n") << c.name;
    }
}

TEST(FtpFrame, OneReadGivesALineOrNot) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"220 ok\r\n", "220 ok"},
        {"220 ok\rX", "220 ok"},
        {"220-a\r\n220 b\r\n", "220 b"},
        {"220-a\r\n", std::nullopt},
        {"22", std::nullopt},
        {"220", std::nullopt},
        {"2xx ok", "2xx ok"},
        {"x220 ok\r\n", std::nullopt},
        {"220-a\r\n220 b\r\n230-c", std::nullopt},
        {std::string("220 a\0b\r\n", 9), "220 a"},
        {std::string(REPLY_READ_SIZE, 'x'), std::nullopt},
    };
    for (const auto& [data, line] : cases) {
        const ReplyFrame f = frame_reply(data);
        EXPECT_EQ(f.kind == ReplyFrame::LINE ? std::optional<std::string>(f.line) : std::nullopt,
                  line)
            << data;
    }
    EXPECT_EQ(frame_reply("530 no\r\n").kind, ReplyFrame::ERROR_REPLY);
    EXPECT_EQ(frame_reply("4").kind, ReplyFrame::ERROR_REPLY);
    EXPECT_TRUE(reply_code_is("220", "220 x"));
    EXPECT_FALSE(reply_code_is("220", "22"));
    EXPECT_FALSE(reply_code_is("220", "221 x"));
}

TEST_F(FtpProbe, SuffixAfterLoginSetsTheKind) {
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"ftp://ftp.test/a.torrent", KIND_TORRENT}, {"ftp://ftp.test/a.nzb", KIND_NZB},
        {"ftp://ftp.test/a.TORRENT", KIND_FTP},     {"ftp://ftp.test/a.nzb?x", KIND_FTP},
        {"ftp://ftp.test/a.iso", KIND_FTP},
    };
    ScriptedServer server("127.0.0.1", 21, {dialogue("230 in\r\n")});
    for (const auto& [url, kind] : cases) {
        // The parser already gives torrent and NZB URLs their kind (and
        // parses ".nzb" URLs oddly): start from a plain FTP record with the
        // case's text, so that only the probe's refinement shows.
        ProbeContext ctx{url_new()};
        url_init(*ctx.current, "ftp://ftp.test/x");
        ctx.current->spec = url;
        const auto r = run_probe(ctx, ftp_transfer, 0);
        EXPECT_EQ(r.outcome, OUTCOME_REACHABLE) << url;
        EXPECT_EQ(r.entry->kind, kind) << url;
    }
}

TEST_F(FtpProbe, NoServerFailsSilently) {
    const auto unknown = probe("ftp://nosuch.test/f");
    EXPECT_EQ(unknown.outcome, OUTCOME_FAILED);
    EXPECT_EQ(unknown.err, "");
    const auto closed = probe("ftp://127.0.0.1:" + std::to_string(closed_port("127.0.0.1")) + "/f");
    EXPECT_EQ(closed.outcome, OUTCOME_FAILED);
    EXPECT_EQ(closed.err, "");
    EXPECT_EQ(probe("ftp:///f").outcome, OUTCOME_FAILED);
}

TEST_F(FtpProbe, ControlBytesInTheLoginAreNeverSent) {
    ScriptedServer server("127.0.0.1", 21, {dialogue("331 pw\r\n", "230 in\r\n")});
    for (const char* url : {"ftp://a\r\nDELE x@ftp.test/f", "ftp://u:p\nw@ftp.test/f"}) {
        const auto r = probe(url);
        EXPECT_EQ(r.outcome, OUTCOME_FAILED) << url;
        EXPECT_EQ(r.err, "control character in FTP login, command not sent\n") << url;
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(FtpProbe, LongReplyWithoutLineEnd) {
    ScriptedServer server("127.0.0.1", 21, {{send(std::string(REPLY_READ_SIZE, 'x')), close()}});
    const auto r = probe("ftp://ftp.test/f");
    EXPECT_EQ(r.outcome, OUTCOME_FAILED);
    EXPECT_EQ(r.err, "");
}

TEST_F(FtpProbe, SlowSilenceAfterPassIsARefusal) {
    ScriptedServer server("127.0.0.1", 21, {dialogue("331 pw\r\n")});
    const auto r = probe("ftp://ftp.test/f");
    EXPECT_EQ(r.outcome, OUTCOME_LOGIN_REFUSED);
    EXPECT_EQ(r.err, "login failed");
    EXPECT_GE(r.seconds, 2.9);
    EXPECT_LT(r.seconds, 4.0);
}

TEST_F(FtpProbe, LinesSplitBetweenReadsArePutTogether) {
    ScriptedServer server("127.0.0.1", 21,
                          {{send("22"), pause(200), send("0 ready\r\n"), read_line(), send("5"),
                            pause(200), send("30 no\r\n"), stall()}});
    const auto r = probe("ftp://ftp.test/f");
    EXPECT_EQ(r.outcome, OUTCOME_FAILED);  // the 530 to USER, whole
    EXPECT_EQ(r.err, "530 no\r\n");
    EXPECT_LT(r.seconds, 2.5);  // not a wait for the 3 s time-out
}

TEST_F(FtpProbe, SlowEndlessContinuationLinesAreBounded) {
    Script talk;
    for (int i = 0; i < 30; ++i) {
        talk.push_back(send("220-still talking\r\n"));
        talk.push_back(pause(1000));
    }
    ScriptedServer server("127.0.0.1", 21, {talk});
    const auto r = probe("ftp://ftp.test/f");
    EXPECT_EQ(r.outcome, OUTCOME_FAILED);
    EXPECT_GE(r.seconds, LINE_TIME_FACTOR * 3 - 0.5);
    EXPECT_LT(r.seconds, LINE_TIME_FACTOR * 3 + 1.5);
}

TEST_F(FtpProbe, RealServerAcceptsAnonymous) {
    VsftpdServer ftp("127.0.0.2", {{"pub/file.iso", "x"}});
    const auto r = probe("ftp://real.test/pub/file.iso");
    EXPECT_EQ(r.outcome, OUTCOME_REACHABLE) << ftp.log();
    EXPECT_EQ(r.err, "");
}

TEST_F(FtpProbe, RealServerDenyListAnswersUserWith530) {
    TempDir dir;
    write_file(dir / "deny", "anonymous\nftp\n");
    VsftpdServer ftp("127.0.0.2", {},
                     "anonymous_enable=YES\nlocal_enable=YES\nuserlist_enable=YES\n"
                     "userlist_deny=YES\nuserlist_file=" +
                         dir.path() + "/deny\n");
    const auto r = probe("ftp://real.test/pub/file.iso");
    EXPECT_EQ(r.outcome, OUTCOME_FAILED);
    EXPECT_EQ(r.err.rfind("530 ", 0), 0u) << r.err;
}

TEST_F(FtpProbe, SlowRealServerRefusesThePassword) {
    VsftpdServer ftp("127.0.0.2", {}, VSFTPD_REFUSE_LOGINS);
    const auto r = probe("ftp://real.test/pub/file.iso");
    EXPECT_EQ(r.outcome, OUTCOME_LOGIN_REFUSED);
    EXPECT_EQ(r.err, "530 Login incorrect.\r\nlogin failed");
}

}  // namespace
