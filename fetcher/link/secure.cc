#include "fetcher/link/secure.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/deflate_transport.h"
#include "common/keyboard.h"
#include "common/signals.h"
#include "common/tcp_transport.h"
#include "common/text.h"
#include "common/tls_transport.h"
#include "fetcher/link/exchange.h"
#include "fetcher/run/run.h"

namespace fetcher {

bool capabilities(Session& s, std::vector<std::string>* list) {
  list->clear();
  send_command(s, "CAPABILITIES");
  std::string line;
  read_reply(s, line);
  std::string rest = line;
  // Other codes bring no list, so reading on would wait for lines that do not come.
  if (response_code(rest) != 101) return false;
  for (;;) {
    read_reply(s, line);
    // The end is tested on the line as received. A list line that begins with a dot arrives with
    // that dot doubled, so "..x" is stored as ".x".
    if (line == ".") return true;
    list->push_back(line.rfind("..", 0) == 0 ? line.substr(1) : line);
  }
}

bool offers(const std::vector<std::string>& list, const std::string& keyword,
            const std::string& argument) {
  for (const std::string& line : list) {
    const std::vector<std::string_view> w = common::words(line);
    if (w.empty() || common::to_upper(w[0]) != keyword) continue;
    if (argument.empty()) return true;
    for (size_t i = 1; i < w.size(); ++i) {
      if (common::to_upper(w[i]) == argument) return true;
    }
  }
  return false;
}

namespace {

// The link's time-out counts units of which 182 make ten seconds: 546 gives 546 * 10000 / 182 =
// 30000 ms. Multiplying first keeps the fraction that 10000 / 182 alone would lose.
int timeout_ms(Session& s) { return static_cast<int>(s.link.receive_timeout() * 10000 / 182); }

// Checks the server's certificate with the subscription file's trust
// settings; a refusal ends the run before anything is sent over TLS.
void check_certificate(Session& s, common::TlsTransport& tls) {
  common::TlsTrust trust{s.settings.ca_file, s.settings.pin_sha256};
  std::string why;
  if (!tls.check_certificate(trust, &why)) error_exit(s, Reason::kLinkError, "TLS: " + why);
  std::string summary = "TLS: " + tls.protocol() + ", " + tls.cipher();
  s.screen.print_line(summary);
  log_line(s, summary);
}

}  // namespace

void check_implicit_tls(Session& s) {
  common::ServerAddress address;
  std::string why;
  if (!common::parse_server_address(s.settings.server, &address, &why)) {
    error_exit(s, Reason::kParameterError, why);
  }
  if (!address.tls) return;
  // The connector did the handshake; the certificate is checked before
  // the greeting is read, so nothing of an unchecked server is taken.
  auto* tls = dynamic_cast<common::TlsTransport*>(s.link.transport());
  // The cast gives null for a transport of another type; the run ends rather than go on in clear
  // under an address that asks for TLS.
  if (tls == nullptr) {
    error_exit(s, Reason::kLinkError, "TLS: the link to " + address.host + " is not encrypted");
  }
  check_certificate(s, *tls);
  s.link.set_batching(true);
}

void read_greeting(Session& s, std::string& greeting) {
  common::ServerAddress address;
  std::string why;
  if (!common::parse_server_address(s.settings.server, &address, &why) || address.tls) {
    read_reply(s, greeting);
    return;
  }
  const bool v6 = address.host.find(':') != std::string::npos;
  const std::string hint =
      "use '$server: nntps://" + (v6 ? "[" + address.host + "]" : address.host) +
      (address.port != 563 ? ":" + std::to_string(address.port) : std::string()) + "' in " +
      s.config_file;
  // The first bytes are looked at before they are read as a line. A TLS
  // record starts with its type (0x16 a handshake, 0x15 an alert) and the
  // major version 3; no greeting line starts so.
  const int64_t deadline = common::monotonic_ticks(s.platform.clock) + s.link.receive_timeout();
  bool waited_out = false;
  for (;;) {
    const int64_t left = deadline - common::monotonic_ticks(s.platform.clock);
    if (left <= 0) {
      waited_out = true;
      break;
    }
    if (s.link.data_within(static_cast<int>(left * 10000 / 182))) break;
    // A Ctrl-B or a stop signal is for read_reply to deal with.
    if (s.platform.keyboard.peek() == common::kCtrlB || common::stop_requested()) break;
  }
  const std::string_view first = s.link.buffered_bytes();
  if (first.size() >= 2 && (first[0] == 0x16 || first[0] == 0x15) && first[1] == 0x03) {
    error_exit(s, Reason::kLinkError, "the server speaks TLS, not plain NNTP: " + hint);
  }
  const std::string port_563 = address.port == 563 ? "; port 563 is NNTP over TLS: " + hint : "";
  if (waited_out) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0f", s.link.receive_timeout() / 18.2);
    error_exit(s, Reason::kLinkError,
               std::string("no complete line from the server within ") + seconds + " seconds" +
                   port_563);
  }
  try {
    read_reply(s, greeting);
  } catch (RunExit& e) {
    // Port 563 is NNTP over TLS: such a server waits for the handshake.
    if (e.reason == Reason::kLinkError) e.detail += port_563;
    throw;
  }
}

void start_tls_if_asked(Session& s) {
  common::ServerAddress address;
  std::string why;
  if (!common::parse_server_address(s.settings.server, &address, &why)) {
    error_exit(s, Reason::kParameterError, why);
  }
  if (address.tls || s.settings.starttls == 0) return;

  const std::string kStopped = ": stopped before the login, so that nothing goes out in clear";
  std::vector<std::string> list;
  if (!capabilities(s, &list) || !offers(list, "STARTTLS")) {
    error_exit(s, Reason::kLinkError, "the server does not offer STARTTLS" + kStopped);
  }
  s.screen.print_line("STARTTLS");
  send_command(s, "STARTTLS");
  std::string answer;
  read_reply(s, answer);
  s.screen.print_line(common::visible(answer));
  std::string rest = answer;
  if (response_code(rest) != 382) {
    error_exit(s, Reason::kLinkError,
               "the server refused STARTTLS (" + common::visible(answer) + ")" + kStopped);
  }
  // The handshake must start right after the 382 line: anything the
  // server sent behind it was not protected and is not taken.
  if (s.link.buffered() > 0) {
    error_exit(s, Reason::kLinkError,
               "the server sent data between its 382 answer and the TLS handshake" + kStopped);
  }
  // release gives the transport away, so the link has none to read or send with until attach.
  auto tls = common::TlsTransport::start(s.link.release(), address.host, timeout_ms(s), &why);
  if (tls == nullptr) error_exit(s, Reason::kLinkError, "STARTTLS: " + why + kStopped);
  // Taken before the move: tls is null afterwards, while the object itself lives on in the link.
  common::TlsTransport& checked = *tls;
  s.link.attach(std::move(tls));
  check_certificate(s, checked);
  s.link.set_batching(true);
  // What the server said before TLS is not to be trusted: ask again.
  capabilities(s, &list);
}

void start_compression_if_asked(Session& s) {
  if (s.settings.compress == 0) return;
  std::vector<std::string> list;
  if (!capabilities(s, &list) || !offers(list, "COMPRESS", "DEFLATE")) {
    s.screen.print_notice(
        "COMPRESS DEFLATE is not offered by the server: the link stays uncompressed");
    return;
  }
  send_command(s, "COMPRESS DEFLATE");
  std::string answer;
  read_reply(s, answer);
  std::string rest = answer;
  if (response_code(rest) != 206) {
    s.screen.print_notice("COMPRESS DEFLATE refused (" + common::visible(answer) +
                        "): the link stays uncompressed");
    return;
  }
  if (s.link.buffered() > 0) {
    error_exit(s, Reason::kLinkError,
               "the server sent data between its 206 answer and the compressed stream");
  }
  s.link.attach(std::make_unique<common::DeflateTransport>(s.link.release()));
  s.link.set_batching(true);
  s.screen.print_line("COMPRESS DEFLATE: " + common::visible(answer));
  log_line(s, "Compression: DEFLATE");
}

}  // namespace fetcher
