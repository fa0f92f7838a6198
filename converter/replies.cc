// sr: splitting the reply files of a SOUP reply packet into message files.
//
// The packet's REPLIES file has one line per reply file:
//   prefix TAB kind TAB encoding LF        (a CR before the LF is allowed)
// The reply file is prefix + ".msg" in the packet directory; the kind is
// not looked at. The encoding, compared exactly, says how its messages are
// framed:
//   b, bn, bN  4-byte lengths, mail  -> split as "BM" (m????.mes)
//   B, Bn, BN  4-byte lengths, news  -> split as "BN" (n????.mes)
//   u, un, uN  "#! rnews" lines      -> split as "UN" (n????.mes)
// Reply files of other encodings are left where they are, with a line that
// names them.

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "converter/file_routines.h"
#include "converter/operations.h"
#include "converter/replies.h"
#include "converter/split.h"
#include "converter/zip_archive.h"

namespace converter {

namespace {

constexpr char kCorrupt[] = "REPLIES is corrupt!";
// No REPLIES line of a real packet comes near this; a longer one is taken
// for garbage instead of being gathered in memory.
constexpr size_t kMaxEntry = 64 * 1024;

// Reads the next line whole, without its LF and a CR before it. False when
// no byte is left; a last line without an LF is a line all the same.
bool read_entry(ByteFile& file, std::string* line) {
  line->clear();
  char window[kLineWindow];
  for (;;) {
    const int64_t start = file.position();
    const size_t got = file.read(window, sizeof window);
    const char* lf = static_cast<const char*>(std::memchr(window, '\n', got));
    const size_t n = lf != nullptr ? static_cast<size_t>(lf - window) : got;
    line->append(window, n);
    if (line->size() > kMaxEntry) throw ConverterExit{kCorrupt, kExitFailure};
    if (lf != nullptr) {
      file.set_position(start + static_cast<int64_t>(n) + 1);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    if (got < sizeof window) return !line->empty();
  }
}

// The option word of split_message_file for an encoding; empty for the
// encodings that are not converted.
std::string option_for(std::string_view encoding) {
  if (encoding == "b" || encoding == "bn" || encoding == "bN") return "BM";
  if (encoding == "B" || encoding == "Bn" || encoding == "BN") return "BN";
  if (encoding == "u" || encoding == "un" || encoding == "uN") return "UN";
  return "";
}

// A prefix names a file in the packet directory and nowhere else: the
// file is read and then removed.
bool is_plain_prefix(std::string_view prefix) {
  if (prefix.size() < 2 || prefix.find("..") != std::string_view::npos) return false;
  for (char ch : prefix) {
    // A separator or drive letter would lead out of the directory; a
    // control character (NUL above all) would cut the name short.
    if (ch == '\\' || ch == '/' || ch == ':' || static_cast<unsigned char>(ch) < 0x20) {
      return false;
    }
  }
  return true;
}

// Writes the REPLIES lines still to be done in place of the file, in one
// step.
void rewrite_replies(Converter& c, const std::string& replies, const std::string& kept) {
  const std::string temporary = common::temporary_beside(c.files, replies, replies + ".new");
  try {
    std::unique_ptr<common::File> file = c.files.open_replacement(temporary, replies, 0666);
    file->write(kept);
    file->sync();
    file->close();
    c.files.replace(temporary, replies);
  } catch (const common::IoError&) {
    try {
      if (c.files.file_size(temporary) >= 0) c.files.remove(temporary);
    } catch (const common::IoError&) {
    }
    throw;
  }
}

}  // namespace

ReplyWalk walk_replies(Converter& c, const std::string& directory, const std::string& label,
                       const SplitTarget& target) {
  ReplyWalk walk;
  const std::string replies = directory + "replies";
  ByteFile file(c.files, replies, common::Files::Mode::kRead);
  std::string line;
  while (read_entry(file, &line)) {
    if (line.empty()) continue;  // the lines after it are entries too
    const size_t tab = line.find('\t');
    // A stray CR is a line end of some other system: what follows it
    // would be taken for part of this entry.
    if (tab == std::string::npos || line.find('\r') != std::string::npos ||
        !is_plain_prefix(std::string_view(line).substr(0, tab))) {
      file.close();
      throw ConverterExit{kCorrupt, kExitFailure};
    }
    const std::string name = line.substr(0, tab) + ".msg";
    std::string_view encoding = std::string_view(line).substr(tab + 1);
    const size_t second_tab = encoding.find('\t');
    if (second_tab != std::string_view::npos) encoding.remove_prefix(second_tab + 1);

    SplitTarget each = target;
    each.label = label + name;
    bool handled = false;
    const std::string option = option_for(encoding);
    if (c.files.file_size(directory + name) < 0) {
      // Split and removed by an earlier run that stopped before REPLIES
      // went (or never there): nothing is left to do for it.
      c.say(each.label + " not found!");
      handled = true;
      ++walk.missing;
    } else if (option.empty()) {
      c.say(each.label + " left as it is: encoding \"" + std::string(encoding) +
            "\" not converted");
    } else {
      handled = split_message_file(c, directory + name, option, each);
    }
    if (handled) {
      ++walk.handled;
    } else {
      walk.kept += line + "\n";
    }
  }
  file.close();
  return walk;
}

void handle_soup_replies(Converter& c, const std::string& source, bool queue) {
  std::string directory = source;
  if (!directory.empty() && directory.back() != '\\' && directory.back() != '/') {
    directory += '/';
  }
  if (!source.empty() && !c.files.is_directory(source)) {
    if (c.files.file_size(source) >= 0) {
      handle_reply_archive(c, source, queue);
      return;
    }
    throw ConverterExit{"pomlisk: " + source + ": no such directory or reply archive",
                        kExitFailure};
  }
  const std::string replies = directory + "replies";
  if (c.files.file_size(replies) < 0) {
    c.say("REPLIES missing!");
    return;
  }
  make_output_directory(c, queue ? "spool/" : "vemnu/");
  SplitTarget target;
  target.queue = queue;
  const ReplyWalk walk = walk_replies(c, directory, directory, target);
  // REPLIES goes once every reply file it names was handled; until then it
  // keeps the lines of those that were not, so that a second run does not
  // look for the files that were split and removed.
  if (walk.kept.empty()) {
    c.files.remove(replies);
  } else if (walk.handled > 0) {
    rewrite_replies(c, replies, walk.kept);
  }
}

void send_soup_replies(Converter& c, const std::string& source) {
  handle_soup_replies(c, source, false);
}

void queue_soup_replies(Converter& c, const std::string& source) {
  handle_soup_replies(c, source, true);
}

}  // namespace converter
