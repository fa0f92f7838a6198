#ifndef FETCHER_LINK_SECURE_H_
#define FETCHER_LINK_SECURE_H_

#include <string>
#include <vector>

#include "fetcher/run/session.h"

namespace fetcher {

// Sends CAPABILITIES and collects the list. False when the server did not
// answer 101 (a server older than the capability list).
bool capabilities(Session& s, std::vector<std::string>* list);
// True when the list has the capability keyword (with argument, when
// given, among its arguments).
bool offers(const std::vector<std::string>& list, const std::string& keyword,
            const std::string& argument = "");

// Right after an nntps:// connection was made, before the greeting is
// read: the server's certificate is checked with the trust settings; a
// refusal ends the run (link error) with one line that says why.
void check_implicit_tls(Session& s);

// Reads the server's greeting (read_reply). A server that speaks TLS from
// its first byte never greets a plain link: when the first bytes are a TLS
// record, or a plain link to port 563 gets no greeting, the run ends (link
// error) with a line that says to use nntps://.
void read_greeting(Session& s, std::string& greeting);

// After the greeting: with "$starttls:" set, CAPABILITIES, then STARTTLS
// when offered, the TLS handshake with the server's certificate checked,
// and CAPABILITIES again. When TLS was asked for and cannot be had, the
// run ends before the login, so that no password goes out in clear.
void start_tls_if_asked(Session& s);

// After the login: with "$compress:" set and COMPRESS DEFLATE offered,
// both directions become raw deflate streams. A server that does not offer
// it, or refuses, leaves the link as it was (one line says so).
void start_compression_if_asked(Session& s);

}  // namespace fetcher

#endif  // FETCHER_LINK_SECURE_H_
