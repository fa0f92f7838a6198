#ifndef FETCHER_RUN_SETTINGS_H_
#define FETCHER_RUN_SETTINGS_H_

#include <cstdint>
#include <string>

#include "fetcher/run/screen.h"

namespace fetcher {

// The most connections "$connections:" asks for one subscription file.
constexpr int32_t kMaxConnections = 16;

// The defaults for a subscription file without "$group_stack:" or
// "$cmd_stack:" (measured over a slow link: see the README).
constexpr int32_t kDefaultGroupStack = 200;
constexpr int32_t kDefaultCmdStack = 64;

// The program-wide settings. The first group comes from the network
// configuration file, the second from the subscription file at start-up,
// the third starts at these defaults and is changed by the subscription
// file's directives during the walk.
struct Settings {
  // wattcp.cfg
  std::string my_ip;
  int com_int = 0x14;             // link interrupt number (kept, not used by TCP)
  int32_t online_since_ticks = 0;  // "$tick="
  int32_t sockdelay = 0;           // seconds (1 to 1800); 0: no line, the default time-out
  Colors text_colors{7, 0};
  Colors status_colors{0, 7};
  bool status_line_enabled = false;
  // "popuser=", "popserver=", "domainslist=": what mail_address is made of.
  std::string pop_user;
  std::string pop_server;
  std::string mail_domain;
  std::string mail_address;
  std::string ka9q_root;
  // "idbuffer=": the message-ID buffer's capacity in megabytes (1 to 4096);
  // 64 holds well over a million Message-IDs.
  int32_t id_buffer_megabytes = 64;

  // The subscription file, read once at start-up.
  std::string server;  // "$server:": where the link connects
  int32_t msg_id = 0;
  int32_t msg_date = 0;
  std::string x_mailer;
  int32_t keep_buf = 0;
  int32_t xover = 0;
  int32_t cmd_stack = 0;
  // True when the file has a "$cmd_stack:" line: the ARTICLE window is that
  // many commands. Without one it is counted in bytes (kArticleWindowBytes),
  // and cmd_stack keeps kDefaultCmdStack for the pipelines that count.
  bool cmd_stack_set = false;
  // "$group_stack:": groups whose commands may be on the wire ahead of the
  // one being read (also a directive between groups); 0: one at a time.
  int32_t group_stack = kDefaultGroupStack;
  int32_t t_max = 3600;
  int32_t no_posting = 0;
  std::string nntp_user;
  std::string nntp_pass;
  // "$pass_command:": the command whose first output line is the password
  // when "$pass:" gives none (fetcher/run/password.h).
  std::string nntp_pass_command;
  // The secure and compressed link.
  int32_t starttls = 0;     // "$starttls:": non-zero asks for STARTTLS
  int32_t compress = 0;     // "$compress:": non-zero asks for COMPRESS DEFLATE
  std::string ca_file;      // "$cafile:": PEM file of trusted certificates
  std::string pin_sha256;   // "$pin:": SHA-256 fingerprint of the server's certificate
  int32_t quiet = 0;        // "$quiet:": non-zero prints only warnings, errors and the summary
  // "$connections:": connections to the server that share the file's
  // groups (1 to kMaxConnections).
  int32_t connections = 1;
  // "$remember_days:": the days the Message-IDs of stored articles are
  // remembered (tavrin.ids); 0: none are.
  int32_t remember_days = 30;

  // Changed by directives while the groups are processed.
  int32_t max_len = 20000;
  int32_t max_article = 500;
  int32_t new_max = 10;
  int32_t msg_max = 5000;
  int debug_flags = 0;
  int get_hdr = 0;
  std::string batch_pattern = "n????.msg";
  int rescan = 0;
};

}  // namespace fetcher

#endif  // FETCHER_RUN_SETTINGS_H_
