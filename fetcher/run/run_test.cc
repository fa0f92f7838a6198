#include "fetcher/run/run.h"

#include <gtest/gtest.h>

#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;

// A fetcher run over fakes: a scripted server, files in memory.
struct Harness {
  Harness()
      : keyboard_(clock_, /*terminal=*/false),
        platform_{console_, keyboard_, clock_, files_, connector_} {
    peer_ = std::make_unique<testing::ScriptedTransport>(clock_);
    connector_.transport_ = peer_.get();
    files_.set("wattcp.cfg", "my_ip=10.0.0.2\r\n");
  }
  int run(const std::string& argument = "") { return run_fetcher(platform_, argument); }
  std::string file(const std::string& name) { return common::read_whole_file(files_, name); }

  testing::FakeClock clock_;
  testing::FakeConsole console_;
  testing::FakeKeyboard keyboard_;
  testing::MemoryFiles files_;
  testing::FakeConnector connector_;
  Platform platform_;
  std::unique_ptr<testing::ScriptedTransport> peer_;
};

class RunTest : public ::testing::Test, public Harness {};

TEST_F(RunTest, GreetingAndLoginConversations) {
  struct Case {
    const char* name;
    const char* pass;
    std::vector<std::string> server;  // one reply per client line, greeting first
    Lines sent;
    int status;
  };
  const Case kCases[] = {
      {"200 no login", "", {"200 ready (posting ok)"}, {"QUIT"}, kExitOk},
      {"201 login", "s3cret", {"201 ready (no posting)", "381 Enter password",
       "281 Authentication succeeded"},
       {"AUTHINFO USER alice", "AUTHINFO PASS s3cret", "QUIT"}, kExitOk},
      {"400 refused", "s3cret", {"400 service not available"}, {"QUIT"},
       kExitGreetingRefused},
      {"wrong password", "s3cret", {"200 ready", "381 Enter password",
       "481 Authentication failed"},
       {"AUTHINFO USER alice", "AUTHINFO PASS s3cret", "QUIT"}, kExitLoginRefused},
      {"USER answered 281", "s3cret", {"200 ready", "281 ok"},
       {"AUTHINFO USER alice", "QUIT"}, kExitOk},
      {"USER answered 482", "s3cret", {"200 ready", "482 out of sequence"},
       {"AUTHINFO USER alice", "QUIT"}, kExitLoginRefused},
      {"greeting of digits only", "", {"200"}, {"QUIT"}, kExitOk},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.files_.set("tavrin.rc", std::string("$server: news.test\r\n$user: alice\r\n$pass: ") +
                                      c.pass + "\r\ngroup.one 5\r\n");
    for (size_t i = 0; i < c.server.size(); ++i) {
      fresh.peer_->serve(c.server[i] + "\r\n", static_cast<int>(i));
    }
    fresh.peer_->serve("205 Bye!\r\n", static_cast<int>(c.server.size()));
    // A post-only run: the conversation ends after the login.
    EXPECT_EQ(c.status, fresh.run("/POST"));
    EXPECT_EQ(c.sent, fresh.peer_->lines());
    EXPECT_EQ(Lines{"news.test"}, fresh.connector_.servers_);
    // The password never reaches the screen or the log.
    EXPECT_EQ(std::string::npos, fresh.console_.bytes().find("s3cret"));
    EXPECT_EQ(std::string::npos, fresh.file("tavrin.log").find("s3cret"));
    EXPECT_EQ("12-23-2026 10:20:30\r\n" + c.server[0] + "\r\n", fresh.file("tavrin.log"));
  }
}

TEST_F(RunTest, PasswordIsStarredOnTheScreen) {
  files_.set("tavrin.rc", "$server: news.test\r\n$user: alice\r\n$pass: s3cret\r\n");
  peer_->serve("200 ready\r\n");
  peer_->serve("381 Enter password\r\n", 1);
  peer_->serve("281 ok\r\n", 2);
  EXPECT_EQ(kExitOk, run("/post"));
  EXPECT_NE(std::string::npos, console_.bytes().find("AUTHINFO PASS ******\n"));
}

TEST_F(RunTest, SilentServerIsALinkError) {
  files_.set("tavrin.rc", "$server: news.test\r\n");
  files_.set("wattcp.cfg", "sockdelay=30\r\n");
  int64_t start = clock_.monotonic_millis();
  EXPECT_EQ(kExitLinkError, run());
  EXPECT_LT(clock_.monotonic_millis() - start, 31000);
  EXPECT_EQ(Lines{}, peer_->lines());
  EXPECT_NE(std::string::npos,
            console_.bytes().find("no complete line from the server within 30 seconds\n"
                                  "Data Link Error!\n"))
      << console_.bytes();
}

TEST_F(RunTest, ClosedConnectionIsALinkError) {
  files_.set("tavrin.rc", "$server: news.test\r\n");
  peer_->serve("200 rea");
  peer_->close_after(0);
  EXPECT_EQ(kExitLinkError, run());
  EXPECT_NE(std::string::npos, console_.bytes().find("connection closed by the server\n"));
}

TEST_F(RunTest, ConnectFailureNamesTheReason) {
  files_.set("tavrin.rc", "$server: news.test\r\n");
  connector_.transport_ = nullptr;
  connector_.error_ = "cannot connect to news.test port 119: Connection refused";
  EXPECT_EQ(kExitLinkError, run());
  EXPECT_NE(std::string::npos,
            console_.bytes().find("cannot connect to news.test port 119: Connection refused\n"
                                  "Data Link Error!\n"));
}

TEST_F(RunTest, ServerTextCannotDriveTheTerminal) {
  files_.set("tavrin.rc", "$server: news.test\r\n");
  peer_->serve(std::string("200 \x1b[2Jhi\0there\r\n", 18));
  EXPECT_EQ(kExitOk, run("/POST"));
  EXPECT_NE(std::string::npos, console_.bytes().find("200 {27}[2Jhi{0}there\n"));
  EXPECT_EQ(std::string::npos, console_.bytes().find('\x1b'));
}

TEST_F(RunTest, MissingNetworkConfiguration) {
  files_.remove("wattcp.cfg");
  EXPECT_EQ(kExitNoConfig, run());
  EXPECT_EQ("'wattcp.cfg' not found!\n", console_.bytes());
  EXPECT_EQ(-1, files_.file_size("tavrin.rc"));
  EXPECT_EQ(Lines{}, connector_.servers_);
}

TEST_F(RunTest, DefaultSubscriptionFile) {
  const std::string kDefault =
      "$server: localhost\r\n$xover: 1\r\n$max_len: 20000\r\n$max_article: 0\r\n"
      "$t_max: 3600\r\n$new_max: 10\r\n$msg_max: 0\r\n$cmd_stack: 4\r\n$msg_id: 1\r\n"
      "$msg_date: 1\r\nnews.announce.newusers\r\nnews.newusers.questions\r\n";
  EXPECT_EQ(kDefault, default_subscription_file());
  files_.set("newsrc", "");  // an empty file is replaced too
  peer_->serve("200 ready\r\n");
  peer_->serve("215 list\r\n.\r\n", 1);
  peer_->serve("411 no such group\r\n", 2);  // the two default groups
  peer_->serve("411 no such group\r\n", 3);
  EXPECT_EQ(kExitOk, run("newsrc"));
  EXPECT_EQ(kDefault, file("newsrc"));
  EXPECT_EQ(0600, files_.mode("newsrc"));
  EXPECT_EQ(Lines{"localhost"}, connector_.servers_);
}

TEST_F(RunTest, StartUpReadsSettingsAndCompanionNames) {
  files_.set("$version", "Tavrin 9.9\r\nsecond line\r\n");
  files_.set("wattcp.cfg", "sockdelay=30\r\n");
  files_.set("tavrin.gr", "  !new_groups:261222 101500,more\r\nalt.test\r\n");
  files_.set("tavrin.rc", "$server: h\r\n$T_MAX: 0\r\n$T_MAX: 1200\r\n$xover: 2\r\n");
  Session s(platform_);
  start_up(s, "");
  EXPECT_EQ("tavrin.id", s.request_file);
  EXPECT_EQ("tavrin.gr", s.newgroups_date_file);
  EXPECT_EQ("261222 101500", s.last_newgroups_date);
  EXPECT_EQ("Tavrin 9.9", s.settings.x_mailer);
  EXPECT_EQ(3600, s.settings.t_max);
  EXPECT_EQ(2, s.settings.xover);
  EXPECT_EQ(546, s.link.receive_timeout());
  EXPECT_FALSE(s.post_only);

  Session post(platform_);
  start_up(post, "/post  ");
  EXPECT_TRUE(post.post_only);
  EXPECT_EQ("tavrin.rc", post.config_file);
}

TEST(CompanionStem, Table) {
  EXPECT_EQ("tavrin", companion_stem("tavrin.rc"));
  EXPECT_EQ("newsrc", companion_stem("newsrc"));
  EXPECT_EQ("news", companion_stem("news.rc.old"));
  EXPECT_EQ("../my.dir/news", companion_stem("../my.dir/news.rc"));
  EXPECT_EQ("/POST", companion_stem("/POST"));
}

TEST_F(RunTest, BadSettingsAreProgramErrorsThatNameThem) {
  struct Case {
    const char* wattcp;
    const char* rc;
    const char* message;
  };
  const Case kCases[] = {
      {"sockdelay=5000\r\n", "$server: h\r\n", "'sockdelay=' 5000 is out of range"},
      {"popuser=x{999}\r\n", "$server: h\r\n", "'popuser=' in wattcp.cfg"},
      {"", "$server: h\r\n$max_len: 1\r\n$T_MAX: 99999999999\r\n", "'$T_MAX:' in tavrin.rc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wattcp);
    Harness fresh;
    fresh.files_.set("wattcp.cfg", c.wattcp);
    fresh.files_.set("tavrin.rc", c.rc);
    EXPECT_EQ(kExitProgramError, fresh.run());
    EXPECT_NE(std::string::npos, fresh.console_.bytes().find(c.message)) << fresh.console_.bytes();
    EXPECT_NE(std::string::npos, fresh.console_.bytes().find("Error in program!"));
    EXPECT_EQ(Lines{}, fresh.connector_.servers_);
  }
}

TEST_F(RunTest, SubscriptionFileThatIsADirectory) {
  files_.make_directory("tavrin.rc");
  EXPECT_EQ(kExitProgramError, run());
  EXPECT_NE(std::string::npos, console_.bytes().find("'tavrin.rc' is a directory"));
}

TEST_F(RunTest, MissingServerIsAParameterError) {
  files_.set("tavrin.rc", "group.one\r\n");
  EXPECT_EQ(kExitParameterError, run());
  EXPECT_NE(std::string::npos, console_.bytes().find("no '$server:' line in tavrin.rc"));
  EXPECT_NE(std::string::npos, console_.bytes().find("Wrong or missing Parameter!"));
}

}  // namespace
}  // namespace fetcher
