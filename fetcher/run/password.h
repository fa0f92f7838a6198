#ifndef FETCHER_RUN_PASSWORD_H_
#define FETCHER_RUN_PASSWORD_H_

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fetcher/run/settings.h"

namespace fetcher {

// A password source that was asked and failed; what() says which and why,
// and the run stops before it connects.
class PasswordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The login a netrc file gives for one host. Either part may be empty.
struct NetrcEntry {
  std::string login;
  std::string password;
};

// The entry for host in the text of a netrc file, read as ftp and curl
// read it: words separated by blanks and line ends, a word in double
// quotes may hold blanks (\" and \\ inside); "machine NAME" starts the
// entry of a host (its name compared without regard to case), "default"
// one for every host, which ends the file; "login" and "password" take the
// next word, "account" is passed over, and "macdef NAME" is skipped up to
// the next empty line. The first entry that matches counts. nullopt when
// none does.
std::optional<NetrcEntry> find_netrc_entry(std::string_view text, std::string_view host);

// The netrc file to read: the one $NETRC names, else .netrc in $HOME (or
// in the user's home directory from the password database).
std::string netrc_file_name();

// The words of a command line: split on blanks, a part in double quotes
// taken as it stands (blanks and all). Throws PasswordError for a quote
// that is not closed.
std::vector<std::string> command_words(std::string_view command);

// Runs the command's words with fork and exec, found in $PATH, no shell
// between: its standard input and error are the program's, its output is
// read. Returns the first line of its output, without the line end.
// Throws PasswordError, naming the command, when it cannot be started,
// ends with a status other than 0 or by a signal, prints nothing in its
// first line, or is still running after timeout_ms (then it is killed).
std::string run_password_command(const std::string& command, int timeout_ms);

// Where the login's password comes from, in this order: "$pass:" as it
// stands; else the first output line of "$pass_command:"; else the entry
// of the netrc file for host, whose login is taken too when "$user:" is
// empty. Sets settings->nntp_pass (empty: no password anywhere, no login).
// A netrc file that does not exist gives nothing; one that group or others
// may read and that holds this host's password is refused. Throws
// PasswordError.
void find_password(Settings* settings, const std::string& host, const std::string& netrc_file,
                   int timeout_ms);

}  // namespace fetcher

#endif  // FETCHER_RUN_PASSWORD_H_
