#ifndef TESTING_FETCHER_HARNESS_H_
#define TESTING_FETCHER_HARNESS_H_

#include <memory>
#include <string>
#include <vector>

#include "fetcher/run/run.h"
#include "fetcher/run/session.h"
#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace testing {

// A whole fetcher run over fakes: a scripted server behind the link,
// files in memory, a console that records, a keyboard and a clock that
// move only when told to.
struct FetcherHarness {
  explicit FetcherHarness(bool terminal_keyboard = false)
      : keyboard_(clock_, terminal_keyboard),
        platform_{console_, keyboard_, clock_, files_, connector_} {
    peer_ = std::make_unique<ScriptedTransport>(clock_);
    connector_.transport_ = peer_.get();
    files_.set("wattcp.cfg", "my_ip=10.0.0.2\r\n");
  }
  int run(const std::string& argument = "") { return fetcher::run_fetcher(platform_, argument); }
  std::string file(const std::string& name) { return common::read_whole_file(files_, name); }
  // Serves each reply once the client has sent that many lines before it:
  // replies[0] is the greeting, replies[i] answers the i-th line. After a
  // 200 or 201 greeting the client sends MODE READER first: its answer
  // repeats the greeting's code and is served here, so replies[i] answers
  // the i-th line after it.
  void serve_in_turn(const std::vector<std::string>& replies) {
    if (replies.empty()) return;
    peer_->serve(replies[0], 0);
    int shift = 0;
    if (replies[0].starts_with("200") || replies[0].starts_with("201")) {
      peer_->serve(replies[0].substr(0, 3) + " reader\r\n", 1);
      shift = 1;
    }
    for (size_t i = 1; i < replies.size(); ++i) {
      peer_->serve(replies[i], static_cast<int>(i) + shift);
    }
  }

  FakeClock clock_;
  FakeConsole console_;
  FakeKeyboard keyboard_;
  MemoryFiles files_;
  FakeConnector connector_;
  fetcher::Platform platform_;
  std::unique_ptr<ScriptedTransport> peer_;
};

// A Session of its own over fakes, its link attached to a scripted server,
// with a spool directory: for a part of a run tested alone.
struct SessionHarness {
  SessionHarness() {
    files.make_directory("spool");
    connector.transport_ = &peer;
    std::string error;
    session.link.attach(connector.connect("", 0, &error));
  }

  FakeClock clock;
  FakeConsole console;
  FakeKeyboard keyboard{clock};
  MemoryFiles files;
  FakeConnector connector;
  fetcher::Platform platform{console, keyboard, clock, files, connector};
  ScriptedTransport peer{clock};
  fetcher::Session session{platform};
};

}  // namespace testing

#endif  // TESTING_FETCHER_HARNESS_H_
