/*
 * Runs the fetcher over scripted fakes and checks what comes out of it: exit status, lines sent to
 * the server, console bytes, standard error and files. A test first writes its settings into the
 * files in memory and queues the server's replies, then calls run, which goes through the whole
 * conversation before it returns. Loops over cases build a new Harness for each row, so no log,
 * file or reply carries over from one row to the next. A few tests call start_up or a helper
 * function directly and look at the Session or the text it gives.
 */
#include "fetcher/run/run.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;

// A fetcher run over fakes: a scripted server, files in memory.
struct Harness {
  // platform_ holds references to the other members, so a test that changes files_ or connector_
  // after construction changes what the next run sees.
  Harness()
      : keyboard_(clock_, /*terminal=*/false),
        platform_{console_, keyboard_, clock_, files_, connector_} {
    peer_ = std::make_unique<testing::ScriptedTransport>(clock_);
    // peer_ keeps the ownership and the connector gets a bare pointer; a test sets that pointer to
    // null to make the connection fail.
    connector_.transport_ = peer_.get();
    // Without this file a run ends with kExitNoConfig before it connects, so every Harness starts
    // with one. Tests that need other contents write over it.
    files_.set("wattcp.cfg", "my_ip=10.0.0.2\r\n");
  }
  int run(const std::string& argument = "") { return run_fetcher(platform_, argument); }
  // One reply for each line the client sends, greeting first.
  void serve_all(const std::vector<std::string>& replies) {
    // The index is the number of client lines that come before the reply: reply 0 is the greeting,
    // sent unasked, and reply 2 answers the second command.
    for (size_t i = 0; i < replies.size(); ++i) {
      peer_->serve(replies[i] + "\r\n", static_cast<int>(i));
    }
  }
  std::string file(const std::string& name) { return common::read_whole_file(files_, name); }

  testing::FakeClock clock_;
  testing::FakeConsole console_;
  testing::FakeKeyboard keyboard_;
  testing::MemoryFiles files_;
  testing::FakeConnector connector_;
  Platform platform_;
  std::unique_ptr<testing::ScriptedTransport> peer_;
};

// Inheriting the Harness lets a test with a single run use the fakes by their member names, while
// gtest still builds a new set for each test.
class RunTest : public ::testing::Test, public Harness {};

// Checks the conversation up to the queue. The client's lines are compared as a whole list, so an
// extra or a missing command fails a row just as a wrong status does.
TEST_F(RunTest, GreetingModeReaderAndLoginConversations) {
  // The closing dot is left out so that a row can add a capability before it: kCaps + "POST\r\n."
  // offers posting, kCaps + "." does not. The last line end comes from the serve call.
  const std::string kCaps = "101 Capability list:\r\nVERSION 2\r\nREADER\r\n";
  struct Case {
    const char* name;
    const char* pass;
    std::vector<std::string> server;  // one reply per client line, greeting first
    Lines sent;  // a "POST" among them: the queued article was offered
    int status;
  };
  // The rows show which reply decides about posting. A 200 or 201 to MODE READER outweighs the
  // greeting, and a 500 leaves the greeting in force. After a login that began at 201 the client
  // asks again, with CAPABILITIES or, where that is unknown, a second MODE READER; after a 200 it
  // goes straight to POST.
  const Case kCases[] = {
      {"200 no login", "", {"200 ready (posting ok)", "200 reader"},
       {"MODE READER", "POST", "QUIT"}, kExitPostRefused},
      {"MODE READER unknown: the greeting counts", "", {"200 ready", "500 What?"},
       {"MODE READER", "POST", "QUIT"}, kExitPostRefused},
      {"MODE READER takes posting away", "", {"200 ready", "201 reader, no posting"},
       {"MODE READER", "QUIT"}, kExitNotPosted},
      {"MODE READER allows posting", "", {"201 transit", "200 reader, posting ok"},
       {"MODE READER", "POST", "QUIT"}, kExitPostRefused},
      {"201, a login that gives POST", "s3cret",
       {"201 no posting", "201 reader", "381 Enter password", "281 ok", kCaps + "POST\r\n."},
       {"MODE READER", "AUTHINFO USER alice", "AUTHINFO PASS s3cret", "CAPABILITIES", "POST",
        "QUIT"},
       kExitPostRefused},
      {"201, a login that does not", "s3cret",
       {"201 no posting", "201 reader", "381 Enter password", "281 ok", kCaps + "."},
       {"MODE READER", "AUTHINFO USER alice", "AUTHINFO PASS s3cret", "CAPABILITIES", "QUIT"},
       kExitNotPosted},
      {"201, no capability list: MODE READER again", "s3cret",
       {"201 no posting", "201 reader", "381 Enter password", "281 ok", "500 What?",
        "200 posting ok"},
       {"MODE READER", "AUTHINFO USER alice", "AUTHINFO PASS s3cret", "CAPABILITIES",
        "MODE READER", "POST", "QUIT"},
       kExitPostRefused},
      {"400 refused", "s3cret", {"400 service not available"}, {"QUIT"}, kExitGreetingRefused},
      {"wrong password", "s3cret",
       {"200 ready", "200 reader", "381 Enter password", "481 Authentication failed"},
       {"MODE READER", "AUTHINFO USER alice", "AUTHINFO PASS s3cret", "QUIT"},
       kExitLoginRefused},
      {"USER answered 281", "s3cret", {"200 ready", "200 reader", "281 ok"},
       {"MODE READER", "AUTHINFO USER alice", "POST", "QUIT"}, kExitPostRefused},
      {"USER answered 482", "s3cret", {"200 ready", "200 reader", "482 out of sequence"},
       {"MODE READER", "AUTHINFO USER alice", "QUIT"}, kExitLoginRefused},
      {"USER answered 500: no login on this server", "s3cret",
       {"200 ready", "200 reader", "500 What?"},
       {"MODE READER", "AUTHINFO USER alice", "POST", "QUIT"}, kExitPostRefused},
      {"greeting of digits only", "", {"200", "200"}, {"MODE READER", "POST", "QUIT"},
       kExitPostRefused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    // $user is set in every row, but a row whose $pass is empty expects no AUTHINFO line at all.
    fresh.files_.set("tavrin.rc", std::string("$server: news.test\r\n$user: alice\r\n$pass: ") +
                                      c.pass + "\r\ngroup.one 5\r\n");
    fresh.files_.make_directory("spool");
    // The queued article gives each row something to offer. With an empty queue there would be no
    // POST, and no kExitNotPosted to tell from kExitOk.
    fresh.files_.set("spool/n0001.out", "Newsgroups: a.b\r\nSubject: s\r\n\r\nbody\r\n");
    for (size_t i = 0; i < c.server.size(); ++i) {
      fresh.peer_->serve(c.server[i] + "\r\n", static_cast<int>(i));
    }
    // POST is refused (so that the article's lines are not part of the
    // conversation, and the run ends with kExitPostRefused); then the
    // farewell.
    int lines = static_cast<int>(c.server.size());
    if (std::find(c.sent.begin(), c.sent.end(), "POST") != c.sent.end()) {
      fresh.peer_->serve("440 posting not allowed\r\n", lines++);
    }
    fresh.peer_->serve("205 Bye!\r\n", lines);
    // A post-only run: the conversation ends after the queue.
    EXPECT_EQ(c.status, fresh.run("/POST"));
    // With POST refused, the article's header and body must not show up among these lines.
    EXPECT_EQ(c.sent, fresh.peer_->lines());
    EXPECT_EQ(Lines{"news.test"}, fresh.connector_.servers_);
    // The password never reaches the screen or the log.
    EXPECT_EQ(std::string::npos, fresh.console_.bytes().find("s3cret"));
    EXPECT_EQ(std::string::npos, fresh.file("tavrin.log").find("s3cret"));
    // Position 0 means that the log opens with the date line and has the greeting directly below
    // it.
    EXPECT_EQ(0u, fresh.file("tavrin.log").find("12-23-2026 10:20:30\r\n" + c.server[0] + "\r\n"));
    // A refused article stays queued.
    EXPECT_LT(0, fresh.files_.file_size("spool/n0001.out"));
  }
}

// A 500 to AUTHINFO USER is no failure: the password is never asked for, the fourth reply answers
// QUIT, and with nothing queued the run ends with kExitOk.
TEST_F(RunTest, NoLoginOnTheServerIsSaidInOneLine) {
  files_.set("tavrin.rc", "$server: news.test\r\n$user: alice\r\n$pass: s3cret\r\n");
  serve_all({"200 ready", "200 reader", "500 What?", "205 Bye!"});
  EXPECT_EQ(kExitOk, run("/POST"));
  EXPECT_NE(std::string::npos,
            console_.bytes().find("\nThe server has no login (AUTHINFO unknown): going on "
                                  "without one\n"))
      << console_.bytes();
}

// The passwords have 6 and 25 characters, and both must show as the same eight stars.
TEST_F(RunTest, PasswordIsStarredOnTheScreen) {
  // The same stars for every password: their count tells nothing.
  for (const char* pass : {"s3cret", "a much longer pass phrase"}) {
    Harness fresh;
    fresh.files_.set("tavrin.rc",
                     std::string("$server: news.test\r\n$user: alice\r\n$pass: ") + pass + "\r\n");
    fresh.serve_all({"200 ready", "200 reader", "381 Enter password", "281 ok", "205 Bye!"});
    // The argument is in lower case here and in capitals elsewhere; both start a post-only run.
    EXPECT_EQ(kExitOk, fresh.run("/post"));
    EXPECT_NE(std::string::npos, fresh.console_.bytes().find("\nAUTHINFO PASS ********\n"));
    EXPECT_EQ(std::string::npos, fresh.console_.bytes().find(pass));
  }
}

// The time is read from the clock that the platform gives the run, so the limit is checked against
// the run's own waiting: sockdelay=30 must end it before 31 seconds are over.
TEST_F(RunTest, SilentServerIsALinkError) {
  files_.set("tavrin.rc", "$server: news.test\r\n");
  files_.set("wattcp.cfg", "sockdelay=30\r\n");
  int64_t start = clock_.monotonic_millis();
  EXPECT_EQ(kExitLinkError, run());
  EXPECT_LT(clock_.monotonic_millis() - start, 31000);
  // Nothing is sent to a server that never greeted, not even QUIT.
  EXPECT_EQ(Lines{}, peer_->lines());
  EXPECT_NE(std::string::npos,
            console_.bytes().find("no complete line from the server within 30 seconds\n"
                                  "Data Link Error!\n"))
      << console_.bytes();
}

// A plain link to a server that speaks TLS from its first byte: the line
// before "Data Link Error!" says what to write instead.
TEST(RunGreeting, TlsServerOnAPlainLinkPointsToNntps) {
  struct Case {
    const char* server;
    std::string first;  // what the server sends; "" nothing
    bool closes;
    const char* line;
  };
  // Port 563 alone earns the hint, even from a silent or closed link, and the suggested address
  // then leaves the port out. On another port the server's first bytes have to show TLS, and the
  // address names the port, 119 if none was given. The explicit string lengths keep the zero bytes
  // inside the data. The last row ends in a newline right after "seconds", which shows that no
  // hint follows.
  const Case kCases[] = {
      {"news.test:563", "", false,
       "no complete line from the server within 30 seconds; port 563 is NNTP over TLS: use "
       "'$server: nntps://news.test' in tavrin.rc"},
      {"[::1]:563", "", true,
       "connection closed by the server; port 563 is NNTP over TLS: use "
       "'$server: nntps://[::1]' in tavrin.rc"},
      {"news.test:8119", std::string("\x16\x03\x01\x00\x5a\x02", 6), false,
       "the server speaks TLS, not plain NNTP: use '$server: nntps://news.test:8119' in "
       "tavrin.rc"},
      {"news.test", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), true,
       "the server speaks TLS, not plain NNTP: use '$server: nntps://news.test:119' in "
       "tavrin.rc"},
      {"news.test", "", false, "no complete line from the server within 30 seconds\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.server);
    Harness h;
    h.files_.set("tavrin.rc", std::string("$server: ") + c.server + "\r\n");
    h.files_.set("wattcp.cfg", "sockdelay=30\r\n");
    // An empty string serves nothing, so that the run meets a silent server instead of an empty
    // reply.
    if (!c.first.empty()) h.peer_->serve(c.first);
    // Closing after 0 client lines ends the link before the client has said anything.
    if (c.closes) h.peer_->close_after(0);
    EXPECT_EQ(kExitLinkError, h.run());
    EXPECT_EQ(Lines{}, h.peer_->lines());
    EXPECT_NE(std::string::npos, h.console_.bytes().find(c.line)) << h.console_.bytes();
  }
}

TEST_F(RunTest, ClosedConnectionIsALinkError) {
  files_.set("tavrin.rc", "$server: news.test\r\n");
  // The greeting has no line end. Although it begins with 200, an unfinished line must not be
  // taken as a greeting once the link closes.
  peer_->serve("200 rea");
  peer_->close_after(0);
  EXPECT_EQ(kExitLinkError, run());
  EXPECT_NE(std::string::npos, console_.bytes().find("connection closed by the server\n"));
}

TEST_F(RunTest, ConnectFailureNamesTheReason) {
  files_.set("tavrin.rc", "$server: news.test\r\n");
  // A null transport makes the connector fail, and error_ is the text the run has to pass on
  // unchanged, directly before "Data Link Error!".
  connector_.transport_ = nullptr;
  connector_.error_ = "cannot connect to news.test port 119: Connection refused";
  EXPECT_EQ(kExitLinkError, run());
  EXPECT_NE(std::string::npos,
            console_.bytes().find("cannot connect to news.test port 119: Connection refused\n"
                                  "Data Link Error!\n"));
}

// The same reason must reach two places in two forms: in the log with CRLF line ends, on standard
// error with LF and the program's name before each line.
TEST_F(RunTest, WhyARunFailedGoesToTheLogAndTheStandardError) {
  struct Case {
    const char* name;
    std::vector<std::string> server;  // empty: the connection is refused
    int status;
    std::string reason;  // the lines logged after the greeting (or the date)
  };
  const Case kCases[] = {
      {"connection refused", {}, kExitLinkError,
       "cannot connect to news.test port 119: Connection refused\r\nData Link Error!\r\n"},
      {"login refused", {"200 ready", "200 reader", "381 more", "481 no", "205 bye"},
       kExitLoginRefused, "The server refused the login: 481 no\r\n"},
      {"greeting refused", {"502 go away", "205 bye"}, kExitGreetingRefused,
       "The server's greeting allows neither reading nor posting: 502 go away\r\n"},
      {"a broken connection", {"200 ready", "200 reader"}, kExitLinkError,
       "connection closed by the server\r\nData Link Error!\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.files_.set("tavrin.rc", "$server: news.test\r\n$user: alice\r\n$pass: s3cret\r\n");
    if (c.server.empty()) {
      fresh.connector_.transport_ = nullptr;
      fresh.connector_.error_ = "cannot connect to news.test port 119: Connection refused";
    } else {
      fresh.serve_all(c.server);
      // The link closes once the client has sent as many lines as there are replies. In the broken
      // connection row that is 2: MODE READER is answered, AUTHINFO USER is sent, and the link
      // closes in place of a reply. The refused rows send fewer lines than that and end by
      // themselves.
      fresh.peer_->close_after(static_cast<int>(c.server.size()));
    }
    EXPECT_EQ(c.status, fresh.run("/POST"));
    const std::string log = fresh.file("tavrin.log");
    // A refused connection has no greeting, so there the reason follows the date line directly.
    const std::string head =
        "12-23-2026 10:20:30\r\n" + (c.server.empty() ? "" : c.server[0] + "\r\n");
    // Only the start of the log is compared; what the closing steps add after the reason is left
    // open.
    EXPECT_EQ(head + c.reason, log.substr(0, head.size() + c.reason.size())) << log;
    // Standard output is not a terminal here: the same lines go to stderr.
    std::string errors = c.reason;
    // The search goes on from the replaced line end, so each CRLF is turned into LF once.
    for (size_t at = 0; (at = errors.find("\r\n", at)) != std::string::npos;) errors.replace(at, 2, "\n");
    // Puts the prefix at the start of each line: "a\nb\n" becomes "tavrin: a\ntavrin: b\n". The
    // text has to end in a newline, as every reason does, because a failed find gives npos, and
    // npos + 1 wraps to 0 and would start the loop again.
    for (size_t at = 0; at < errors.size(); at = errors.find('\n', at) + 1) errors.insert(at, "tavrin: ");
    EXPECT_EQ(errors, fresh.console_.errors());
  }
}

// Two sessions start up over the same files: the first makes the directory and says so, the second
// finds it and must stay silent.
TEST_F(RunTest, AMissingSpoolDirectoryIsMadeAtStartUp) {
  files_.set("tavrin.rc", "$server: news.test\r\n");
  Session s(platform_);
  start_up(s, "");
  EXPECT_TRUE(files_.is_directory("spool"));
  EXPECT_EQ("Made the spool directory spool/, which was missing\n", console_.bytes());
  console_.clear();
  Session again(platform_);
  start_up(again, "");
  EXPECT_EQ("", console_.bytes());
}

TEST_F(RunTest, ServerTextCannotDriveTheTerminal) {
  files_.set("tavrin.rc", "$server: news.test\r\n");
  // The length of 18 is needed because the text holds a zero byte, at which a plain C string would
  // end. Control bytes must come out as their decimal code in braces, ESC as {27} and the zero as
  // {0}.
  peer_->serve(std::string("200 \x1b[2Jhi\0there\r\n", 18));
  peer_->serve("200 reader\r\n", 1);
  EXPECT_EQ(kExitOk, run("/POST"));
  EXPECT_NE(std::string::npos, console_.bytes().find("200 {27}[2Jhi{0}there\n"));
  EXPECT_EQ(std::string::npos, console_.bytes().find('\x1b'));
}

// The two lines go to the console as they are and to standard error with the prefix.
TEST_F(RunTest, MissingNetworkConfiguration) {
  files_.remove("wattcp.cfg");
  EXPECT_EQ(kExitNoConfig, run());
  const std::string kLines =
      "'wattcp.cfg' not found!\nAn empty file will do: 'touch wattcp.cfg' makes one.\n";
  EXPECT_EQ(kLines, console_.bytes());
  EXPECT_EQ("tavrin: 'wattcp.cfg' not found!\ntavrin: An empty file will do: 'touch wattcp.cfg' "
            "makes one.\n",
            console_.errors());
  // A size of -1 means there is no such file: the run stops before it would write a default
  // subscription file.
  EXPECT_EQ(-1, files_.file_size("tavrin.rc"));
  EXPECT_EQ(Lines{}, connector_.servers_);
}

TEST_F(RunTest, DefaultSubscriptionFile) {
  const std::string kDefault =
      "$server: localhost\r\n$xover: 1\r\n$max_len: 20000\r\n$max_article: 0\r\n"
      "$t_max: 3600\r\n$new_max: 10\r\n$msg_max: 0\r\n# without a $cmd_stack: line 4 MB of articles are asked for ahead\r\n$group_stack: 200\r\n"
      "$msg_id: 1\r\n$msg_date: 1\r\nnews.announce.newusers\r\nnews.newusers.questions\r\n";
  EXPECT_EQ(kDefault, default_subscription_file());
  files_.set("newsrc", "");  // an empty file is replaced too
  // On this first run the third reply is the group list, empty but for its closing dot. Both
  // default groups are then refused, and the subscription file must still come out with its
  // default text.
  serve_all({"200 ready", "200 reader", "215 list\r\n.", "411 no such group",
             "411 no such group"});  // the two default groups
  EXPECT_EQ(kExitOk, run("newsrc"));
  EXPECT_EQ(kDefault, file("newsrc"));
  // The mode lets the owner alone read the file, which matters because a $pass line may be put
  // into it.
  EXPECT_EQ(0600, files_.mode("newsrc"));
  EXPECT_EQ(Lines{"localhost"}, connector_.servers_);
}

// Only the first line of $version becomes x_mailer, and the newgroups date is taken without the
// leading blanks and the text from the comma on. Neither 0 nor 1200 is kept for $T_MAX: t_max ends
// up at 3600, the number the default file has too.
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
  // The 30 seconds of sockdelay become 546, at 18.2 units to the second.
  EXPECT_EQ(546, s.link.receive_timeout());
  EXPECT_FALSE(s.post_only);

  Session post(platform_);
  // Trailing blanks do not matter, and the argument is not taken as a file name: config_file keeps
  // its default.
  start_up(post, "/post  ");
  EXPECT_TRUE(post.post_only);
  EXPECT_EQ("tavrin.rc", post.config_file);
}

// The stem ends at the first dot of the last path component, so "news.rc.old" gives "news" while
// the dots in "../my.dir/" stay. A name without a dot is its own stem.
TEST(CompanionStem, Table) {
  EXPECT_EQ("tavrin", companion_stem("tavrin.rc"));
  EXPECT_EQ("newsrc", companion_stem("newsrc"));
  EXPECT_EQ("news", companion_stem("news.rc.old"));
  EXPECT_EQ("../my.dir/news", companion_stem("../my.dir/news.rc"));
  EXPECT_EQ("/POST", companion_stem("/POST"));
}

TEST_F(RunTest, BadSettingsAreParameterErrorsThatNameThem) {
  struct Case {
    const char* wattcp;
    const char* rc;
    const char* message;
  };
  const Case kCases[] = {
      {"sockdelay=5000\r\n", "$server: h\r\n",
       "wattcp.cfg line 1: sockdelay= 5000 is out of range"},
      {"popuser=x{999}\r\n", "$server: h\r\n", "wattcp.cfg line 1: character code {999"},
      {"", "$server: h\r\n$max_len: 1\r\n$T_MAX: 99999999999\r\n",
       "tavrin.rc line 3: $T_MAX: '99999999999' does not fit"},
      {"", "$server: h\r\ngroup.one\r\n$pass s3cret\r\n",
       "tavrin.rc line 3: a $PASS setting not written as $PASS: value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wattcp);
    Harness fresh;
    fresh.files_.set("wattcp.cfg", c.wattcp);
    fresh.files_.set("tavrin.rc", c.rc);
    EXPECT_EQ(kExitParameterError, fresh.run());
    EXPECT_NE(std::string::npos, fresh.console_.bytes().find(c.message)) << fresh.console_.bytes();
    EXPECT_NE(std::string::npos, fresh.console_.bytes().find("Wrong or missing Parameter!"));
    EXPECT_EQ(std::string::npos, fresh.console_.bytes().find("s3cret"));
    // The settings are checked before the connection, so no server is ever asked for.
    EXPECT_EQ(Lines{}, fresh.connector_.servers_);
  }
}

// A run stopped at start-up, before any connection, still begins its log
// with its date line, and the log says why it stopped.
TEST_F(RunTest, ARunStoppedAtStartUpLogsItsDateAndWhy) {
  struct Case {
    const char* name;
    const char* file;  // written before the run
    const char* contents;
    const char* why;   // a line the log must have
  };
  // Writing "tavrin.rc/x" makes tavrin.rc a directory in the files in memory, which is how the
  // second row gets its fault.
  const Case kCases[] = {
      {"a kill file rule that cannot be used", "tavrin.kil", "Subjekt: x\r\n",
       "tavrin.kil:1: unknown field 'Subjekt'"},
      {"a subscription file that is a directory", "tavrin.rc/x", "",
       "'tavrin.rc' is a directory, not a subscription file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    // The directory row must not also get a plain file of the same name; the other row needs a
    // valid one to get as far as the kill file.
    if (std::string(c.file) != "tavrin.rc/x") fresh.files_.set("tavrin.rc", "$server: h\r\n");
    fresh.files_.set(c.file, c.contents);
    EXPECT_NE(kExitOk, fresh.run());
    EXPECT_EQ(Lines{}, fresh.connector_.servers_);
    const std::string log = fresh.file("tavrin.log");
    EXPECT_EQ(0u, log.find("12-23-2026 10:20:30\r\n")) << log;
    EXPECT_NE(std::string::npos, log.find(c.why)) << log;
  }
}

TEST_F(RunTest, SubscriptionFileThatIsADirectory) {
  files_.make_directory("tavrin.rc");
  EXPECT_EQ(kExitProgramError, run());
  EXPECT_NE(std::string::npos, console_.bytes().find("'tavrin.rc' is a directory"));
}

// A subscription file with groups but no $server line does not fall back to the default localhost.
TEST_F(RunTest, MissingServerIsAParameterError) {
  files_.set("tavrin.rc", "group.one\r\n");
  EXPECT_EQ(kExitParameterError, run());
  EXPECT_NE(std::string::npos, console_.bytes().find("no '$server:' line in tavrin.rc"));
  EXPECT_NE(std::string::npos, console_.bytes().find("Wrong or missing Parameter!"));
}

}  // namespace
}  // namespace fetcher
