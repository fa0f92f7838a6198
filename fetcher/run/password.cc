/*
 * Finds the news password in the settings, in the first line a command prints, or in a netrc file,
 * in that order. find_password is the way in: a password already set ends the search, a configured
 * command is final whether it answers or throws, and only without one is the netrc file read and
 * given to find_netrc_entry. Failures leave as PasswordError, while a missing file or entry just
 * leaves the password empty.
 */
#include "fetcher/run/password.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/signals.h"
#include "common/text.h"

namespace fetcher {

namespace {

// The words of a netrc file, one after another.
class NetrcWords {
 public:
  // Keeps a view and no copy, so the text has to outlive this object.
  explicit NetrcWords(std::string_view text) : text_(text) {}

  // The next word; false at the end of the text.
  bool next(std::string* word) {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
    if (pos_ >= text_.size()) return false;
    word->clear();
    if (text_[pos_] != '"') {
      while (pos_ < text_.size() && !is_blank(text_[pos_])) *word += text_[pos_++];
      return true;
    }
    // Inside quotes blanks belong to the word and a backslash takes the next character as it is:
    // "a\"b" gives a"b. An empty pair of quotes is a word too, so the result is true with an empty
    // string.
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
      *word += text_[pos_++];
    }
    // When the quote was never closed this puts pos_ one past the end, so tests for the end must
    // use < or >=, not equality.
    ++pos_;  // the closing quote
    return true;
  }

  // Passes over a macro's lines: everything up to the next empty line.
  void skip_macro() {
    // Drops what is left of the line that holds the macro's name, so that its line end is not
    // taken for the empty line.
    skip_line();
    while (pos_ < text_.size()) {
      size_t end = text_.find('\n', pos_);
      std::string_view line = text_.substr(pos_, end == std::string_view::npos ? end : end - pos_);
      skip_line();
      if (line.empty() || line == "\r") return;
    }
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_line() {
    size_t end = text_.find('\n', pos_);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Taken from the steady clock, so setting the system time during a run neither stretches nor cuts
// a time-out.
int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Ends the command that took too long, or that is not wanted any more.
void stop_command(pid_t pid) {
  // SIGKILL cannot be caught or ignored, so the blocking wait below comes to an end; the wait also
  // reaps the process, which would stay a zombie otherwise.
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Walks the words with matching telling whether the current entry is the wanted one. The first
// entry that fits wins, so a default standing before a machine line hides it. The result is
// nullopt when none fits; an entry without a password comes back with that field empty.
std::optional<NetrcEntry> find_netrc_entry(std::string_view text, std::string_view host) {
  NetrcWords words(text);
  NetrcEntry entry;
  bool matching = false;
  bool matched = false;
  std::string word;
  while (words.next(&word)) {
    if (word == "machine" || word == "default") {
      // The entry that matched ends where the next one begins.
      if (matching) break;
      if (word == "default") {
        matching = matched = true;
        continue;
      }
      std::string name;
      if (!words.next(&name)) break;
      matching = common::to_lower(name) == common::to_lower(std::string(host));
      matched = matched || matching;
    } else if (word == "login" || word == "password" || word == "account") {
      std::string value;
      // The value is taken even for other hosts' entries, before matching is asked; otherwise a
      // password spelled "machine" would be read as the start of an entry.
      if (!words.next(&value)) break;
      if (!matching) continue;
      if (word == "login") entry.login = value;
      if (word == "password") entry.password = value;
    } else if (word == "macdef") {
      std::string name;
      words.next(&name);
      // A macro's text may hold words such as "machine", which must not reach the loop.
      words.skip_macro();
    }
  }
  if (!matched) return std::nullopt;
  return entry;
}

// A variable set to nothing counts as unset. NETRC names the file itself; HOME, or else the user's
// entry in the password database, names only its directory.
std::string netrc_file_name() {
  const char* named = getenv("NETRC");
  if (named != nullptr && *named != '\0') return named;
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* user = getpwuid(getuid());
    home = user != nullptr ? user->pw_dir : "";
  }
  return std::string(home) + "/.netrc";
}

// No shell is involved: quotes only keep blanks together, and backslashes or "$" mean nothing
// special. The command get "my key"x gives the two words get and my keyx.
std::vector<std::string> command_words(std::string_view command) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    if (i >= command.size()) break;
    std::string word;
    while (i < command.size() && command[i] != ' ' && command[i] != '\t') {
      if (command[i] != '"') {
        word += command[i++];
        continue;
      }
      size_t close = command.find('"', i + 1);
      if (close == std::string_view::npos) {
        throw PasswordError("$pass_command: a double quote is not closed: " + std::string(command));
      }
      word += command.substr(i + 1, close - i - 1);
      i = close + 1;
    }
    words.push_back(word);
  }
  return words;
}

// Starts the command with two pipes, one for its output and one on which the child reports a
// failed exec. A single deadline then covers both reading the output and waiting for the exit. The
// throws after a successful fork first close the read end and, unless the command has already
// ended, stop it.
std::string run_password_command(const std::string& command, int timeout_ms) {
  const std::vector<std::string> words = command_words(command);
  if (words.empty()) throw PasswordError("$pass_command: names no command");
  const std::string what = "$pass_command: '" + words[0] + "'";
  std::vector<char*> argv;
  // The pointers lead into words, which must stay unchanged until the child has called execvp.
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  int output[2];
  int exec_failure[2];
  // Close-on-exec keeps the pipe ends out of the command; the copy dup2 makes as descriptor 1 does
  // not inherit the flag and stays open.
  if (pipe2(output, O_CLOEXEC) != 0) throw PasswordError(what + ": " + std::strerror(errno));
  if (pipe2(exec_failure, O_CLOEXEC) != 0) {
    // Saved first, because close may change errno.
    int error = errno;
    close(output[0]);
    close(output[1]);
    throw PasswordError(what + ": " + std::strerror(error));
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(output[1], 1);
    // An ignored signal stays ignored across exec, so the default is put back for the command.
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv.data());
    int error = errno;
    ssize_t ignored = write(exec_failure[1], &error, sizeof error);
    (void)ignored;
    // Reached only when execvp failed. _exit leaves out the exit handlers and the stdio buffers
    // copied from the parent, whose contents could otherwise be printed twice.
    _exit(127);
  }
  int fork_error = errno;
  // The parent has to give up its write ends, or the reads below would not see end of file when
  // the child closes its own.
  close(output[1]);
  close(exec_failure[1]);
  if (pid < 0) {
    close(output[0]);
    close(exec_failure[0]);
    throw PasswordError(what + " could not be started: " + std::strerror(fork_error));
  }
  // The child's copy of the pipe closes at exec; a failed exec sends errno.
  int exec_error = 0;
  ssize_t got;
  do {
    got = read(exec_failure[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close(exec_failure[0]);
  // End of file without data means that exec went through; a whole int is the child's errno.
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    close(output[0]);
    stop_command(pid);
    throw PasswordError(what + " could not be started: " + std::strerror(exec_error));
  }

  const int64_t deadline = now_millis() + timeout_ms;
  char seconds[32];
  // The time-out counts in ticks of 1/18.2 s: shown in whole seconds.
  std::snprintf(seconds, sizeof seconds, timeout_ms >= 1000 ? "%.0f" : "%.1f", timeout_ms / 1000.0);
  const std::string no_answer =
      what + " gave no answer within " + seconds + " seconds and was stopped";
  auto too_late = [&] {
    close(output[0]);
    stop_command(pid);
    return PasswordError(no_answer);
  };
  // Everything it prints is read (a command killed by a closed pipe would
  // look like one that failed); the first line is kept.
  std::string first_line;
  bool line_done = false;
  for (;;) {
    const int64_t left = deadline - now_millis();
    if (left <= 0) throw too_late();
    if (common::stop_requested()) {
      close(output[0]);
      stop_command(pid);
      throw PasswordError(what + " was stopped: the run is ending");
    }
    pollfd p{output[0], POLLIN, 0};
    // Waits 200 ms at most, so a stop request is noticed even while the command prints nothing.
    int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 200)));
    if (ready < 0 && errno != EINTR) throw too_late();
    if (ready <= 0) continue;
    char block[4096];
    ssize_t n = read(output[0], block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the first 4096 characters of the line are kept; line_done carries over from one block
    // to the next.
    for (ssize_t i = 0; i < n && !line_done; ++i) {
      if (block[i] == '\n') {
        line_done = true;
      } else if (first_line.size() < 4096) {
        first_line += block[i];
      }
    }
  }
  close(output[0]);
  int status = 0;
  // End of output is not yet the end of the command, which may close its output and work on, so
  // its exit is polled every 10 ms up to the same deadline.
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (now_millis() >= deadline) {
      stop_command(pid);
      throw PasswordError(no_answer);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Looked at before the line is used: a command that prints something and then fails gives no
  // password.
  if (WIFSIGNALED(status)) {
    throw PasswordError(what + " was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    throw PasswordError(what + " ended with status " + std::to_string(WEXITSTATUS(status)));
  }
  if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
  if (first_line.empty()) throw PasswordError(what + " printed no password");
  return first_line;
}

void find_password(Settings* settings, const std::string& host, const std::string& netrc_file,
                   int timeout_ms) {
  if (!settings->nntp_pass.empty()) return;
  if (!settings->nntp_pass_command.empty()) {
    settings->nntp_pass = run_password_command(settings->nntp_pass_command, timeout_ms);
    return;
  }
  if (netrc_file.empty()) return;
  int fd = open(netrc_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Having no netrc file is normal and leaves the password empty; another failure, such as a
    // denied open, is reported.
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw PasswordError(netrc_file + ": " + std::strerror(errno));
  }
  struct stat st;
  // Asks about the open descriptor and not the name, so the mode belongs to the very file that is
  // read.
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    throw PasswordError(netrc_file + ": " + std::strerror(error));
  }
  std::string text;
  char block[4096];
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
  close(fd);
  std::optional<NetrcEntry> entry = find_netrc_entry(text, host);
  if (!entry || entry->password.empty()) return;
  // Tested only once a password for this host has been found, so a file readable by others but
  // without one raises no complaint.
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    throw PasswordError(netrc_file + " may be read by others than its owner (chmod 600 " +
                        netrc_file + "): its password for " + host + " is not used");
  }
  settings->nntp_pass = entry->password;
  // A user name from the settings stays; the file's login only fills a gap.
  if (settings->nntp_user.empty()) settings->nntp_user = entry->login;
}

}  // namespace fetcher
