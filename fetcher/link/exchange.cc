/*
 * Exchanges lines of text with the server and ends the run when that fails. Commands and replies
 * pass through s.replies when it is set, and straight over s.link otherwise. Sending records
 * s.last_command, which the retry prompt shows and can send again; reading sets s.reply_cut. A
 * Ctrl-B during a read goes from read_reply through break_prompt to retry_prompt, whose key
 * decides whether reading goes on. Failures end in error_exit, while quit_and_exit leaves by
 * throwing RunEnd.
 */
#include "fetcher/link/exchange.h"

#include <cstdio>
#include <cstdlib>

#include "common/signals.h"
#include "common/text.h"
#include "fetcher/link/reply_queue.h"
#include "fetcher/lookup_posting/local_spool.h"
#include "fetcher/retrieval/dupes.h"

namespace fetcher {

namespace {

constexpr int kKeyWaitTicks = 90;

void check_stop(Session& s) {
  if (common::stop_requested()) error_exit(s, Reason::kUserBreak);
}

// The time-out is held in ticks, 18.2 to the second: 1092 ticks are reported as 60 seconds.
std::string timeout_detail(Session& s) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.0f", s.link.receive_timeout() / 18.2);
  return std::string("no complete line from the server within ") + seconds + " seconds";
}

void show_press_any_key(Session& s, int64_t remaining) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ", remaining / 18.2);
  s.screen.print_at_column(18, text);
}

}  // namespace

std::string shown_command(const std::string& command) {
  const std::string kPass = "AUTHINFO PASS ";
  // The prefix matches in any case, and the caller's own spelling of it is kept: "authinfo pass
  // abc" is shown as "authinfo pass ********".
  if (!common::starts_with_nocase(command, kPass)) return command;
  // A fixed number of stars: their count would tell the password's length.
  return command.substr(0, kPass.size()) + "********";
}

int send_command(Session& s, const std::string& command) {
  if (s.replies != nullptr) {
    s.last_command = command;
    s.replies->send(s, command);
    return 0;
  }
  if (s.settings.debug_flags & 1) {
    s.screen.print("Send: ");
    s.screen.print_line(common::visible(shown_command(command)));
  }
  s.last_command = command;
  std::string line = command + "\r\n";
  // A result of 0 does not mean the bytes have left: link_send holds them until its queue reaches
  // the limit or a read with an empty buffer flushes it. A broken link may therefore show only in
  // a later read.
  int r = s.link.link_send(line.data(), static_cast<int>(line.size()));
  if (r < 0) {
    error_exit(s, Reason::kLinkError,
               r == -1 ? "sending broken off with Ctrl-B" : "sending failed: " + s.link.error());
  }
  return r;
}

// Goes to s.link even when s.replies is set. As last_command stays, R at the retry prompt repeats
// the command before the text, not the text.
int send_text_line(Session& s, const std::string& text, int add_line_end) {
  std::string line = text;
  if (add_line_end > 0) line += "\r\n";
  int r = s.link.link_send(line.data(), static_cast<int>(line.size()));
  if (r < 0) {
    error_exit(s, Reason::kLinkError,
               r == -1 ? "sending broken off with Ctrl-B" : "sending failed: " + s.link.error());
  }
  return r;
}

int32_t response_code(std::string& line) {
  try {
    return common::take_number(line, '\t');
  } catch (const common::NumberOutOfRange&) {
    return 0;  // not a code we know: no success
  }
}

int wait_for_key(Session& s, int ticks, void (*show)(Session&, int64_t)) {
  int64_t start = common::monotonic_ticks(s.platform.clock);
  int64_t last_shown = -1;
  for (;;) {
    check_stop(s);
    // The absolute value lets a clock that was set back still run towards the time-out.
    int64_t elapsed = std::llabs(common::monotonic_ticks(s.platform.clock) - start);
    if (show != nullptr && elapsed != last_shown) {
      show(s, ticks - elapsed > 0 ? ticks - elapsed : 0);
      last_shown = elapsed;
    }
    // The key is taken before the time is checked, so one already waiting is returned even with
    // ticks at 0.
    int key = s.platform.keyboard.take();
    if (key != common::kNoKey) return key;
    if (elapsed >= ticks) return common::kNoKey;
    // 55 ms is about one tick, so the countdown and a stop signal are looked at about once a tick.
    s.platform.keyboard.wait_for_key(55);
  }
}

int retry_prompt(Session& s, std::string& line, int n) {
  Screen& screen = s.screen;
  screen.print_line("\a");
  screen.print("Got: ");
  screen.print_line(common::visible(line));
  screen.print("Last Command: ");
  screen.print_line(common::visible(shown_command(s.last_command)));
  if (n > 0) {
    std::string dump;
    // Bytes outside 32 to 127 appear as their decimal value in braces: a TAB becomes {9}.
    for (unsigned char c : line) {
      if (c < 32 || c > 127) {
        dump += "{" + std::to_string(c) + "}";
      } else {
        dump += static_cast<char>(c);
      }
    }
    screen.print_line(dump);
  }
  screen.print("<R> repeats last command, <ESC> breaks the session: ");
  int key = wait_for_key(s, kKeyWaitTicks, nullptr);
  // Silence counts as ESC, so an unattended run ends here instead of waiting for ever.
  if (key == common::kNoKey) key = common::kEsc;
  if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
  if (key == 'R') {
    screen.new_line();
    // Before the first command there is nothing to repeat: R only reads on.
    if (s.last_command.empty()) {
    } else if (s.replies != nullptr) {
      // Its reply is read and dropped by the queue: the one the walk
      // waits for is still on its way.
      s.replies->resend(s, s.last_command);
    } else {
      send_command(s, s.last_command);
    }
  } else if (key == common::kEsc) {
    screen.new_line();
    error_exit(s, Reason::kLinkError, "the session was broken off at the retry prompt");
  } else {
    screen.new_line();
  }
  return key;
}

void read_failed(Session& s, int r) {
  if (r == kLinkStopped) error_exit(s, Reason::kUserBreak);
  if (r == kLinkTimeout) error_exit(s, Reason::kLinkError, timeout_detail(s));
  error_exit(s, Reason::kLinkError, s.link.error());
}

int read_reply(Session& s, std::string& line) {
  char buffer[kReceiveBufferSize];
  for (;;) {
    line.clear();
    int r = 0;
    if (s.replies != nullptr) {
      r = s.replies->read_line(s, buffer, kReceiveBufferSize, &s.reply_cut);
    } else {
      r = s.link.link_read_line(buffer, kReceiveBufferSize);
      s.reply_cut = s.link.line_cut();
    }
    if (r >= 0) {
      line.assign(buffer, static_cast<size_t>(r));
      if (s.settings.debug_flags & 2) {
        s.screen.print("Got: ");
        s.screen.print_line(common::visible(line));
      }
      return r;
    }
    if (r <= kLinkFailure) read_failed(s, r);
    // Undoes the link's coding of Ctrl-B, -(stored + 1): -1 means nothing had come yet, -6 that
    // five characters are in buffer. Codes up to kLinkFailure were dealt with above.
    int n = -(r + 1);
    line.assign(buffer, static_cast<size_t>(n));
    // When the queue kept what came of the line, reading on gives it whole
    // (whatever the key): the replies stay paired with their commands.
    const bool held = s.replies != nullptr && s.replies->break_held();
    if (break_prompt(s, line, n) != 'R' && !held) return n;
  }
}

int break_prompt(Session& s, std::string& line, int n) {
  Screen::Unquiet shown(s.screen);
  s.screen.new_line();
  s.screen.print("Press any key....");
  int key = wait_for_key(s, kKeyWaitTicks, show_press_any_key);
  if (key == common::kNoKey) {
    s.screen.new_line();
    error_exit(s, Reason::kLinkError, "no key pressed after Ctrl-B");
  }
  s.screen.new_line();
  return retry_prompt(s, line, n);
}

[[noreturn]] void quit_and_exit(Session& s, int status) {
  release_id_buffer(s);
  if (!s.settings.ka9q_root.empty()) update_local_spool(s);
  // Taken before QUIT is sent, so the 90 ticks cover the sending as well as the farewell.
  int64_t start = common::monotonic_ticks(s.platform.clock);
  s.screen.new_line();
  s.screen.print("QUIT... ");
  s.screen.clear_status_line();
  // The run is over: a link that fails now has nothing left to lose, so a
  // failed QUIT is not turned into a link error.
  s.last_command = "QUIT";
  const char kQuit[] = "QUIT\r\n";
  // link_send may only queue the six bytes; flush puts them on the wire and shows whether that
  // worked.
  if (s.link.attached() && s.link.link_send(kQuit, 6) == 0 && s.link.flush() == 0) {
    // Show the farewell line: until a key, 90 ticks, the line's end, or
    // the connection's end.
    std::string farewell;
    for (;;) {
      int b = s.link.link_poll_byte();
      if (b > 0) {
        if (b == '\n') break;
        if (b != '\r') farewell += static_cast<char>(b);
        continue;
      }
      // link_poll_byte gives -1 both when nothing has come and when the link has ended; closed()
      // tells the two apart.
      if (s.link.closed()) break;
      if (s.platform.keyboard.take() != common::kNoKey) break;
      // Only the wait is cut short: going through check_stop would replace the caller's status
      // with a user break.
      if (common::stop_requested()) break;
      if (common::monotonic_ticks(s.platform.clock) - start >= kKeyWaitTicks) break;
      s.platform.keyboard.wait_for_key(20);
    }
    s.screen.print_line(common::visible(farewell));
  } else {
    s.screen.new_line();
  }
  throw RunEnd{status};
}

}  // namespace fetcher
