#ifndef FETCHER_LINK_EXCHANGE_H_
#define FETCHER_LINK_EXCHANGE_H_

#include <cstdint>
#include <string>

#include "fetcher/run/session.h"

namespace fetcher {

// Sends command + CR LF and remembers it as last_command; with debug bit 1
// echoes it after "Send: ". A failed send ends the run (link error).
int send_command(Session& s, const std::string& command);
// Sends text (+ CR LF when add_line_end > 0); never echoes, keeps
// last_command.
int send_text_line(Session& s, const std::string& text, int add_line_end);
// Receives one line into line and returns its length. A time-out or a
// closed connection ends the run (link error), a stop signal with a user
// break; Ctrl-B leads to the countdown and retry_prompt.
int read_reply(Session& s, std::string& line);
// Ends the run for a link_read_line failure code (kLinkTimeout,
// kLinkClosed, kLinkStopped), as read_reply does.
[[noreturn]] void read_failed(Session& s, int r);
// True when the line read_reply gave last was cut at the buffer's size:
// the line goes on in the next read.
inline bool line_cut(const Session& s) { return s.reply_cut; }
// take_number with the TAB separator: the code off the front of a reply;
// line keeps the text behind it.
int32_t response_code(std::string& line);
// The break dialogue: returns the key (upper case); "R" has resent the
// last command. ESC or no key ends the run (link error).
int retry_prompt(Session& s, std::string& line, int n);
// The break dialogue after a Ctrl-B: "Press any key....", then
// retry_prompt with the n characters of line that came before it; returns
// the key.
int break_prompt(Session& s, std::string& line, int n);
// Sends QUIT, shows the server's farewell and ends the run with status.
[[noreturn]] void quit_and_exit(Session& s, int status = kExitOk);

// A command as it may be shown: the rest of "AUTHINFO PASS " is starred.
std::string shown_command(const std::string& command);

// Waits up to ticks for a key, calling show(remaining ticks) on a smart
// screen about once a tick; returns the key or common::kNoKey. A stop
// signal ends the run with a user break.
int wait_for_key(Session& s, int ticks, void (*show)(Session&, int64_t));

}  // namespace fetcher

#endif  // FETCHER_LINK_EXCHANGE_H_
