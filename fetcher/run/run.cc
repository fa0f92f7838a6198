#include "fetcher/run/run.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include "common/line_reader.h"
#include "common/newsgroups.h"
#include "common/outgoing.h"
#include "common/signals.h"
#include "common/tcp_transport.h"
#include "common/wait_hook.h"
#include "common/text.h"
#include "fetcher/link/exchange.h"
#include "fetcher/link/secure.h"
#include "fetcher/lookup_posting/local_spool.h"
#include "fetcher/lookup_posting/posting.h"
#include "fetcher/retrieval/batch_writer.h"
#include "fetcher/retrieval/dupes.h"
#include "fetcher/retrieval/by_message_id.h"
#include "fetcher/retrieval/fetch_news.h"
#include "fetcher/retrieval/group_fetch.h"
#include "fetcher/retrieval/kill_file.h"
#include "fetcher/retrieval/remembered_ids.h"
#include "fetcher/run/config.h"
#include "fetcher/run/group_share.h"
#include "fetcher/run/password.h"
#include "fetcher/run/settings_check.h"

namespace fetcher {

namespace {

constexpr const char* kLogFile = "tavrin.log";
constexpr const char* kNetworkConfig = "wattcp.cfg";

// The first line of a file, or "" when it is missing or empty.
std::string first_line(common::Files& files, const std::string& name) {
  if (files.file_size(name) <= 0) return "";
  auto file = files.open(name, common::Files::Mode::kRead);
  common::LineReader reader(*file);
  std::string line;
  reader.next(&line);
  return line;
}

// A failure's line on the screen (in a quiet run too) and on the standard
// error, unless that is where the screen's lines go already.
void show_failure(Session& s, const std::string& line) {
  s.screen.print_notice(line);
  if (!s.platform.console.error_is_output()) {
    s.platform.console.write_error("tavrin: " + line + "\n");
  }
}

// Ends the program when the file is missing.
void require_file(Session& s, const std::string& name) {
  std::string found;
  if (s.search.find_file(name, &found) >= 0) return;
  show_failure(s, "'" + name + "' not found!");
  show_failure(s, "An empty file will do: 'touch " + name + "' makes one.");
  s.screen.clear_status_line();
  throw RunEnd{kExitNoConfig};
}

// Ends the run before anything is sent when a settings file holds a
// setting that cannot be used: one line for each.
void check_settings_file(Session& s, const std::vector<std::string>& faults) {
  if (faults.empty()) return;
  for (const std::string& fault : faults) report_failure(s, common::visible(fault));
  error_exit(s, Reason::kParameterError);
}

// How many articles wait in the spool to be posted.
int32_t queued_articles(Session& s) {
  int32_t n = 0;
  std::string name;
  for (int64_t size = s.search.find_file("spool/n????.out", &name); size >= 0;
       size = s.search.find_file("", &name)) {
    if (s.posts_elsewhere.count(name) == 0) ++n;
  }
  return n;
}

// Takes the working directory's lock; a run that finds it held ends
// before it changes anything.
void take_run_lock(Session& s) {
  if (s.run_lock == nullptr) return;
  std::string holder;
  if (s.run_lock->take("tavrin", &holder)) {
    // Taken for the whole run: the next connection's start-up finds it so.
    s.run_lock = nullptr;
    return;
  }
  show_failure(s, common::lock_held_message(holder));
  throw RunEnd{kExitDirectoryInUse};
}

// The spool directory is made when it is missing, before the first file
// goes there.
void make_spool_directory(Session& s) {
  common::Files& files = s.platform.files;
  if (files.is_directory("spool")) return;
  if (!files.make_directory("spool")) {
    error_exit(s, Reason::kProgramError,
               "spool/ is missing and cannot be made" +
                   std::string(files.file_size("spool") >= 0 ? ": a file of that name is in the way"
                                                             : ""));
  }
  s.screen.print_line("Made the spool directory spool/, which was missing");
}

// MODE READER: a server that carries news for readers and for other
// servers serves readers only once asked. A 200 or 201 answer says again
// whether posting is allowed and stands for the greeting's; a server that
// does not know the command keeps what its greeting said.
void mode_reader(Session& s) {
  send_command(s, "MODE READER");
  std::string answer;
  read_reply(s, answer);
  s.screen.print_line(common::visible(answer));
  int32_t code = response_code(answer);
  if (code == 200 || code == 201) s.greeting_code = code;
}

// After a login, on a server that said no to posting before it: the login
// may have given the right. The capability list says so when there is
// one, a new MODE READER answer otherwise.
void ask_posting_again(Session& s) {
  std::vector<std::string> list;
  if (capabilities(s, &list)) {
    if (offers(list, "POST")) s.greeting_code = 200;
    return;
  }
  send_command(s, "MODE READER");
  std::string answer;
  read_reply(s, answer);
  if (response_code(answer) == 200) s.greeting_code = 200;
}

void error_countdown(Session& s, int64_t remaining) {
  s.screen.print_at_column(30, " " + std::to_string(remaining / 18) + " ");
}

}  // namespace

const char* reason_message(Reason reason) {
  switch (reason) {
    case Reason::kProgramError:
      return "Error in program!";
    case Reason::kLinkError:
      return "Data Link Error!";
    case Reason::kParameterError:
      return "Wrong or missing Parameter!";
    case Reason::kUserBreak:
      return "User Break!";
    case Reason::kLoginRequired:
      return "Login required!";
  }
  return "Error in program!";
}

int reason_status(Reason reason) {
  switch (reason) {
    case Reason::kProgramError:
      return kExitProgramError;
    case Reason::kLinkError:
      return kExitLinkError;
    case Reason::kParameterError:
      return kExitParameterError;
    case Reason::kUserBreak:
      return kExitUserBreak;
    case Reason::kLoginRequired:
      return kExitLoginRefused;
  }
  return kExitProgramError;
}

[[noreturn]] void error_exit(Session&, Reason reason, std::string detail) {
  throw RunExit{reason, std::move(detail)};
}

void log_failure(Session& s, const std::string& line) {
  try {
    log_line(s, line);
  } catch (const std::exception&) {
  }
}

void report_failure(Session& s, const std::string& line) {
  log_failure(s, line);
  show_failure(s, line);
}

void log_date_line(Session& s) {
  if (s.date_logged) return;
  s.date_logged = true;  // once, also when it fails
  const common::LocalTime now = s.platform.clock.local_time();
  log_line(s, common::format_date(now) + " " + common::format_time(now));
}

void log_line(Session& s, const std::string& text) {
  auto file = s.platform.files.open(kLogFile, common::Files::Mode::kAppend);
  file->write(text);
  file->write("\r\n");
  file->close();
}

std::string default_subscription_file() {
  const char* lines[] = {
      "$xover: 1",      "$max_len: 20000", "$max_article: 0",   "$t_max: 3600",
      "$new_max: 10",   "$msg_max: 0",     "# without a $cmd_stack: line 4 MB of articles are asked for ahead",    "$group_stack: 200",
      "$msg_id: 1",     "$msg_date: 1",    "news.announce.newusers", "news.newusers.questions",
  };
  std::string text = std::string("$server: ") + kDefaultServer + "\r\n";
  for (const char* line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

std::string companion_stem(const std::string& config_file) {
  size_t last_separator = config_file.find_last_of("/\\");
  size_t from = last_separator == std::string::npos ? 0 : last_separator + 1;
  size_t dot = config_file.find('.', from);
  return dot == std::string::npos ? config_file : config_file.substr(0, dot);
}

void start_up(Session& s, const std::string& argument) {
  common::Files& files = s.platform.files;
  Settings& settings = s.settings;

  // The first line of "$version" is the default X-Mailer text.
  settings.x_mailer = first_line(files, "$version");

  require_file(s, kNetworkConfig);
  take_run_lock(s);
  check_settings_file(s, check_network_file(files, kNetworkConfig));
  // The run's date line, before anything can stop it.
  log_date_line(s);
  try {
    read_network_settings(files, kNetworkConfig, &settings);
  } catch (const SettingError& e) {
    error_exit(s, Reason::kParameterError, e.what());
  }
  int32_t now = common::ticks_since_midnight(s.platform.clock);
  if (settings.online_since_ticks <= 0) settings.online_since_ticks = now;
  s.run_start_ticks = common::monotonic_ticks(s.platform.clock);
  s.online_seconds =
      static_cast<int32_t>(std::nearbyint((now - settings.online_since_ticks) / 18.2));
  s.counters.elapsed_seconds = s.online_seconds;

  std::string status_text = "Online:" + common::format_number(s.online_seconds) +
                            " sek. (" + settings.my_ip +
                            ")   Break: Hit ESC, CTRL-B or CTRL-Break";
  s.screen.setup_status_line(settings.status_line_enabled, settings.text_colors,
                             settings.status_colors, status_text);
  common::set_emergency_restore(s.screen.restore_sequence());

  try {
    read_mail_settings(files, kNetworkConfig, &settings);
  } catch (const SettingError& e) {
    error_exit(s, Reason::kParameterError, e.what());
  }

  s.config_file = "tavrin.rc";
  settings.batch_pattern = "n????.msg";
  std::string arg = common::trim_right(argument);
  // A post-only run reads its settings from the default subscription file.
  if (common::to_upper(arg) == "/POST") {
    s.post_only = true;
  } else if (!arg.empty()) {
    s.config_file = arg;
  }
  const bool named = !arg.empty() && !s.post_only;

  if (files.is_directory(s.config_file)) {
    error_exit(s, Reason::kProgramError,
               "'" + s.config_file + "' is a directory, not a subscription file");
  }
  const int64_t config_size = files.file_size(s.config_file);
  if (config_size < 0 && named) {
    // A name the user gave is never made up: it is most likely mistyped.
    error_exit(s, Reason::kParameterError,
               "'" + s.config_file + "' not found: name an existing subscription file, or "
               "none for tavrin.rc");
  }
  if (config_size <= 0) {
    // It gets the login settings later: readable by its owner only, from
    // its first byte. Through a link, the file the link leads to.
    auto file = files.open_replacement(files.rewrite_path(s.config_file), "", 0600);
    file->write(default_subscription_file());
    file->close();
    const std::string made = "Made the subscription file " + s.config_file +
                             " with default settings (server " + kDefaultServer +
                             "): edit its $server: line and its groups";
    s.screen.print_notice(made);
    log_line(s, made);
  }
  check_settings_file(s, check_subscription_file(files, s.config_file));

  std::string stem = companion_stem(s.config_file);
  s.request_file = stem + ".id";
  s.newgroups_date_file = stem + ".gr";
  // Checked before the link is made: a rule that cannot be used ends the
  // run here. A run that only posts has no use for it.
  if (!s.post_only) load_kill_file(s, stem + ".kil");
  std::string marker = first_line(files, s.newgroups_date_file);
  std::string field = common::trim_left(marker.substr(0, marker.find(',')));
  size_t colon = field.find(':');
  if (colon != std::string::npos) s.last_newgroups_date = field.substr(colon + 1);

  settings.max_len = 20000;
  settings.max_article = 500;
  settings.new_max = 10;
  settings.msg_max = 5000;
  try {
    read_subscription_settings(files, s.config_file, &settings);
    if (settings.sockdelay != 0) s.link.set_receive_timeout(sockdelay_ticks(settings.sockdelay));
  } catch (const SettingError& e) {
    error_exit(s, Reason::kParameterError, e.what());
  }
  if (settings.quiet != 0) s.screen.set_quiet(true);
  make_spool_directory(s);
  // Once a run, whatever number of subscription files it has.
  if (s.run.spool_repaired) return;
  // What a newsreader posted into out.going/ joins the queue.
  for (const std::string& line : common::queue_outgoing(s.platform.files)) {
    s.screen.print_line(line);
    log_line(s, line);
  }
  if (settings.ka9q_root.empty()) {
    repair_spool_batches(s);
  } else {
    queue_local_articles(s);
  }
  load_remembered_ids(s);
  s.run.spool_repaired = true;
}

namespace {

// The password, from wherever the settings say, before the link is made:
// a source that fails stops the run here.
void find_login_password(Session& s, int timeout_ms) {
  common::ServerAddress address;
  std::string why;
  std::string host = s.settings.server;
  if (common::parse_server_address(s.settings.server, &address, &why)) host = address.host;
  try {
    find_password(&s.settings, host, s.netrc_file, timeout_ms);
  } catch (const PasswordError& e) {
    error_exit(s, Reason::kParameterError, e.what());
  }
}

}  // namespace

void greet_and_login(Session& s) {
  if (s.settings.server.empty()) {
    error_exit(s, Reason::kParameterError,
               "no '$server:' line in " + s.config_file + ": it names the news server");
  }
  std::string why;
  int timeout_ms = static_cast<int>(s.link.receive_timeout() * 10000 / 182);
  find_login_password(s, timeout_ms);
  auto transport = s.platform.connector.connect(s.settings.server, timeout_ms, &why);
  if (transport == nullptr) {
    if (common::stop_requested()) error_exit(s, Reason::kUserBreak);
    error_exit(s, Reason::kLinkError, why);
  }
  s.link.attach(std::move(transport));
  check_implicit_tls(s);

  std::string greeting;
  read_greeting(s, greeting);
  std::string rest = greeting;
  s.greeting_code = response_code(rest);
  const bool refused = s.greeting_code != 200 && s.greeting_code != 201;
  if (refused && s.defer_refusal) {
    s.refusal = common::visible(greeting);
    quit_and_exit(s, kExitGreetingRefused);
  }
  log_line(s, greeting);
  s.screen.print_line(common::visible(greeting));
  if (refused) {
    report_failure(s, "The server's greeting allows neither reading nor posting: " +
                          common::visible(greeting));
    quit_and_exit(s, kExitGreetingRefused);
  }
  mode_reader(s);
  start_tls_if_asked(s);
  login(s);
  start_compression_if_asked(s);
}

void login(Session& s) {
  if (s.settings.nntp_pass.empty()) return;
  std::string command = "AUTHINFO USER " + s.settings.nntp_user;
  s.screen.print_line(common::visible(command));
  send_command(s, command);
  std::string answer;
  read_reply(s, answer);
  s.screen.print_line(common::visible(answer));
  std::string rest = answer;
  int32_t code = response_code(rest);
  if (code == 500) {
    // AUTHINFO is not a command this server knows: there is no login to
    // give, and nothing to refuse.
    s.screen.print_line("The server has no login (AUTHINFO unknown): going on without one");
    return;
  }
  if (code == 381) {
    s.screen.print_line(shown_command("AUTHINFO PASS " + s.settings.nntp_pass));
    send_command(s, "AUTHINFO PASS " + s.settings.nntp_pass);
    read_reply(s, answer);
    s.screen.print_line(common::visible(answer));
    rest = answer;
    code = response_code(rest);
  }
  if (code != 281 && s.defer_refusal) {
    s.refusal = common::visible(answer);
    quit_and_exit(s, kExitLoginRefused);
  }
  if (code != 281) {
    report_failure(s, "The server refused the login: " + common::visible(answer));
    quit_and_exit(s, kExitLoginRefused);
  }
  if (s.greeting_code == 201) ask_posting_again(s);
}

int finish_error_exit(Session& s, const RunExit& exit) {
  Screen& screen = s.screen;
  // A closing step that fails too (a full disk) is said on the screen and
  // in the log, and the next step is still tried.
  auto closing_failed = [&](const std::exception& e) {
    if (screen.column() != 0) screen.new_line();
    screen.print_notice(common::visible(e.what()));
    log_failure(s, common::visible(e.what()));
  };
  // A run stopped before its date line was written (its directory could
  // not be listed) gets it here.
  try {
    log_date_line(s);
  } catch (const std::exception&) {
  }
  // The walk's progress is saved before anything else; every whole
  // article is in its batch already.
  try {
    close_batch(s);
  } catch (const std::exception& e) {
    closing_failed(e);
  }
  // The log tells the run in order: the group it stopped in, why it
  // stopped, then the statistics trailer.
  try {
    log_stopped_group(s);
  } catch (const std::exception& e) {
    closing_failed(e);
  }
  if (!exit.detail.empty()) log_failure(s, common::visible(exit.detail));
  log_failure(s, reason_message(exit.reason));
  try {
    finish_run(s);
  } catch (const std::exception& e) {
    closing_failed(e);
  } catch (const RunExit&) {
  }
  try {
    write_due_statistics(s);
  } catch (const std::exception& e) {
    closing_failed(e);
  }
  if (screen.column() != 0) screen.new_line();
  // The bell and the key prompt are for a person at a terminal; nobody can
  // press a key without one, and the countdown would only hold up an
  // unattended run (a quiet one too).
  if (!exit.detail.empty()) show_failure(s, common::visible(exit.detail));
  if (screen.smart()) screen.print_line("\a");
  show_failure(s, reason_message(exit.reason));
  if (s.platform.keyboard.wait_fd() >= 0 && !screen.quiet()) {
    screen.print("Press any key to continue ...");
    try {
      wait_for_key(s, 90, error_countdown);
    } catch (const RunExit&) {
      // A stop signal during the countdown only shortens it.
    }
    screen.new_line();
  }
  screen.clear_status_line();
  release_id_buffer(s);
  if (!s.settings.ka9q_root.empty()) update_local_spool(s);
  return reason_status(exit.reason);
}

std::string run_summary(const RunCounters& c, int32_t posted, int32_t failed, int status) {
  return "Summary:" + common::format_number(c.articles_total) + " articles fetched," +
         common::format_number(posted) + " posted," + common::format_number(c.killed_total) +
         " killed," + common::format_number(failed) + " failed; exit status " +
         std::to_string(status);
}

namespace {

// One connection's steps, with what they throw mapped to a status: the
// closing steps run when one throws RunExit. Nothing when the steps went
// their whole way without ending the run.
template <typename Steps>
std::optional<int> run_steps(Session& s, Steps steps) {
  try {
    try {
      steps();
      return std::nullopt;
    } catch (const common::IoError& e) {
      throw RunExit{Reason::kProgramError, e.what()};
    } catch (const common::NumberOutOfRange& e) {
      throw RunExit{Reason::kProgramError, e.what()};
    } catch (const std::bad_alloc&) {
      throw RunExit{Reason::kProgramError, "out of memory"};
    } catch (const std::exception& e) {
      throw RunExit{Reason::kProgramError, e.what()};
    }
  } catch (const RunEnd& end) {
    return end.status;
  } catch (const RunExit& exit) {
    try {
      return finish_error_exit(s, exit);
    } catch (const std::exception& e) {
      // The closing steps failed too (a full disk, a lost terminal): say so
      // and still end with the first reason's status.
      s.screen.print_notice(common::visible(e.what()));
      log_failure(s, common::visible(e.what()));
      return reason_status(exit.reason);
    }
  }
}

// A connection's steps after start-up: the login, the queue, the fetch.
// logged_in, when given, is called once the login is done.
void connection_steps(Session& s, bool* posting,
                      const std::function<void()>& logged_in = nullptr) {
  greet_and_login(s);
  if (logged_in) logged_in();
  *posting = true;
  post_queue(s);
  if ((s.greeting_code == 200 || s.greeting_code == 201) && !s.post_only) {
    fetch_news(s);
  }
  ask_for_missing_ids(s);
  quit_and_exit(s);
}

// Articles left in the queue count only when nothing else ended the run.
int with_queue_status(const Session& s, int status) {
  if (status == kExitOk && s.posts_refused > 0) return kExitPostRefused;
  if (status == kExitOk && s.posts_not_allowed > 0) return kExitNotPosted;
  return status;
}

// What the connection meant to post and did not is still queued.
int32_t failed_posts(const Session& s, bool posting, int32_t queued_before) {
  return posting && s.settings.no_posting == 0
             ? std::max(0, queued_before - s.counters.posted_total)
             : 0;
}

}  // namespace

int run_fetcher(Platform& platform, const std::string& argument, common::RunLock* lock,
                const RunOptions& options) {
  Session s(platform);
  s.run_lock = lock;
  s.netrc_file = options.netrc_file;
  if (options.quiet) s.screen.set_quiet(true);
  bool started = false;
  bool posting = false;
  int32_t queued_before = 0;
  std::optional<int> ended = run_steps(s, [&] {
    start_up(s, argument);
    started = true;
    queued_before = queued_articles(s);
    connection_steps(s, &posting);
  });
  const int status = with_queue_status(s, ended.value_or(kExitOk));
  if (started) {
    finish_remembered_ids(s);
    const int32_t posted = s.counters.posted_total;
    s.screen.print_notice(
        run_summary(s.counters, posted, failed_posts(s, posting, queued_before), status));
  }
  s.screen.restore();
  s.link.detach();
  return status;
}

namespace {

// A connection's screen when several connections share the terminal:
// whole lines only, each behind the connection's name, so that the lines
// of two connections never run into each other. It is no terminal to the
// screen above it (no status line, no cursor moves).
class NamedConsole : public common::Console {
 public:
  NamedConsole(common::Console& out, std::mutex& out_lock) : out_(out), out_lock_(out_lock) {}
  void set_name(const std::string& name) { prefix_ = "[" + name + "] "; }
  // While its thread runs, whole lines wait in the connection's own buffer
  // until the thread next gives up the run's shared state (write_held),
  // so that the write to the standard output is not made under it.
  void hold_lines(bool on) {
    if (!on) write_held();
    holding_ = on;
  }
  void write(std::string_view bytes) override {
    for (char c : bytes) {
      if (c == '\r') continue;
      if (c != '\n') {
        line_ += c;
        continue;
      }
      held_ += prefix_;
      held_ += line_;
      held_ += '\n';
      line_.clear();
      if (!holding_ || held_.size() >= kMostHeld) write_held();
    }
  }
  // The lines held so far go out.
  void write_held() {
    if (held_.empty()) return;
    std::lock_guard<std::mutex> writing(out_lock_);
    out_.write(held_);
    held_.clear();
  }
  // A line begun and not ended goes out as it is.
  void flush() override {
    if (!line_.empty()) write("\n");
    write_held();
    std::lock_guard<std::mutex> writing(out_lock_);
    out_.flush();
  }
  bool is_terminal() override { return false; }
  int rows() override { return out_.rows(); }
  int columns() override { return out_.columns(); }
  void write_error(std::string_view text) override {
    // "tavrin: " first, as every program's message.
    std::string line(text);
    const std::string program = "tavrin: ";
    if (line.compare(0, program.size(), program) == 0) line.insert(program.size(), prefix_);
    write_held();  // the lines before the message stay before it
    std::lock_guard<std::mutex> writing(out_lock_);
    out_.write_error(line);
  }
  bool error_is_output() override { return out_.error_is_output(); }

 private:
  // Past this many bytes held lines go out at once.
  static constexpr size_t kMostHeld = 64 * 1024;
  common::Console& out_;
  std::mutex& out_lock_;
  std::string prefix_;
  std::string line_;
  std::string held_;
  bool holding_ = false;
};

// The keyboard of every connection but the first: no key ever arrives.
class NoKeyboard : public common::Keyboard {
 public:
  int peek() override { return common::kNoKey; }
  int take() override { return common::kNoKey; }
  int wait_fd() override { return -1; }
  void wait_for_key(int timeout_ms) override {
    common::BlockingWait waiting;
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0));
  }
  std::string read_line() override { return ""; }
};

// Gives up the run's shared state while the thread waits on its link.
class SharedStateHook : public common::WaitHook {
 public:
  SharedStateHook(std::unique_lock<std::mutex>& held, NamedConsole& console)
      : held_(held), console_(console) {}
  // A wait inside a wait leaves the state given up once. The screen lines
  // the connection printed meanwhile go out then.
  void before_wait() override {
    if (depth_++ != 0) return;
    held_.unlock();
    console_.write_held();
  }
  void before_thread_wait() override { console_.write_held(); }
  // The state is taken back by trying for a short while before sleeping
  // on the lock: the holder gives it up again within microseconds (the
  // next article), sooner than a sleeping thread is woken.
  void after_wait() override {
    if (--depth_ != 0) return;
    for (int tries = 0; tries < kTries; ++tries) {
      if (held_.try_lock()) return;
      std::this_thread::yield();
    }
    held_.lock();
  }

 private:
  static constexpr int kTries = 50;
  std::unique_lock<std::mutex>& held_;
  NamedConsole& console_;
  int depth_ = 0;
};

// One connection of a run with several.
struct Connection {
  Connection(Platform& platform, RunShared* shared, const std::string& file, bool first,
             int number = 1)
      : number(number),
        console(platform.console, shared->console_lock),
        platform{console, first ? platform.keyboard : no_keyboard, platform.clock,
                 platform.files, platform.connector},
        s(this->platform, shared),
        file(file) {
    console.set_name(file);
  }
  // The new copy of its subscription file: one of its own.
  void name_new_copy(size_t index) {
    s.new_subscription_file = "news" + std::to_string(index + 1) + ".$$$";
  }
  // Its name on the screen: the server's, with the connection's number
  // after the first.
  std::string name() const {
    const std::string server = s.settings.server.empty() ? file : s.settings.server;
    return number == 1 ? server : server + " #" + std::to_string(number);
  }
  // Refused at the greeting or the login while another connection to its
  // server for the same file got in.
  bool refused() const { return !fetching && s.share != nullptr && s.share->fetching(); }
  int number;  // among the connections of its subscription file, from 1
  NamedConsole console;
  NoKeyboard no_keyboard;
  Platform platform;
  Session s;
  std::string file;
  bool posting = false;
  int32_t queued_before = 0;
  std::optional<int> ended;
  int status = kExitOk;
  // The first connection of its file when it is a further one; null for
  // the first.
  Connection* first_of_file = nullptr;
  bool fetching = false;  // logged in, and fetching (its file's GroupShare told so)
};

// The connections that a subscription file's connections setting asks for;
// 1 when the file cannot be read (start-up says why).
int connections_asked(common::Files& files, const std::string& file) {
  Settings settings;
  try {
    if (files.is_directory(file) || files.file_size(file) <= 0) return 1;
    read_subscription_settings(files, file, &settings);
  } catch (const std::exception&) {
    return 1;
  } catch (const RunExit&) {
    return 1;
  }
  return std::max(1, settings.connections);
}

// The groups of a queued article's Newsgroups field, in lower case.
std::vector<std::string> article_groups(common::Files& files, const std::string& path) {
  auto file = files.open(path, common::Files::Mode::kRead);
  std::string value;
  newsgroups_value(*file, &value);
  file->close();
  std::vector<std::string> groups = common::newsgroup_names(value);
  for (std::string& g : groups) g = common::to_lower(g);
  return groups;
}

// The server a $server: text names, for comparing two of them.
std::string server_key(const std::string& server) { return common::to_lower(common::trim(server)); }

// Two subscription files that fetch the same group from the same server
// would store it twice and fight over its pointer: the run ends before
// any connection is made, with one line for each such group.
bool overlapping_groups(std::vector<std::unique_ptr<Connection>>& connections,
                        const std::vector<std::vector<std::string>>& groups) {
  std::map<std::pair<std::string, std::string>, size_t> seen;  // (server, group) -> file
  bool overlap = false;
  for (size_t i = 0; i < connections.size(); ++i) {
    Session& s = connections[i]->s;
    for (const std::string& group : groups[i]) {
      auto [at, fresh] = seen.emplace(std::make_pair(server_key(s.settings.server), group), i);
      if (fresh || at->second == i) continue;
      overlap = true;
      report_failure(connections[0]->s,
                     "'" + group + "' from " + s.settings.server + " is in both " +
                         connections[at->second]->file + " and " + connections[i]->file +
                         ": keep it in one of them");
    }
  }
  return overlap;
}

// Each queued article goes to the first server whose subscription file
// carries one of its groups, and to the first server when none does; the
// other connections leave it alone. The log says where each one goes.
void route_posts(std::vector<std::unique_ptr<Connection>>& connections,
                 const std::vector<std::vector<std::string>>& groups) {
  Session& first = connections[0]->s;
  std::vector<std::pair<std::string, int64_t>> queue;
  std::string name;
  for (int64_t size = first.search.find_file("spool/n????.out", &name); size >= 0;
       size = first.search.find_file("", &name)) {
    queue.emplace_back(name, size);
  }
  std::sort(queue.begin(), queue.end());
  for (const auto& [queued, size] : queue) {
    size_t target = 0;
    if (size > 0) {
      std::vector<std::string> wanted;
      try {
        wanted = article_groups(first.platform.files, "spool/" + queued);
      } catch (const common::IoError&) {
        // The first server's posting says what is wrong with it.
      }
      const auto carries = [&](size_t i) {
        return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& g) {
          return std::find(groups[i].begin(), groups[i].end(), g) != groups[i].end();
        });
      };
      while (target < connections.size() && !carries(target)) ++target;
      if (target == connections.size()) target = 0;
    }
    for (size_t i = 0; i < connections.size(); ++i) {
      if (i != target) connections[i]->s.posts_elsewhere.insert(queued);
    }
    if (size > 0) {
      log_line(first, "spool/" + queued + " goes to " + connections[target]->s.settings.server);
    }
  }
}

// The run's status from its connections': a user break stops them all;
// when some servers failed and others finished, kExitServerFailed; when
// every one failed, the first one's status.
int run_status(const std::vector<std::unique_ptr<Connection>>& connections) {
  size_t failed = 0, counted = 0;
  int queue_status = kExitOk;
  for (const auto& c : connections) {
    if (c->status == kExitUserBreak) return kExitUserBreak;
    // A connection the server refused while another of its file got in is
    // no failure: the others fetched its share.
    if (c->refused()) continue;
    ++counted;
    if (c->status >= 1 && c->status <= 9) ++failed;
    if (c->status == kExitPostRefused) queue_status = kExitPostRefused;
    if (c->status == kExitNotPosted && queue_status == kExitOk) queue_status = kExitNotPosted;
  }
  if (failed > 0 && failed == counted) return connections[0]->status;
  if (failed > 0) return kExitServerFailed;
  return queue_status;
}

}  // namespace

int run_fetcher(Platform& platform, const std::vector<std::string>& files,
                common::RunLock* lock, const RunOptions& options) {
  const std::string only = files.empty() ? "" : files[0];
  if (files.size() <= 1 &&
      (common::to_upper(common::trim(only)) == "/POST" ||
       connections_asked(platform.files, only.empty() ? "tavrin.rc" : only) <= 1)) {
    return run_fetcher(platform, only, lock, options);
  }
  RunShared shared;
  shared.run_lock = lock;
  shared.netrc_file = options.netrc_file;
  std::vector<std::unique_ptr<Connection>> connections;
  for (size_t i = 0; i < std::max<size_t>(files.size(), 1); ++i) {
    connections.push_back(
        std::make_unique<Connection>(platform, &shared, files.empty() ? "" : files[i], i == 0));
    connections.back()->name_new_copy(i);
    if (options.quiet) connections.back()->s.screen.set_quiet(true);
  }
  // Start-up, one file after the other: a file that cannot be used ends
  // the run before any connection is made.
  std::optional<int> stopped;
  std::vector<std::vector<std::string>> groups;
  for (auto& c : connections) {
    Session& s = c->s;
    c->ended = run_steps(s, [&] {
      if (common::to_upper(common::trim(c->file)) == "/POST") {
        error_exit(s, Reason::kParameterError,
                   "/POST takes no subscription file: name it alone");
      }
      start_up(s, c->file);
      c->console.set_name(c->name());
      groups.push_back(subscribed_group_names(s.platform.files, s.config_file));
    });
    if (c->ended) {
      stopped = c->ended;
      break;
    }
  }
  // The local news spool numbers a group's articles from what its
  // directory holds: two connections storing into one group at once would
  // take the same numbers.
  if (!stopped && !connections[0]->s.settings.ka9q_root.empty()) {
    Session& s = connections[0]->s;
    report_failure(s, "the local news spool (ka9q= in wattcp.cfg) takes one connection: "
                      "name one subscription file, without $connections:");
    log_failure(s, reason_message(Reason::kParameterError));
    s.screen.print_notice(reason_message(Reason::kParameterError));
    stopped = kExitParameterError;
  }
  // The further connections that the connections setting asks for, each with the
  // file's settings, and the share of its groups they all use.
  const size_t files_count = connections.size();
  for (size_t i = 0; i < files_count && !stopped; ++i) {
    Session& leader = connections[i]->s;
    const int wanted = leader.post_only ? 1 : leader.settings.connections;
    if (wanted <= 1) continue;
    const std::string file = connections[i]->file;
    leader.share = std::make_shared<GroupShare>(
        shared.lock, group_line_numbers(platform.files, leader.config_file), wanted);
    leader.defer_refusal = true;
    for (int n = 2; n <= wanted && !stopped; ++n) {
      connections.push_back(std::make_unique<Connection>(platform, &shared, file, false, n));
      Connection& c = *connections.back();
      c.first_of_file = connections[i].get();
      c.name_new_copy(connections.size() - 1);
      c.s.share = leader.share;
      c.s.defer_refusal = true;
      if (options.quiet) c.s.screen.set_quiet(true);
      c.ended = run_steps(c.s, [&] {
        start_up(c.s, file);
        c.console.set_name(c.name());
        groups.emplace_back();  // its file's groups are the first's
      });
      if (c.ended) stopped = c.ended;
    }
  }
  if (!stopped && overlapping_groups(connections, groups)) {
    Session& s = connections[0]->s;
    log_failure(s, reason_message(Reason::kParameterError));
    s.screen.print_notice(reason_message(Reason::kParameterError));
    stopped = kExitParameterError;
  }
  if (stopped) {
    for (auto& c : connections) c->console.flush();
    platform.console.flush();
    return *stopped;
  }
  // The queue is read before any connection is made: a spool that cannot
  // be read ends the run as a failure of the first file's start-up does.
  stopped = run_steps(connections[0]->s, [&] {
    route_posts(connections, groups);
    for (auto& c : connections) c->queued_before = queued_articles(c->s);
    for (auto& c : connections) {
      const std::string& requests = c->s.request_file;
      if (!requests.empty() && c->s.platform.files.file_size(requests) > 0) {
        shared.requests_in_run = true;
      }
    }
  });
  if (stopped) {
    for (auto& c : connections) c->console.flush();
    platform.console.flush();
    return *stopped;
  }

  // One thread for each connection; each holds the shared state but while
  // it waits on its link.
  std::vector<std::thread> threads;
  if (shared.remembered != nullptr) shared.remembered->saved_at_run_end = true;
  shared.id_fallback = std::make_shared<IdFallback>();
  shared.id_fallback->connections = static_cast<int>(connections.size());
  // What a connection thread could not handle (not even its closing
  // steps), passed on once every thread has ended; set under the lock.
  // The others are let go as by a connection that ended.
  std::exception_ptr escaped;
  for (auto& c : connections) {
    Connection* connection = c.get();
    threads.emplace_back([connection, &shared, &escaped] {
      std::unique_lock<std::mutex> held(shared.lock);
      SharedStateHook hook(held, connection->console);
      common::set_wait_hook(&hook);
      connection->console.hold_lines(true);
      Session& s = connection->s;
      try {
        connection->ended = run_steps(s, [&] {
          connection_steps(s, &connection->posting, [&] {
            connection->fetching = true;
            if (s.share == nullptr) return;
            s.share->ready(&s, connection->number - 1, true);
            Connection* first = connection->first_of_file;
            if (first != nullptr && s.share->leader(&s)) {
              // The file's first connection was refused: this one posts
              // what was the first's to post.
              std::swap(s.posts_elsewhere, first->s.posts_elsewhere);
              std::swap(connection->queued_before, first->queued_before);
            }
          });
        });
      } catch (...) {
        if (!escaped) escaped = std::current_exception();
      }
      if (s.share != nullptr) {
        // One that could not log in still lets the others of its file go.
        if (!connection->fetching) s.share->ready(&s, connection->number - 1, false);
        s.share->ended(&s);
      }
      try {
        settle_missing_ids(s);
      } catch (const std::exception& e) {
        report_failure(s, common::visible(e.what()));
      } catch (...) {
        if (!escaped) escaped = std::current_exception();
      }
      connection->status = with_queue_status(s, connection->ended.value_or(kExitOk));
      s.screen.restore();
      s.link.detach();
      connection->console.hold_lines(false);
      connection->console.flush();
      common::set_wait_hook(nullptr);
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (escaped) std::rethrow_exception(escaped);
  // What the connections left waiting.
  try {
    save_remembered_ids_of_all(connections[0]->s);
  } catch (const common::IoError& e) {
    report_failure(connections[0]->s, common::visible(e.what()));
  }
  finish_remembered_ids(connections[0]->s);

  const int status = run_status(connections);
  Session& first = connections[0]->s;
  RunCounters total;
  int32_t failed_total = 0;
  for (auto& c : connections) {
    const Session& s = c->s;
    if (c->status >= 1 && c->status <= 9 && c->status != kExitUserBreak) {
      const std::string line =
          c->refused()
              ? c->name() + " was refused" + (s.refusal.empty() ? "" : " (" + s.refusal + ")") +
                    ": the other connections fetched its groups"
              : c->name() + " failed" + (s.refusal.empty() ? "" : ": " + s.refusal) + " (" +
                    s.config_file + " keeps its lines): exit status " +
                    std::to_string(c->status);
      log_failure(first, line);
      platform.console.write(line + "\n");
    }
    total.articles_total += s.counters.articles_total;
    total.dupes_total += s.counters.dupes_total;
    total.bytes_total += s.counters.bytes_total;
    total.killed_total += s.counters.killed_total;
    total.posted_total += s.counters.posted_total;
    failed_total += failed_posts(s, c->posting, c->queued_before);
  }
  platform.console.write(run_summary(total, total.posted_total, failed_total, status) + "\n");
  platform.console.flush();
  return status;
}

}  // namespace fetcher
