/*
 * Checks piecewise reading of an article file, the exact text POST puts on the wire, and what
 * becomes of each queued file afterwards. The fakes stand in for console, clock, files and
 * network: Rig wires them into a Session, and NewsPeer plays the server by looking at the lines
 * sent so far and serving the replies a test has set. A test puts files into memory, runs
 * post_article or post_queue, then compares the bytes sent, the console text, the log and the
 * files left. Sent lines, log and console text pile up within one Rig, so table tests build a new
 * one for each case.
 */
#include "fetcher/lookup_posting/posting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "fetcher/link/link.h"
#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;
using Pieces = std::vector<std::pair<std::string, int>>;

// Ends the last line with CR LF as well, so an expected article whose last element is "." closes
// with the complete terminator "\r\n.\r\n".
std::string crlf(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Every piece of text up to and including the end-of-file piece.
Pieces read_pieces(const std::string& contents) {
  testing::MemoryFiles files;
  files.set("f", contents);
  auto file = files.open("f", common::Files::Mode::kRead);
  RawLineReader reader(*file);
  Pieces out;
  int64_t position = 0;
  for (;;) {
    std::string text;
    int count = reader.read_raw_line(&text);
    out.emplace_back(text, count);
    // A negative count is also bytes consumed, so its absolute value is added. For "ef" at the end
    // of a file, -2 moves the position on by 2, just as +2 would.
    position += std::abs(count);
    EXPECT_EQ(position, reader.position());
    // A reader that never reports the end of the file is stopped after 101 pieces, so such a
    // failure shows up as a wrong list and not as a hang.
    if (count == 0 || out.size() > 100) break;
  }
  return out;
}

TEST(RawLineReader, PiecesAndCounts) {
  struct Case {
    const char* name;
    std::string contents;
    Pieces pieces;
  };
  // The counts tell apart texts that look alike. In "a\rb\r\r\n\r" the first piece consumes 6
  // bytes but keeps 4: only the CR directly before the LF belongs to the line end, and the last
  // CR, with no LF after it, is data with count -1. With 255 bytes and CR LF the window closes
  // between CR and LF, so the CR is returned as text and the next piece is empty with count 1. An
  // empty piece therefore means an empty line only when the piece before it ended a line.
  const Case kCases[] = {
      {"empty file", "", {{"", 0}}},
      {"LF, CR LF, empty line, no line end at the end",
       "ab\ncd\r\n\r\nef",
       {{"ab", 3}, {"cd", 4}, {"", 2}, {"ef", -2}, {"", 0}}},
      {"a CR that is not before an LF is data", "a\rb\r\r\n\r",
       {{"a\rb\r", 6}, {"\r", -1}, {"", 0}}},
      {"300 bytes: two pieces", repeat('x', 300) + "\n",
       {{repeat('x', 256), -256}, {repeat('x', 44), 45}, {"", 0}}},
      {"256 bytes: the line end comes as an empty piece", repeat('x', 256) + "\r\n",
       {{repeat('x', 256), -256}, {"", 2}, {"", 0}}},
      {"255 bytes and CR LF: the CR stays in the first piece", repeat('x', 255) + "\r\ny\n",
       {{repeat('x', 255) + "\r", -256}, {"", 1}, {"y", 2}, {"", 0}}},
      {"254 bytes and CR LF fill the window exactly", repeat('x', 254) + "\r\n",
       {{repeat('x', 254), 256}, {"", 0}}},
      {"255 bytes and LF", repeat('x', 255) + "\n", {{repeat('x', 255), 256}, {"", 0}}},
      {"512 bytes without line end", repeat('x', 512),
       {{repeat('x', 256), -256}, {repeat('x', 256), -256}, {"", 0}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pieces, read_pieces(c.contents));
  }
}

TEST(RawLineReader, StartsAtTheFilePositionAndReadsInBlocks) {
  testing::MemoryFiles memory;
  std::string contents = "skip\n";
  for (int i = 0; i < 2000; ++i) contents += "line " + std::to_string(i) + "\n";
  memory.set("f", contents);
  testing::FaultyFiles files(memory);
  auto file = files.open("f", common::Files::Mode::kRead);
  file->seek(5);
  RawLineReader reader(*file);
  std::string text;
  EXPECT_EQ(7, reader.read_raw_line(&text));
  EXPECT_EQ("line 0", text);
  EXPECT_EQ(12, reader.position());
  int lines = 1;
  while (reader.read_raw_line(&text) > 0) ++lines;
  // The loop ends on a count of 0 or below, so a line wrongly split anywhere would stop it early
  // and leave fewer than 2000 lines.
  EXPECT_EQ(2000, lines);
  EXPECT_EQ(static_cast<int64_t>(contents.size()), reader.position());
  // 2000 pieces of a 20 kB file: a handful of reads, not one per piece.
  EXPECT_LT(files.operations(), 10);
}

// The news server's side: answers POST, the "." line and STAT as set.
struct NewsPeer {
  // The idle callback keeps a pointer to this object, so a NewsPeer must stay where it was built
  // and live as long as the transport may call it. Rig holds it as a member and is never copied
  // here.
  explicit NewsPeer(testing::ScriptedTransport& t) : transport(t) {
    transport.idle_step_ms = 1;
    transport.on_idle = [this] { answer(); };
  }
  // Goes through the client's complete output on each call, but replies only from the index
  // answered onwards, so a line gets at most one reply however often the callback runs. It does
  // not track whether an article is being sent: a body line that reads "POST" or starts with "STAT
  // " would be answered as a command, so test articles must not contain one. A body line "." is no
  // problem, since it arrives as "..".
  void answer() {
    Lines lines = transport.lines();
    size_t stats = 0;
    size_t unanswered = 0;  // the bytes of the STATs sent and not answered
    // The whole list is counted first, since the decision to hold back replies and the peak of
    // unanswered bytes both depend on what has arrived, not on the line being answered. The 2
    // added to a line's size is its CR LF, which lines() has removed.
    for (size_t i = 0; i < lines.size(); ++i) {
      const bool stat = lines[i].rfind("STAT ", 0) == 0;
      stats += stat;
      if (stat && i >= answered) unanswered += lines[i].size() + 2;
    }
    most_unanswered = std::max(most_unanswered, unanswered);
    // When a STAT is held back the loop leaves answered pointing at it, so the next call starts
    // with that same STAT and replies keep the order of the commands.
    for (; answered < lines.size(); ++answered) {
      const std::string& line = lines[answered];
      // A peer that answers no STAT before stat_wait of them arrived.
      if (line.rfind("STAT ", 0) == 0 && stats < stat_wait) break;
      if (line == "POST") {
        transport.serve(post_reply + "\r\n");
      } else if (line == ".") {
        std::string reply = "240 article received";
        // Scripted replies are used up one per article; once they run out, each further article
        // gets the 240. Two entries for three files thus mean that the third is accepted.
        if (!final_replies.empty()) {
          reply = final_replies.front();
          final_replies.pop_front();
        }
        transport.serve(reply + "\r\n");
      } else if (line.rfind("STAT ", 0) == 0) {
        // The key is the text after the 5 characters of "STAT ", so entries in stat_replies need
        // the angle brackets. An ID without an entry is unknown to the server and gets 430.
        auto known = stat_replies.find(line.substr(5));
        transport.serve((known == stat_replies.end() ? "430 No such article" : known->second) +
                        "\r\n");
      }
    }
  }
  testing::ScriptedTransport& transport;
  // Index of the first sent line that has not been dealt with; lines that need no reply, such as
  // article text, move it on too.
  size_t answered = 0;
  std::string post_reply = "340 send article";
  std::deque<std::string> final_replies;
  std::map<std::string, std::string> stat_replies;
  // Number of STATs that must have arrived in total before the first is answered; 0 answers at
  // once. A client that waits for a reply before sending the next STAT gets nothing from a peer
  // set to 2.
  size_t stat_wait = 0;
  // The highest number of STAT bytes seen waiting, taken before the replies of that call are
  // served.
  size_t most_unanswered = 0;
};

// A session over fakes with the link open to the news peer; every file
// operation goes through a FaultyFiles that fails nothing until told to.
struct Rig {
  explicit Rig(bool terminal = false)
      : console_(terminal),
        keyboard_(clock_, /*terminal=*/false),
        faulty_(files_),
        platform_{console_, keyboard_, clock_, faulty_, connector_},
        transport_(clock_),
        peer_(transport_),
        s_(platform_) {
    // The connector has to know the transport before connect is called, since that call supplies
    // what the session's link is attached to.
    connector_.transport_ = &transport_;
    std::string error;
    s_.link.attach(connector_.connect("news.test", 0, &error));
    s_.settings.mail_address = "me@home.test";
    // With 1 the Message-ID and Date fields of a file are sent as written; 0 drops them. Greeting
    // code 200 below means that the server allows posting, 201 that it does not.
    s_.settings.msg_id = 1;
    s_.settings.msg_date = 1;
    s_.greeting_code = 200;
  }
  // What the client sent after the POST line.
  std::string article() {
    // Removes the 6 bytes of "POST\r\n". If something else was sent first, a STAT for instance,
    // the marker makes the comparison fail and shows the whole output in the message.
    const std::string& sent = transport_.sent();
    return sent.rfind("POST\r\n", 0) == 0 ? sent.substr(6) : "(no POST) " + sent;
  }
  std::string log() {
    // A run that logged nothing leaves no log file, which counts as an empty log here.
    return files_.file_size("tavrin.log") < 0 ? "" : files_.get("tavrin.log");
  }

  // The order of these members matters: each one that takes others in the constructor takes only
  // those declared above it, and C++ initialises members in declaration order. Destruction runs
  // the other way, so the session goes first, while the transport and the fakes still exist.
  testing::FakeClock clock_;
  testing::FakeConsole console_;
  testing::FakeKeyboard keyboard_;
  testing::MemoryFiles files_;
  testing::FaultyFiles faulty_;
  testing::FakeConnector connector_;
  Platform platform_;
  testing::ScriptedTransport transport_;
  NewsPeer peer_;
  Session s_;
};

// Built from the mail_address that Rig sets. It is the line added after a file's own header fields
// when none of them is a From field.
const std::string kFrom = "From: me@home.test";

TEST(PostArticle, WireText) {
  struct Case {
    const char* name;
    std::string file;
    Lines wire;  // after POST, up to and including "."
    const char* x_mailer = "";
    const char* ka9q_root = "";
    int msg_id = 1;
    int msg_date = 1;
  };
  // Both header lines reach past one 256-byte window. The 256-byte X-Long line is the harder one:
  // its first piece holds all the text with count -256, and the rest is an empty piece with count
  // 1. Taken for an empty line, that piece would end the header block, and Subject would land in
  // the body.
  const std::string refs = "References: " + repeat('r', 288);  // 300 bytes
  const std::string long_header = "X-Long: " + repeat('l', 248);  // 256 bytes
  std::string groups = "g.0";
  for (int i = 1; i < 60; ++i) groups += ",g." + std::to_string(i);  // 288 bytes
  // Added fields go after the file's own: From first, then X-Mailer. A file that ends inside its
  // header block gets the separating empty line and one empty body line, hence "", "" before ".";
  // a file that has its own empty line gets nothing extra. Dots are doubled only at the start of a
  // line, so ".b" after 256 bytes of the same line stays single. An x_mailer value is joined with
  // "via", or replaced by "/NNTP-Gateway" when ka9q_root is set; a leading dash overrides both and
  // is not sent itself.
  const Case kCases[] = {
      {.name = "empty file", .file = "", .wire = {kFrom, "", "", "."}},
      {.name = "empty file with x_mailer",
       .file = "",
       .wire = {kFrom, "X-Mailer: Tavrin 1.0", "", "", "."},
       .x_mailer = "Tavrin 1.0"},
      {.name = "header only",
       .file = "Newsgroups: a.b\nSubject: s\n",
       .wire = {"Newsgroups: a.b", "Subject: s", kFrom, "", "", "."}},
      {.name = "a data CR at the end of a 256-byte piece, then CR LF, stays",
       .file = "Subject: s\n\n" + std::string(255, 'x') + "\r\r\nend\n",
       .wire = {"Subject: s", kFrom, "", std::string(255, 'x') + "\r", "end", "."}},
      {.name = "a dot line in a file without a body cannot end the article early",
       .file = "Subject: s\n.\nQUIT\n",
       .wire = {"Subject: s", "..", "QUIT", kFrom, "", "", "."}},
      {.name = "header only, last line without line end",
       .file = "Newsgroups: a.b\nSubject: s",
       .wire = {"Newsgroups: a.b", "Subject: s", kFrom, "", "", "."}},
      {.name = "last body line without line end",
       .file = "Subject: s\n\nline 1\nlast",
       .wire = {"Subject: s", kFrom, "", "line 1", "last", "."}},
      {.name = "file ends right after the empty line",
       .file = "Subject: s\n\n",
       .wire = {"Subject: s", kFrom, "", "."}},
      {.name = "dot lines are stuffed",
       .file = "Subject: s\n\n.\n..x\nx.\n.\n",
       .wire = {"Subject: s", kFrom, "", "..", "...x", "x.", "..", "."}},
      {.name = "a dot that starts a continuation piece stays single",
       .file = "Subject: s\n\n" + repeat('a', 256) + ".b\n" + ".\n",
       .wire = {"Subject: s", kFrom, "", repeat('a', 256) + ".b", "..", "."}},
      {.name = "300-byte References line",
       .file = refs + "\nSubject: s\n\nb\n",
       .wire = {refs, "Subject: s", kFrom, "", "b", "."}},
      {.name = "256-byte header line does not end the header block",
       .file = long_header + "\nSubject: s\n\nb\n",
       .wire = {long_header, "Subject: s", kFrom, "", "b", "."}},
      {.name = "a CR inside a line is data",
       .file = "Subject: a\rb\n\nc\rd\n",
       .wire = {"Subject: a\rb", kFrom, "", "c\rd", "."}},
      {.name = "lower-case from counts",
       .file = "from: a@b.c\nSubject: s\n\nb\n",
       .wire = {"from: a@b.c", "Subject: s", "", "b", "."}},
      {.name = "a blank before the colon is another header",
       .file = "From : a@b.c\n\nb\n",
       .wire = {"From : a@b.c", kFrom, "", "b", "."}},
      {.name = "Path empty, blank, with a value",
       .file = "Path:\npath:   \nPATH: x!y\n\nb\n",
       .wire = {"Path: not-for-mail", "path: not-for-mail", "PATH: x!y", kFrom, "", "b", "."}},
      {.name = "Message-ID and Date kept",
       .file = "Message-ID: <a@b>\nDate: Mon, 1 Jan 2024\n\nb\n",
       .wire = {"Message-ID: <a@b>", "Date: Mon, 1 Jan 2024", kFrom, "", "b", "."}},
      {.name = "Message-ID and Date dropped, continuation pieces too",
       .file = "message-id: <" + repeat('m', 300) + "@b>\nDate: Mon\nSubject: s\n\nb\n",
       .wire = {"Subject: s", kFrom, "", "b", "."},
       .msg_id = 0,
       .msg_date = 0},
      {.name = "X-Mailer trimmed and re-spelled",
       .file = "x-mailer:   Reader 2  \n\nb\n",
       .wire = {"X-Mailer: Reader 2", kFrom, "", "b", "."}},
      {.name = "X-Mailer via x_mailer",
       .file = "X-MAILER: Reader 2\n\nb\n",
       .wire = {"X-Mailer: Reader 2 via Tavrin 1.0", kFrom, "", "b", "."},
       .x_mailer = "Tavrin 1.0"},
      {.name = "X-Mailer through the local spool gateway",
       .file = "X-Mailer: Reader 2\n\nb\n",
       .wire = {"X-Mailer: Reader 2/NNTP-Gateway", kFrom, "", "b", "."},
       .x_mailer = "Tavrin 1.0",
       .ka9q_root = "c:\\spool"},
      {.name = "x_mailer with a dash replaces the value",
       .file = "X-Mailer: Reader 2\n\nb\n",
       .wire = {"X-Mailer: Own 3", kFrom, "", "b", "."},
       .x_mailer = "-Own 3",
       .ka9q_root = "c:\\spool"},
      {.name = "the local group leaves Newsgroups; folds and the other fields stay",
       .file = "Newsgroups: local.vex_ppp,a.b,\n\tc.d\n  e.f\nSubject: s\n\nb\n",
       .wire = {"Newsgroups: a.b,", "\tc.d", "  e.f", "Subject: s", kFrom, "", "b", "."}},
      {.name = "a Newsgroups line of 300 bytes, the local group last",
       .file = "NEWSGROUPS: " + groups + ", local.vex_ppp\n\nb\n",
       .wire = {"NEWSGROUPS: " + groups, kFrom, "", "b", "."}},
      {.name = "Newsgroups last, without a line end",
       .file = "Subject: s\nNewsgroups: a.b,\n local.vex_ppp",
       .wire = {"Subject: s", "Newsgroups: a.b", kFrom, "", "", "."}},
      {.name = "a Newsgroups field without the local group goes as written",
       .file = "newsgroups:a.b ,\n c.d  \nSubject: s\n\nb\n",
       .wire = {"newsgroups:a.b ,", " c.d  ", "Subject: s", kFrom, "", "b", "."}},
      {.name = "x_mailer with a dash added without it",
       .file = "Subject: s\n\nb\n",
       .wire = {"Subject: s", kFrom, "X-Mailer: Own 3", "", "b", "."},
       .x_mailer = "-Own 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.files_.set("spool/n0001.out", c.file);
    Settings& settings = rig.s_.settings;
    // All four settings are assigned for each case, so the expected text does not depend on the
    // defaults in Settings.
    settings.x_mailer = c.x_mailer;
    settings.ka9q_root = c.ka9q_root;
    settings.msg_id = c.msg_id;
    settings.msg_date = c.msg_date;
    EXPECT_EQ(0, post_article(rig.s_, "spool/n0001.out"));
    EXPECT_EQ(crlf(c.wire), rig.article());
    // Only the reply to the article reaches the console; the 340 is found in the log alone. In the
    // log the client's command ends in LF and the server's replies in CR LF.
    EXPECT_EQ("240 article received\n", rig.console_.bytes());
    EXPECT_EQ("POST: spool/n0001.out\n340 send article\r\n240 article received\r\n", rig.log());
  }
}

TEST(PostArticle, LineEndsDoNotChangeTheWire) {
  // Lengths around the 256-byte window, where a CR LF may be split.
  Lines lines = {"Subject: s", "References: " + repeat('r', 243), ""};
  // Each length puts the line end somewhere else in a window. With CR LF, 254 bytes fit exactly,
  // 255 leave the CR as the last byte of the piece, and 256 push the whole line end into the next
  // one. 510, 511 and 512 repeat this in the second window, and 767 = 2 * 256 + 255 splits the CR
  // LF in the third. The References line is 12 + 243 = 255 bytes, which tests the same split in
  // the header.
  for (size_t n : {254, 255, 256, 257, 510, 511, 512, 767}) lines.push_back(repeat('b', n));
  lines.push_back(".dot");
  Lines wire = {"Subject: s", "References: " + repeat('r', 243), kFrom, ""};
  // The first three lines are the header and its empty line, already in wire with From put in. The
  // last one, ".dot", is left out because it goes out with a second dot.
  wire.insert(wire.end(), lines.begin() + 3, lines.end() - 1);
  wire.push_back("..dot");
  wire.push_back(".");
  for (const char* ends : {"\n", "\r\n", "mixed"}) {
    SCOPED_TRACE(ends);
    std::string file;
    for (size_t i = 0; i < lines.size(); ++i) {
      // In the mixed file, lines with an even index end in LF and those with an odd index in CR
      // LF, so a reader that settles on one style after the first line would fail.
      file += lines[i] + (ends == std::string("mixed") ? (i % 2 ? "\r\n" : "\n") : ends);
    }
    Rig rig;
    rig.files_.set("spool/n0001.out", file);
    EXPECT_EQ(0, post_article(rig.s_, "spool/n0001.out"));
    EXPECT_EQ(crlf(wire), rig.article());
  }
}

TEST(PostArticle, LargeFileOfRandomLines) {
  // The fixed seed gives the same file on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string file = "Subject: s\r\n\r\n";
  std::string wire = "Subject: s\r\n" + kFrom + "\r\n\r\n";
  // The array has a fifth element, the closing NUL; % 4 picks only from the four characters before
  // it.
  const char kBytes[] = "ab.\r";
  while (file.size() < 300 * 1000) {
    std::string line;
    // Up to 799 bytes, so a line takes up to four pieces and dots and CRs fall on window edges in
    // many ways.
    size_t length = random() % 800;
    for (size_t i = 0; i < length; ++i) line += kBytes[random() % 4];
    if (!line.empty() && line.back() == '\r') line.back() = 'z';  // would be a line end
    file += line + (random() % 2 ? "\r\n" : "\n");
    wire += (line.empty() || line[0] != '.' ? "" : ".") + line + "\r\n";
  }
  Rig rig;
  rig.files_.set("spool/n0001.out", file);
  EXPECT_EQ(0, post_article(rig.s_, "spool/n0001.out"));
  // Compared with == inside EXPECT_TRUE, so a mismatch prints the short message and not two texts
  // of more than 300 kB.
  EXPECT_TRUE(rig.article() == wire + ".\r\n") << "the wire text differs";
}

TEST(PostArticle, RefusedPostReadsNothing) {
  Rig rig;
  rig.files_.set("spool/n0001.out", "Subject: s\n\nb\n");
  rig.peer_.post_reply = "440 Posting not allowed";
  EXPECT_EQ(-1, post_article(rig.s_, "spool/n0001.out"));
  // After a 440 the server still expects commands, so article lines sent now would be read as
  // such. Nothing may follow the POST line.
  EXPECT_EQ("POST\r\n", rig.transport_.sent());
  // The refusal appears only in the log; ending the row on the screen is left to the caller, as
  // the queue tests below show.
  EXPECT_EQ("", rig.console_.bytes());
  EXPECT_EQ("POST: spool/n0001.out\n440 Posting not allowed\r\n", rig.log());
}

TEST(PostArticle, RejectedAfterTheText) {
  Rig rig;
  rig.files_.set("spool/n0001.out", "Subject: s\n\nb\n");
  rig.peer_.final_replies = {"441 435 Duplicate"};
  EXPECT_EQ(-1, post_article(rig.s_, "spool/n0001.out"));
  // Unlike a refusal of POST itself, a 441 comes after the complete article has been sent, so the
  // wire text is the same as for an accepted one and only the result and the reply differ.
  EXPECT_EQ(crlf({"Subject: s", kFrom, "", "b", "."}), rig.article());
  EXPECT_EQ("441 435 Duplicate\n", rig.console_.bytes());
  EXPECT_EQ("POST: spool/n0001.out\n340 send article\r\n441 435 Duplicate\r\n", rig.log());
}

// Sets TERM for the lifetime of the object.
class TermIs {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv need
  // not stay valid after the environment changes. had_ keeps an unset TERM apart from an empty
  // one, so the destructor can remove the variable again. The environment belongs to the whole
  // process: without the restore, later tests would run with this value.
  explicit TermIs(const char* value) {
    const char* old = std::getenv("TERM");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TERM", value, 1);
  }
  ~TermIs() {
    if (had_) {
      setenv("TERM", old_.c_str(), 1);
    } else {
      unsetenv("TERM");
    }
  }

 private:
  bool had_;
  std::string old_;
};

TEST(PostArticle, ProgressRowOnATerminal) {
  // Declared before the rig, so TERM is already set while the Session is built and is restored
  // only after the Session is gone.
  TermIs term("xterm");
  Rig rig(/*terminal=*/true);
  ASSERT_TRUE(rig.s_.screen.smart());
  // The counts on the row are running totals: 11 after "Subject: s\n", 12 after the empty line, 17
  // after "body\n".
  rig.files_.set("spool/n0001.out", "Subject: s\n\nbody\n");  // 17 bytes
  rig.s_.screen.print("n0001.out");
  rig.s_.screen.next_zone();
  // The columns add up as follows: "n0001.out" and 5 blanks fill 14 columns, so the count starts
  // in column 15. "Sending:  17 / 17 " takes 18 and " ... " another 5, which leads to column 38,
  // and 5 blanks bring the reply to column 43.
  EXPECT_EQ(0, post_article(rig.s_, "spool/n0001.out"));
  // Header pieces show the count; body pieces add " ... " and move to the
  // next zone (column 43), where the reply ends the row.
  EXPECT_EQ(std::string("n0001.out     ") +
                "\x1b[15GSending:  11 / 17 "
                "\x1b[15GSending:  12 / 17 "
                "\x1b[15GSending:  17 / 17  ... " + repeat(' ', 5) +
                "240 article received\n",
            rig.console_.bytes());

  // A header-only file: the reply still gets a zone of its own.
  Rig header_only(/*terminal=*/true);
  header_only.files_.set("spool/n0001.out", "Subject: s\n");
  // Without body pieces there is no " ... ": the count ends before column 33, so 10 blanks are
  // needed to reach column 43.
  EXPECT_EQ(0, post_article(header_only.s_, "spool/n0001.out"));
  EXPECT_EQ(std::string("\x1b[15GSending:  11 / 11 \x1b[15GSending:  11 / 11 ") +
                repeat(' ', 10) + "240 article received\n",
            header_only.console_.bytes());
}

// The queue: every spool\n????.out in directory order.
class PostQueueTest : public ::testing::Test, public Rig {
 protected:
  void queue(const std::string& name, const std::string& contents) {
    files_.set("spool/" + name, contents);
  }
  // A size of 0 still counts as queued; only a negative size means that the file is gone.
  bool queued(const std::string& name) { return files_.file_size("spool/" + name) >= 0; }
  // Counts over everything sent since the fixture was built, so after a second post_queue the
  // number is the total of both runs.
  int posts() {
    int n = 0;
    for (const std::string& line : transport_.lines()) n += line == "POST";
    return n;
  }
};

TEST_F(PostQueueTest, AcceptedFilesAreDeleted) {
  queue("n0001.out", "Subject: one\n\nb\n");
  queue("n0001.msg", "not outgoing\n");
  queue("n0002.out", "Subject: two\n\nb\n");
  post_queue(s_);
  EXPECT_EQ(2, posts());
  EXPECT_FALSE(queued("n0001.out"));
  EXPECT_FALSE(queued("n0002.out"));
  EXPECT_TRUE(queued("n0001.msg"));
  EXPECT_EQ("n0001.out     240 article received\nDeleting:     n0001.out\n"
            "n0002.out     240 article received\nDeleting:     n0002.out\n",
            console_.bytes());
}

TEST_F(PostQueueTest, KeepBufKeepsEveryFileUnderANameThatIsNotPostedAgain) {
  // n0002.snt exists already, so the second article must move on to the next free number,
  // n0003.snt, and must not replace the older file.
  queue("n0001.out", "Subject: one\n\nb\n");
  queue("n0002.out", "Subject: two\n\nb\n");
  queue("n0002.snt", "kept by an earlier run\n");
  s_.settings.keep_buf = 1;
  post_queue(s_);
  EXPECT_EQ(2, posts());
  EXPECT_FALSE(queued("n0001.out"));
  EXPECT_FALSE(queued("n0002.out"));
  EXPECT_EQ("Subject: one\n\nb\n", files_.get("spool/n0001.snt"));
  EXPECT_EQ("kept by an earlier run\n", files_.get("spool/n0002.snt"));
  EXPECT_EQ("Subject: two\n\nb\n", files_.get("spool/n0003.snt"));
  EXPECT_EQ("n0001.out     240 article received\nKept as:      n0001.snt\n"
            "n0002.out     240 article received\nKept as:      n0003.snt\n",
            console_.bytes());
  // The next run has nothing to post.
  post_queue(s_);
  EXPECT_EQ(2, posts());
}

TEST_F(PostQueueTest, RefusedFilesStayAndTheLoopGoesOn) {
  queue("n0001.out", "Subject: one\n\nb\n");
  queue("n0002.out", "Subject: two\n\nb\n");
  queue("n0003.out", "Subject: three\n\nb\n");
  // The third file gets the peer's default 240, so a refusal in the first place is followed by two
  // accepted articles.
  peer_.final_replies = {"441 435 Duplicate", "240 ok"};
  post_queue(s_);
  EXPECT_TRUE(queued("n0001.out"));
  EXPECT_FALSE(queued("n0002.out"));
  EXPECT_EQ(3, posts());
  EXPECT_EQ("n0001.out     441 435 Duplicate\n"
            "n0002.out     240 ok\nDeleting:     n0002.out\n"
            "n0003.out     240 article received\nDeleting:     n0003.out\n"
            "1 article stays queued: refused (441 435 Duplicate)\n",
            console_.bytes());
  EXPECT_TRUE(log().ends_with("\r\n1 article stays queued: refused (441 435 Duplicate)\r\n"));
  EXPECT_EQ(1, s_.posts_refused);
  EXPECT_EQ(0, s_.posts_not_allowed);
}

// With a newsreader's out.going/ in the working directory, what the
// server refused goes to out.going/rejects/, where the newsreader keeps
// its rejects, instead of being offered again on every run.
TEST_F(PostQueueTest, RefusedFilesGoToTheNewsreadersRejects) {
  files_.make_directory("out.going");
  // The name is taken in the rejects directory, so the newly refused file must get the suffix ".1"
  // and leave the earlier one as it was.
  files_.set("out.going/rejects/n0001.out", "refused in an earlier run\n");
  queue("n0001.out", "Subject: one\n\nb\n");
  queue("n0002.out", "Subject: two\n\nb\n");
  peer_.final_replies = {"441 435 Duplicate", "240 ok"};
  post_queue(s_);
  EXPECT_FALSE(queued("n0001.out"));
  EXPECT_FALSE(queued("n0002.out"));
  EXPECT_EQ("Subject: one\n\nb\n", files_.get("out.going/rejects/n0001.out.1"));
  EXPECT_EQ("refused in an earlier run\n", files_.get("out.going/rejects/n0001.out"));
  EXPECT_EQ("n0001.out     441 435 Duplicate\n"
            "spool/n0001.out was refused: moved to out.going/rejects/n0001.out.1\n"
            "n0002.out     240 ok\nDeleting:     n0002.out\n"
            "1 article was refused (441 435 Duplicate), moved to out.going/rejects/\n",
            console_.bytes());
  EXPECT_TRUE(log().ends_with(
      "spool/n0001.out was refused: moved to out.going/rejects/n0001.out.1\r\n"
      "POST: spool/n0002.out\n340 send article\r\n240 ok\r\n"
      "1 article was refused (441 435 Duplicate), moved to out.going/rejects/\r\n"));
  // Moving the file away does not lower the count: it is still an article that the server refused.
  EXPECT_EQ(1, s_.posts_refused);
}

TEST_F(PostQueueTest, RefusedPostEndsTheRowOnly) {
  queue("n0001.out", "Subject: one\n\nb\n");
  queue("n0002.out", "Subject: two\n\nb\n");
  peer_.post_reply = "440 Posting not allowed";
  post_queue(s_);
  EXPECT_TRUE(queued("n0001.out"));
  EXPECT_TRUE(queued("n0002.out"));
  // A refused POST does not stop the queue: the second file is offered as well. With more than one
  // refusal the closing line quotes only the last reply.
  EXPECT_EQ((Lines{"POST", "POST"}), transport_.lines());
  EXPECT_EQ("n0001.out     \nn0002.out     \n"
            "2 articles stay queued: refused (the last: 440 Posting not allowed)\n",
            console_.bytes());
  EXPECT_EQ(2, s_.posts_refused);
}

// An article for the local group only never reaches the server: it stays
// queued as a refused one, and the queue goes on.
TEST_F(PostQueueTest, AnArticleForTheLocalGroupOnlyIsNotPosted) {
  // The local group is named twice, once on a folded line, so taking out a single occurrence or
  // looking at the first line alone would leave a group to post to.
  queue("n0001.out", "Subject: one\nNewsgroups: local.vex_ppp,\n local.vex_ppp\n\nb\n");
  queue("n0002.out", "Newsgroups: local.vex_ppp,a.b\nMessage-ID: <two@home.test>\n\nb\n");
  post_queue(s_);
  EXPECT_TRUE(queued("n0001.out"));
  EXPECT_FALSE(queued("n0002.out"));
  EXPECT_EQ((Lines{"STAT <two@home.test>", "POST", "Newsgroups: a.b",
                   "Message-ID: <two@home.test>", kFrom, "", "b", "."}),
            transport_.lines());
  const std::string why = "its Newsgroups names no group but local.vex_ppp";
  EXPECT_EQ("n0001.out     spool/n0001.out: " + why + ": not posted, it stays queued\n"
            "n0002.out     240 article received\nDeleting:     n0002.out\n"
            "1 article stays queued: refused (" + why + ")\n",
            console_.bytes());
  // Counted as refused although the decision is made here and the server never hears of the
  // article.
  EXPECT_EQ(1, s_.posts_refused);
}

TEST_F(PostQueueTest, NameOrderAndAnEmptyFileThatStays) {
  // Written into the directory out of order: posted in name order.
  queue("n0003.out", "Subject: three\n\nb\n");
  // The empty file sits between two good ones, so the test also shows that it does not end the
  // queue. It gets its own line and is not part of a closing count.
  queue("n0002.out", "");
  queue("n0001.out", "Subject: one\n\nb\n");
  post_queue(s_);
  EXPECT_EQ(2, posts());
  EXPECT_FALSE(queued("n0001.out"));
  EXPECT_TRUE(queued("n0002.out"));
  EXPECT_FALSE(queued("n0003.out"));
  EXPECT_EQ("n0001.out     240 article received\nDeleting:     n0001.out\n"
            "spool/n0002.out is empty: not posted, it stays queued\n"
            "n0003.out     240 article received\nDeleting:     n0003.out\n",
            console_.bytes());
  const std::string sent = transport_.sent();
  EXPECT_LT(sent.find("Subject: one"), sent.find("Subject: three"));
}

// One line says what waits and why; only the server's "no" counts for
// the exit status, $No_Posting: is the user's choice. An empty file is
// nothing to post.
TEST_F(PostQueueTest, NothingIsPostedWithoutPermission) {
  queue("n0001.out", "Subject: one\n\nb\n");
  queue("n0002.out", "");
  queue("n0003.out", "Subject: three\n\nb\n");
  s_.greeting_code = 201;
  post_queue(s_);
  // Two, not three: the empty file is left out of the count. In the next run both reasons apply,
  // and $no_posting: wins, so the counter stays at 2.
  EXPECT_EQ(2, s_.posts_not_allowed);
  s_.settings.no_posting = 1;
  post_queue(s_);
  s_.greeting_code = 200;
  post_queue(s_);
  EXPECT_EQ(2, s_.posts_not_allowed);
  EXPECT_EQ(0, s_.posts_refused);
  EXPECT_EQ("", transport_.sent());
  const std::string kLines =
      "2 articles stay queued: the server allows no posting\n"
      "2 articles stay queued: $no_posting: is set\n"
      "2 articles stay queued: $no_posting: is set\n";
  EXPECT_EQ(kLines, console_.bytes());
  std::string logged = kLines;
  // The log holds the same lines with CR LF. After a CR is inserted at the LF's index, the LF sits
  // one further on, so a step of 2 passes both; a step of 1 would find the same LF again without
  // end.
  for (size_t at = 0; (at = logged.find('\n', at)) != std::string::npos; at += 2) {
    logged.insert(at, 1, '\r');
  }
  EXPECT_EQ(logged, log());
  EXPECT_TRUE(queued("n0001.out"));

  // An empty queue, or one of empty files only, says nothing.
  files_.remove("spool/n0001.out");
  files_.remove("spool/n0003.out");
  console_.clear();
  s_.greeting_code = 201;
  post_queue(s_);
  EXPECT_EQ("", console_.bytes());
  EXPECT_EQ(2, s_.posts_not_allowed);
}

TEST_F(PostQueueTest, ArticleAlreadyOnTheServerIsNotPostedAgain) {
  queue("n0001.out", "Subject: one\nMessage-ID:  <one@home.test>  \n\nb\n");
  queue("n0002.out", "Subject: two\nMessage-ID: <two@home.test>\n\nb\n");
  peer_.stat_replies["<one@home.test>"] = "223 0 <one@home.test> status";
  post_queue(s_);
  // The 223 for the first ID means that the server has the article, so no POST follows and the
  // file is deleted like an accepted one. The 430 for the second leads to a normal POST.
  EXPECT_EQ((Lines{"STAT <one@home.test>", "STAT <two@home.test>", "POST", "Subject: two",
                   "Message-ID: <two@home.test>", kFrom, "", "b", "."}),
            transport_.lines());
  EXPECT_FALSE(queued("n0001.out"));
  EXPECT_FALSE(queued("n0002.out"));
  EXPECT_EQ("n0001.out     Already on the server: <one@home.test>\nDeleting:     n0001.out\n"
            "n0002.out     240 article received\nDeleting:     n0002.out\n",
            console_.bytes());
  EXPECT_EQ("STAT <one@home.test>\n223 0 <one@home.test> status\r\n"
            "STAT <two@home.test>\n430 No such article\r\n"
            "POST: spool/n0002.out\n340 send article\r\n240 article received\r\n",
            log());
}

// The STAT checks of the whole queue go out before the first is answered;
// a Message-ID that an earlier file carries too is checked in its turn.
// With $group_stack: 0 each goes out in its file's turn.
TEST_F(PostQueueTest, TheQueueIsCheckedAtOnce) {
  // With 100 the checks are sent ahead, with 0 one at a time. Console and log must be the same in
  // both cases; only the order of the lines on the wire differs.
  for (int stack : {100, 0}) {
    SCOPED_TRACE(stack);
    Rig rig;
    rig.s_.settings.group_stack = stack;
    rig.files_.set("spool/n0001.out", "Message-ID: <one@home.test>\n\nb\n");
    rig.files_.set("spool/n0002.out", "Message-ID: <two@home.test>\n\nb\n");
    // Shares its ID with n0001.out. An answer fetched before that file is posted would say nothing
    // about the state after it, so this STAT may go out only in the file's own turn.
    rig.files_.set("spool/n0003.out", "Message-ID: <one@home.test>\n\nagain\n");
    rig.peer_.stat_replies["<two@home.test>"] = "223 0 <two@home.test> status";
    // Proves that both checks are sent before a reply is read: the peer stays silent until the
    // second arrives. The count is a total, so the later third STAT is answered at once.
    rig.peer_.stat_wait = stack > 0 ? 2 : 0;
    post_queue(rig.s_);
    const Lines kPost1 = {"POST", "Message-ID: <one@home.test>", kFrom, "", "b", "."};
    const Lines kPost3 = {"POST", "Message-ID: <one@home.test>", kFrom, "", "again", "."};
    Lines expected = stack > 0 ? Lines{"STAT <one@home.test>", "STAT <two@home.test>"}
                               : Lines{"STAT <one@home.test>"};
    expected.insert(expected.end(), kPost1.begin(), kPost1.end());
    if (stack == 0) expected.push_back("STAT <two@home.test>");
    expected.push_back("STAT <one@home.test>");
    expected.insert(expected.end(), kPost3.begin(), kPost3.end());
    EXPECT_EQ(expected, rig.transport_.lines());
    EXPECT_EQ("n0001.out     240 article received\nDeleting:     n0001.out\n"
              "n0002.out     Already on the server: <two@home.test>\nDeleting:     n0002.out\n"
              "n0003.out     240 article received\nDeleting:     n0003.out\n",
              rig.console_.bytes());
    // A check is logged together with its reply in its file's turn, not when it is sent. That is
    // why STAT for n0002.out stands after the POST of n0001.out even when it went out first.
    EXPECT_EQ("STAT <one@home.test>\n430 No such article\r\n"
              "POST: spool/n0001.out\n340 send article\r\n240 article received\r\n"
              "STAT <two@home.test>\n223 0 <two@home.test> status\r\n"
              "STAT <one@home.test>\n430 No such article\r\n"
              "POST: spool/n0003.out\n340 send article\r\n240 article received\r\n",
              rig.log());
  }
}

// A long queue's STATs go out a window at a time, the replies read as it
// fills: the server is never handed more than kUnansweredCommandBytes of
// them to answer, and the lines go out in the same order as at once.
TEST_F(PostQueueTest, TheChecksOfALongQueueGoOutAWindowAtATime) {
  s_.settings.group_stack = 100;
  Lines stats;
  Lines posts;
  const int kFiles = 1500;  // 75 kB of STATs
  for (int i = 1; i <= kFiles; ++i) {
    char name[16];
    // Four digits with leading zeros make name order equal to number order up to 9999, which the
    // expected order of the STATs relies on.
    std::snprintf(name, sizeof name, "n%04d.out", i);
    const std::string id = "<queued." + std::to_string(i) + ".long-enough-local-part@home.test>";
    queue(name, "Message-ID: " + id + "\n\nb\n");
    stats.push_back("STAT " + id);
    posts.insert(posts.end(), {"POST", "Message-ID: " + id, kFrom, "", "b", "."});
    if (i % 3 == 0) peer_.stat_replies[id] = "223 0 " + id + " status";
  }
  post_queue(s_);
  // All 1500 STATs come before the first POST, so a group_stack of 100 is no limit on how many are
  // sent ahead; the limit is in bytes.
  Lines expected = stats;
  for (int i = 1; i <= kFiles; ++i) {
    if (i % 3 == 0) continue;
    // Each article was stored as 6 lines, so file i takes up the entries from (i - 1) * 6 up to i
    // * 6: file 2 has 6 to 11. Each third file is known to the server and adds no POST.
    expected.insert(expected.end(), posts.begin() + (i - 1) * 6, posts.begin() + i * 6);
  }
  EXPECT_EQ(expected, transport_.lines());
  EXPECT_LE(peer_.most_unanswered, kUnansweredCommandBytes);
  // The lower bound shows that the window is really filled. The longest STAT here is 53 bytes with
  // its CR LF, so a sender that stops only when the next one would not fit ends well within 100
  // bytes of the limit.
  EXPECT_GT(peer_.most_unanswered, kUnansweredCommandBytes - 100);
  for (int i = 1; i <= kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "n%04d.out", i);
    EXPECT_FALSE(queued(name)) << name;
  }
}

TEST_F(PostQueueTest, NoLookUpWhenNoMessageIdIsSent) {
  struct Case {
    const char* name;
    const char* file;
    int msg_id;
  };
  const Case kCases[] = {
      {"msg_id 0", "Message-ID: <one@home.test>\n\nb\n", 0},
      {"no Message-ID header", "Subject: s\n\nb\n", 1},
      {"Message-ID only in the body", "Subject: s\n\nMessage-ID: <one@home.test>\n", 1},
      {"empty Message-ID", "Message-ID:  \n\nb\n", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.files_.set("spool/n0001.out", c.file);
    rig.s_.settings.msg_id = c.msg_id;
    post_queue(rig.s_);
    // The first line sent being POST shows that no STAT went before it. With msg_id 0 the header
    // is dropped from the article, so there is no ID to look up even though the file has one.
    EXPECT_EQ("POST", rig.transport_.lines().at(0));
    EXPECT_EQ(-1, rig.files_.file_size("spool/n0001.out"));
  }
}

TEST_F(PostQueueTest, UnreadableFileStaysAndTheLoopGoesOn) {
  queue("n0001.out", "Subject: one\n\nb\n");
  queue("n0002.out", "Subject: two\n\nb\n");
  faulty_.fail_at(2, EACCES);  // opening n0001.out (1 lists spool\)
  post_queue(s_);
  EXPECT_TRUE(queued("n0001.out"));
  EXPECT_FALSE(queued("n0002.out"));
  EXPECT_EQ(1, posts());
  // The unreadable file is told on its own row only; no closing line counts it as refused.
  EXPECT_EQ("n0001.out     Cannot read spool/n0001.out: Permission denied\n"
            "n0002.out     240 article received\nDeleting:     n0002.out\n",
            console_.bytes());
  // Found at offset 0, so the failure was logged before any command, and no POST line was written
  // for this file.
  EXPECT_EQ(0u, log().find("Cannot read spool/n0001.out: Permission denied\r\n"));
}

TEST(PostQueue, AFileFailureNeverLosesOrCutsAnArticle) {
  // Learn how many file operations a good run takes, then fail each one.
  int operations = 0;
  {
    Rig rig;
    // 40000 bytes are more than the reader's 16 KiB buffer, so the file is read in several blocks
    // and some of the failures below hit while the article is half sent.
    rig.files_.set("spool/n0001.out", "Message-ID: <a@b>\n\n" + repeat('x', 40000) + "\n");
    post_queue(rig.s_);
    operations = rig.faulty_.operations();
  }
  // Guards the loop below: with too few operations it would pass without having tested much.
  ASSERT_GT(operations, 5);
  // Operations are numbered from 1. A run does the same as the good one up to operation k, so
  // going through all numbers fails each step of that run once.
  for (int k = 1; k <= operations; ++k) {
    SCOPED_TRACE(k);
    Rig rig;
    rig.files_.set("spool/n0001.out", "Message-ID: <a@b>\n\n" + repeat('x', 40000) + "\n");
    rig.faulty_.fail_at(k);
    try {
      post_queue(rig.s_);
    } catch (const common::IoError&) {
      // The run ends here with the reason.
    }
    // The peer answers a finished article with 240, so the terminator on the wire stands for
    // acceptance. If reading fails after POST, it must not be sent, or the server would store a
    // shortened article.
    bool accepted = rig.transport_.sent().find("\r\n.\r\n") != std::string::npos;
    bool whole = rig.transport_.sent().find(repeat('x', 40000) + "\r\n.\r\n") != std::string::npos;
    // Whatever failed, no cut-off article was completed with ".", and the
    // file is gone only when the server took the whole article.
    EXPECT_EQ(accepted, whole);
    // Checked in one direction only: an accepted article may still be in the spool, for instance
    // when the deletion is what failed. The reverse, a missing file that was not sent whole, would
    // be a lost article.
    if (rig.files_.file_size("spool/n0001.out") < 0) {
      EXPECT_TRUE(whole);
    }
  }
}

}  // namespace
}  // namespace fetcher
