/*
 * Parses server addresses, opens TCP connections and moves bytes over them within time limits.
 * TcpConnector::connect() runs the parser, then connect_tcp(), and wraps the result in TLS when
 * the address asks for it. send_some() and receive() try the socket first and go to wait() only
 * when the kernel has no room or no data. wait() also wakes for a key or a stop signal, so a
 * result of 0 means that nothing moved, not that the time is up; -1 means failure, with the reason
 * in error_.
 */
#include "common/tcp_transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/signals.h"
#include "common/tls_transport.h"
#include "common/wait_hook.h"

namespace common {

bool parse_server_address(const std::string& text, ServerAddress* address,
                          std::string* error) {
  // Filled in as a local copy, so *address keeps its old value whenever the parse fails.
  ServerAddress a;
  std::string rest = text;
  auto take_scheme = [&rest](const char* scheme) {
    const size_t n = std::strlen(scheme);
    // The scheme matches in either case, and rest changes only on a match, so the schemes can be
    // tried one after another.
    if (rest.size() < n || strncasecmp(rest.c_str(), scheme, n) != 0) return false;
    rest = rest.substr(n);
    // A URL may end in "/" after the host.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    return true;
  };
  if (take_scheme("nntps://")) {
    a.tls = true;
    a.port = 563;
  } else {
    // news:// and nntp:// name a plain server, as the host alone does.
    take_scheme("news://") || take_scheme("nntp://");
  }
  std::string port_text;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) {
      *error = "missing ']' in server address '" + text + "'";
      return false;
    }
    a.host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *error = "unexpected text after ']' in server address '" + text + "'";
        return false;
      }
      port_text = after.substr(1);
      // An empty port_text means that no port was given. The "?" makes "[::1]:" fail as a bad
      // number instead of falling back to the default port.
      if (port_text.empty()) port_text = "?";
    }
  } else {
    // "news:119" has one colon and is split there; "::1" has two, so all of it is the host and the
    // default port stays.
    size_t colon = rest.find(':');
    // More than one colon without brackets: a bare IPv6 address.
    if (colon != std::string::npos && rest.find(':', colon + 1) == std::string::npos) {
      a.host = rest.substr(0, colon);
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) port_text = "?";
    } else {
      a.host = rest;
    }
  }
  if (a.host.empty()) {
    *error = "no host in server address '" + text + "'";
    return false;
  }
  if (!port_text.empty()) {
    long port = 0;
    // Five characters at most keep strtol() far from overflow; a value such as 70000 is left to
    // the range check.
    bool digits = port_text.size() <= 5;
    for (char c : port_text) digits = digits && c >= '0' && c <= '9';
    if (digits) port = std::strtol(port_text.c_str(), nullptr, 10);
    if (!digits || port < 1 || port > 65535) {
      *error = "port '" + port_text + "' in server address '" + text +
               "' is not a number from 1 to 65535";
      return false;
    }
    a.port = static_cast<int>(port);
  }
  *address = a;
  return true;
}

TcpTransport::TcpTransport(int fd) : fd_(fd) {}

TcpTransport::~TcpTransport() {
  if (fd_ >= 0) close(fd_);
}

int TcpTransport::wait(short events, int timeout_ms, int key_fd) {
  pollfd fds[3];
  nfds_t n = 0;
  fds[n++] = {fd_, events, 0};
  if (key_fd >= 0) fds[n++] = {key_fd, POLLIN, 0};
  // Once a stop is requested this descriptor stays out, so that an orderly end can still wait for
  // the socket instead of waking at once.
  if (stop_fd() >= 0 && !stop_requested()) fds[n++] = {stop_fd(), POLLIN, 0};
  int r;
  // Only a poll() that may sleep is wrapped in a BlockingWait; a zero or negative timeout just
  // looks and returns.
  if (timeout_ms > 0) {
    BlockingWait waiting;
    r = poll(fds, n, timeout_ms);
  } else {
    r = poll(fds, n, 0);
  }
  if (r < 0) {
    // An interruption looks like a timeout to the caller, which can then check for a stop request.
    if (errno == EINTR) return 0;
    error_ = std::string("poll: ") + std::strerror(errno);
    return -1;
  }
  // Only the socket's own entry counts: a key or a stop signal ends the poll() but gives 0.
  // Hang-up and error count as ready, so that the next send() or recv() reports the cause.
  return (fds[0].revents & (events | POLLHUP | POLLERR)) ? 1 : 0;
}

int TcpTransport::wait_ready(bool to_send, bool to_receive, int timeout_ms, int key_fd) {
  short events = static_cast<short>((to_send ? POLLOUT : 0) | (to_receive ? POLLIN : 0));
  return wait(events, timeout_ms, key_fd);
}

ssize_t TcpTransport::send_some(const char* data, size_t n, int timeout_ms, int key_fd) {
  for (;;) {
    // The kernel may take fewer than n bytes, so the caller has to go on from the returned count.
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ssize_t sent = send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = std::strerror(errno);
      return -1;
    }
    int w = wait(POLLOUT, timeout_ms, key_fd);
    if (w <= 0) return w;
    // The full timeout is spent at most once; if the socket is full again, the next wait() only
    // looks.
    timeout_ms = 0;  // ready now: one more try
  }
}

ssize_t TcpTransport::receive(char* data, size_t cap, int timeout_ms, int key_fd) {
  // The first round takes data that is already there without a poll(); the second follows a
  // successful wait.
  for (int tries = 0; tries < 2; ++tries) {
    // The kernel clears quick-ACK mode after a while; setting it before
    // every receive acknowledges each block at once, so that a server that
    // writes a status line and its text separately (with Nagle on) never
    // waits for a delayed ACK.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    ssize_t got;
    {
      // The copy of a big block out of the kernel is this connection's own
      // work: others may go on meanwhile.
      BlockingWait copying;
      got = recv(fd_, data, cap, MSG_DONTWAIT);
    }
    if (got > 0) return got;
    // The peer's close becomes -1, which leaves 0 free to mean that no data came yet.
    if (got == 0) {
      error_ = "connection closed by the server";
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = std::strerror(errno);
      return -1;
    }
    if (tries == 1) return 0;
    int w = wait(POLLIN, timeout_ms, key_fd);
    if (w <= 0) return w;
  }
  // Reached when a signal interrupted recv() in the last round, which counts as no data.
  return 0;
}

std::unique_ptr<Transport> connect_tcp(const std::string& host, int port,
                                       int timeout_ms, std::string* error) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Asks only for address families this host has configured itself.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc;
  {
    BlockingWait waiting;
    rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // An unknown name is taken as the answer; other failures get a second try without the flag.
    if (rc == EAI_BADFLAGS || (rc != 0 && rc != EAI_NONAME)) {
      hints.ai_flags = 0;
      rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    }
  }
  if (rc != 0) {
    *error = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return nullptr;
  }
  *error = "no address";
  // Each failure overwrites *error, so the reason of the last address tried is the one that
  // remains.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so connect() returns at once with EINPROGRESS and the poll() below sets the
    // time limit.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    ai->ai_protocol);
    if (fd < 0) {
      *error = std::strerror(errno);
      continue;
    }
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int w;
      // An interrupted wait starts again with the full timeout, unless the signal was a request to
      // stop.
      do {
        BlockingWait waiting;
        w = poll(&p, 1, timeout_ms);
      } while (w < 0 && errno == EINTR && !stop_requested());
      if (w == 0) {
        errno = ETIMEDOUT;
        r = -1;
      } else if (w > 0) {
        // Writable only says that the attempt has ended. SO_ERROR tells how, and goes into errno
        // so that every failure is reported in the same place below.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        errno = so_error;
        r = so_error == 0 ? 0 : -1;
      } else {
        r = -1;
      }
    }
    if (r == 0) {
      // Commands are small and often sent several in a row (a pipeline):
      // none waits for the acknowledgement of the one before.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      freeaddrinfo(list);
      // The transport owns the descriptor from here on and closes it in its destructor.
      return std::make_unique<TcpTransport>(fd);
    }
    *error = std::strerror(errno);
    // Closed after the message is made, as close() may change errno.
    close(fd);
  }
  freeaddrinfo(list);
  return nullptr;
}

std::unique_ptr<Transport> TcpConnector::connect(const std::string& server_text,
                                                 int timeout_ms, std::string* error) {
  ServerAddress address;
  // The parser's message already quotes the address, so it goes to the caller unchanged.
  if (!parse_server_address(server_text, &address, error)) return nullptr;
  std::string where = address.host + " port " + std::to_string(address.port);
  std::string reason;
  auto transport = connect_tcp(address.host, address.port, timeout_ms, &reason);
  if (transport == nullptr) {
    *error = "cannot connect to " + where + ": " + reason;
    return nullptr;
  }
  if (!address.tls) return transport;
  // Implicit TLS: the handshake comes before the greeting. The certificate
  // is checked once the trust settings are known, before anything is sent.
  auto tls = TlsTransport::start(std::move(transport), address.host, timeout_ms, &reason);
  if (tls == nullptr) {
    *error = "cannot connect to " + where + ": " + reason;
    return nullptr;
  }
  return tls;
}

}  // namespace common
