/*
 * Exercises the password sources one layer at a time: the netrc parser and the word splitter on
 * plain strings, then the command runner with real child processes, then find_password, which
 * chooses between them. The last two groups share a fixture that gives each test a fresh directory
 * for its netrc or PID files. Failures are checked by the full text of the PasswordError where the
 * wording matters, so a changed message in the code needs a matching change here.
 */
#include "fetcher/run/password.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fetcher {
namespace {

TEST(FindNetrcEntry, Table) {
  struct Case {
    const char* name;
    const char* text;
    const char* host;
    // When false, login and password are not compared.
    bool found;
    const char* login;
    const char* password;
  };
  const Case kCases[] = {
      {"one line", "machine news.test login alice password s3cret\n", "news.test", true, "alice",
       "s3cret"},
      {"over lines, the host in any case",
       "machine other login bob password no\n"
       "machine NEWS.Test\n\tlogin alice\n\tpassword s3cret\n",
       "news.test", true, "alice", "s3cret"},
      {"the first entry counts", "machine h password one\nmachine h password two\n", "h", true, "",
       "one"},
      {"default for every other host",
       "machine other password no\ndefault login anon password guest\n", "news.test", true, "anon",
       "guest"},
      {"a machine before default wins", "machine news.test password mine\ndefault password guest\n",
       "news.test", true, "", "mine"},
      {"no entry for the host", "machine other login bob password no\n", "news.test", false, "",
       ""},
      {"an entry without a password", "machine news.test login alice\n", "news.test", true, "alice",
       ""},
      {"a macro's lines are no entries",
       "macdef init\nmachine news.test password evil\n\nmachine news.test password good\n",
       "news.test", true, "", "good"},
      {"a macro with CR LF lines",
       "macdef init\r\nmachine news.test password evil\r\n\r\n"
       "machine news.test password good\r\n",
       "news.test", true, "", "good"},
      {"account takes its word", "machine h account password password real\n", "h", true, "",
       "real"},
      {"quoted words", "machine h login \"a b\" password \"p \\\"q\\\" \\\\r\"\n", "h", true, "a b",
       "p \"q\" \\r"},
      {"a word missing at the end", "machine h password", "h", true, "", ""},
      {"empty", "", "h", false, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<NetrcEntry> entry = find_netrc_entry(c.text, c.host);
    // Ends the whole test on a mismatch, so the rows after it are not run; the EXPECT lines below
    // let the loop go on.
    ASSERT_EQ(c.found, entry.has_value());
    if (!entry) continue;
    EXPECT_EQ(c.login, entry->login);
    EXPECT_EQ(c.password, entry->password);
  }
}

TEST(CommandWords, SplitOnBlanksWithDoubleQuotes) {
  using Words = std::vector<std::string>;
  EXPECT_EQ((Words{"secret-tool", "lookup", "server", "news.test"}),
            command_words("  secret-tool lookup\tserver  news.test "));
  EXPECT_EQ((Words{"pass", "show", "news/my server"}),
            command_words("pass show \"news/my server\""));
  // Quotes need not surround a whole word: a"b c"d joins into the one word "ab cd". The pair of
  // quotes with nothing in it still counts as a word, an empty one.
  EXPECT_EQ((Words{"ab cd", ""}), command_words("a\"b c\"d \"\""));
  EXPECT_EQ(Words{}, command_words("   "));
  try {
    command_words("pass show \"news");
    ADD_FAILURE() << "no PasswordError";
  } catch (const PasswordError& e) {
    EXPECT_EQ(std::string("$pass_command: a double quote is not closed: pass show \"news"),
              e.what());
  }
}

// Gives each test its own directory and removes it with its contents afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/password_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(name));
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text, int mode) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary: it is closed, and the text written out, at the end of this
    // statement, before the mode is changed.
    std::ofstream(path) << text;
    // Set by chmod because the mode of a newly created file depends on the umask; the tests of
    // refused files need exact bits.
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    return path;
  }
  std::string dir_;
};

using PasswordCommand = TempDirTest;

TEST_F(PasswordCommand, FirstLineOfTheOutputWithoutAShell) {
  // The doubled backslash leaves \n as two characters in the command; printf, not the splitter,
  // turns it into a line end.
  EXPECT_EQ("s3cret", run_password_command("printf \"s3cret\\nsecond line\\n\"", 5000));
  // The CR goes with the line end, but the blank before it belongs to the password and stays.
  EXPECT_EQ("with blanks ", run_password_command("printf \"with blanks \\r\\n\"", 5000));
  // No shell: its characters are the command's words as they stand.
  EXPECT_EQ("$HOME;x|y", run_password_command("echo $HOME;x|y", 5000));
  // A long output is read to its end: the command is not cut off.
  EXPECT_EQ("1", run_password_command("seq 1 200000", 5000));
}

TEST_F(PasswordCommand, FailuresSayWhat) {
  struct Case {
    const char* command;
    const char* message;
  };
  const Case kCases[] = {
      {"/nonexistent/keyring get",
       "$pass_command: '/nonexistent/keyring' could not be started: "
       "No such file or directory"},
      {"no-such-command-here",
       "$pass_command: 'no-such-command-here' could not be started: "
       "No such file or directory"},
      {"false", "$pass_command: 'false' ended with status 1"},
      {"true", "$pass_command: 'true' printed no password"},
      {"printf \"\\nlater\\n\"", "$pass_command: 'printf' printed no password"},
      {"sh -c \"kill -9 $$\"", "$pass_command: 'sh' was ended by signal 9"},
      {"", "$pass_command: names no command"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    try {
      run_password_command(c.command, 5000);
      ADD_FAILURE() << "no PasswordError";
    } catch (const PasswordError& e) {
      // Wrapped in std::string so that the texts are compared and not two pointers.
      EXPECT_EQ(c.message, std::string(e.what()));
    }
  }
}

TEST_F(PasswordCommand, OneThatHangsIsKilledAfterTheTimeOut) {
  const std::string pid_file = dir_ + "/pid";
  // Both commands use exec, so sleep keeps the PID the shell wrote. The first hangs with its
  // output open; the second prints a line and closes its output, which shows that a line read and
  // an end of output are not enough: the command must also end in time.
  for (const std::string& command :
       {"sh -c \"echo $$ > " + pid_file + "; exec sleep 30\"",
        // Its output closed, still running.
        "sh -c \"echo $$ > " + pid_file + "; echo pw; exec sleep 30 >&-\""}) {
    SCOPED_TRACE(command);
    // Otherwise the second round could read the PID left by the first.
    std::remove(pid_file.c_str());
    // Long enough for the shell to start and write its PID on a loaded
    // machine: killed before that, the check below has nothing to look at.
    try {
      run_password_command(command, 2000);
      ADD_FAILURE() << "no PasswordError";
    } catch (const PasswordError& e) {
      EXPECT_EQ(
          std::string("$pass_command: 'sh' gave no answer within 2 seconds and was stopped"),
          e.what());
    }
    std::ifstream in(pid_file);
    // Stays 0 when the file is missing, and the ASSERT then stops before kill(0, 0), which would
    // address the test's own process group and succeed.
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // Killed and reaped: no such process any more.
    EXPECT_EQ(-1, kill(pid, 0));
    // A killed child that nobody waited for would still be found by kill, so ESRCH shows it was
    // reaped too.
    EXPECT_EQ(ESRCH, errno);
  }
}

using FindPassword = TempDirTest;

TEST_F(FindPassword, OrderOfTheSources) {
  // Mode 0600, so that the check on who may read the file does not interfere with the order tested
  // here.
  const std::string netrc =
      write("netrc", "machine news.test login carol password from-netrc\n", 0600);
  struct Case {
    const char* name;
    const char* user;
    const char* pass;
    const char* command;
    std::string netrc_file;
    const char* want_user;
    const char* want_pass;
  };
  // The first row's command is "false", which would throw if it were run; getting "given" without
  // an exception proves it was not.
  const Case kCases[] = {
      {"$pass: first; the command is not run", "alice", "given", "false", netrc, "alice", "given"},
      {"then the command", "alice", "", "echo from-command", netrc, "alice", "from-command"},
      {"then netrc, with its login", "", "", "", netrc, "carol", "from-netrc"},
      {"netrc's login only when $user: is empty", "alice", "", "", netrc, "alice", "from-netrc"},
      {"no netrc file", "alice", "", "", dir_ + "/missing", "alice", ""},
      {"none asked for", "alice", "", "", "", "alice", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.nntp_user = c.user;
    s.nntp_pass = c.pass;
    s.nntp_pass_command = c.command;
    find_password(&s, "news.test", c.netrc_file, 5000);
    EXPECT_EQ(c.want_user, s.nntp_user);
    EXPECT_EQ(c.want_pass, s.nntp_pass);
  }
}

TEST_F(FindPassword, NetrcThatOthersMayReadIsRefused) {
  const std::string netrc = write("netrc", "machine news.test password s3cret\n", 0644);
  Settings s;
  try {
    find_password(&s, "news.test", netrc, 5000);
    ADD_FAILURE() << "no PasswordError";
  } catch (const PasswordError& e) {
    EXPECT_EQ(netrc + " may be read by others than its owner (chmod 600 " + netrc +
                  "): its password for news.test is not used",
              e.what());
  }
  // The refused password must not have reached the settings before the throw.
  EXPECT_EQ("", s.nntp_pass);
  // Now only the group may read it besides the owner, and that alone is enough for a refusal.
  ASSERT_EQ(0, chmod(netrc.c_str(), 0640));
  EXPECT_THROW(find_password(&s, "news.test", netrc, 5000), PasswordError);

  // It holds nothing for this server: nothing to refuse.
  find_password(&s, "other.test", netrc, 5000);
  // The file still has mode 0640 here; without an entry for the host the call returns normally and
  // leaves the password empty.
  EXPECT_EQ("", s.nntp_pass);
}

}  // namespace
}  // namespace fetcher
