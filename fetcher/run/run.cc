#include "fetcher/run/run.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "common/line_reader.h"
#include "common/outgoing.h"
#include "common/signals.h"
#include "common/tcp_transport.h"
#include "common/text.h"
#include "fetcher/link/exchange.h"
#include "fetcher/link/secure.h"
#include "fetcher/lookup_posting/local_spool.h"
#include "fetcher/lookup_posting/posting.h"
#include "fetcher/retrieval/batch_writer.h"
#include "fetcher/retrieval/dupes.h"
#include "fetcher/retrieval/fetch_news.h"
#include "fetcher/retrieval/kill_file.h"
#include "fetcher/retrieval/remembered_ids.h"
#include "fetcher/run/config.h"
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
    ++n;
  }
  return n;
}

// Takes the working directory's lock; a run that finds it held ends
// before it changes anything.
void take_run_lock(Session& s) {
  if (s.run_lock == nullptr) return;
  std::string holder;
  if (s.run_lock->take("tavrin", &holder)) return;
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
  log_line(s, greeting);
  s.screen.print_line(common::visible(greeting));
  std::string rest = greeting;
  s.greeting_code = response_code(rest);
  if (s.greeting_code != 200 && s.greeting_code != 201) {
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

int run_fetcher(Platform& platform, const std::string& argument, common::RunLock* lock,
                const RunOptions& options) {
  Session s(platform);
  s.run_lock = lock;
  s.netrc_file = options.netrc_file;
  if (options.quiet) s.screen.set_quiet(true);
  int status = kExitOk;
  bool started = false;
  bool posting = false;
  int32_t queued_before = 0;
  try {
    try {
      start_up(s, argument);
      started = true;
      queued_before = queued_articles(s);
      greet_and_login(s);
      posting = true;
      post_queue(s);
      if ((s.greeting_code == 200 || s.greeting_code == 201) && !s.post_only) {
        fetch_news(s);
      }
      quit_and_exit(s);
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
    status = end.status;
  } catch (const RunExit& exit) {
    try {
      status = finish_error_exit(s, exit);
    } catch (const std::exception& e) {
      // The closing steps failed too (a full disk, a lost terminal): say so
      // and still end with the first reason's status.
      s.screen.print_notice(common::visible(e.what()));
      log_failure(s, common::visible(e.what()));
      status = reason_status(exit.reason);
    }
  }
  // Articles left in the queue count only when nothing else ended the run.
  if (status == kExitOk && s.posts_refused > 0) status = kExitPostRefused;
  if (status == kExitOk && s.posts_not_allowed > 0) status = kExitNotPosted;
  if (started) {
    finish_remembered_ids(s);
    // What the run meant to post and did not is still queued.
    const int32_t posted = s.counters.posted_total;
    const int32_t failed =
        posting && s.settings.no_posting == 0 ? std::max(0, queued_before - posted) : 0;
    s.screen.print_notice(run_summary(s.counters, posted, failed, status));
  }
  s.screen.restore();
  s.link.detach();
  return status;
}

}  // namespace fetcher
