// pomlisk's command line: the option word, the source argument, the choice
// of operation and the expansion of source patterns into a list of files.
//
// The command tail is the argument list. Because "/" is also the host's
// path separator, the option word comes from the last argument when that
// argument begins with "/" (pomlisk 'spool/n????.msg' /ar, pomlisk /ms);
// otherwise the tail is cut at its first "/" (pomlisk spool\n????.msg/ar).
// The arguments before the option word are the source words: the shell may
// already have expanded a pattern into several names, and each word is
// expanded in turn, so that spool/n*.msg and 'spool/n????.msg' do the same.
// Keeping the words apart (instead of re-splitting a joined tail at blanks)
// lets a quoted name hold a blank. The source keeps its case; only the
// option word is compared without regard to case.

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "converter/area_index.h"
#include "converter/converter.h"
#include "converter/operations.h"
#include "converter/job.h"
#include "converter/news_spool.h"
#include "converter/split.h"
#include "converter/zip_archive.h"

namespace converter {

namespace {

constexpr char kOutputDir[] = "vemnu/";

const char* const kUsageLines[] = {
    "Usage:   pomlisk <source> /option",
    "option=  ar = rnews batches and mail files    ---> vemnu/n????.mes, m????.mes",
    "         bn = news packets (4-byte lengths)   ---> vemnu/n????.mes",
    "         bm = mail packets (4-byte lengths)   ---> vemnu/m????.mes",
    "         ms = spool/m????.msg, spool/active   ---> SOUP packet in spool/, or",
    "                                                   in the new zip file <source>",
    "         sr = SOUP replies (<source>: a directory or a zip file)",
    "                                              ---> vemnu/n????.mes, m????.mes",
    "         qr = SOUP replies (<source>: a directory or a zip file)",
    "                                              ---> spool/n????.out (to post),",
    "                                                   spool/m????.out (to mail)",
    "         mr = spool/$????.msg                 ---> rnews file infile.rn",
    "         xc = the message file <source>       ---> charset headers, in place",
    "         ns = out.going/, spool/active, tavrin.grn",
    "                                              ---> spool/n????.out (to post), the",
    "                                                   news spool news/ and data/",
    "         ex = pomlisk.exp                     ---> old articles out of news/",
    "         ar, bn, bm: <source> names files; ? and * are wildcards",
    "Exit status: 0 done, 1 a failure (a message says which), 2 this text,",
    "             3 another run holds the working directory",
};

struct CommandLine {
  bool has_slash = false;
  std::string option;                // upper case, blanks trimmed
  std::string written;               // the option word as given, blanks trimmed
  std::vector<std::string> sources;  // the source words, trimmed, none empty
};

void add_source(CommandLine& line, const std::string& word) {
  std::string trimmed = common::trim(word);
  if (!trimmed.empty()) line.sources.push_back(std::move(trimmed));
}

CommandLine parse(const std::vector<std::string>& args) {
  CommandLine line;
  if (!args.empty()) {
    const std::string last = common::trim_left(args.back());
    if (!last.empty() && last[0] == '/') {
      line.has_slash = true;
      line.option = last.substr(1);
      for (size_t i = 0; i + 1 < args.size(); ++i) add_source(line, args[i]);
    } else {
      for (size_t i = 0; i < args.size(); ++i) {
        const size_t slash = args[i].find('/');
        if (slash == std::string::npos) {
          add_source(line, args[i]);
          continue;
        }
        line.has_slash = true;
        add_source(line, args[i].substr(0, slash));
        line.option = args[i].substr(slash + 1);
        for (size_t j = i + 1; j < args.size(); ++j) line.option += " " + args[j];
        break;
      }
    }
  }
  line.written = common::trim(line.option);
  line.option = common::to_upper(line.written);
  return line;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// Appends the files that word matches: its directory part (up to its last
// "\" or "/", the directory the search looked in) and each found name. The
// matches of one word are taken in name order, which is the order the
// fetcher numbered its batches in and the order a shell expands them in;
// the host's directory order is arbitrary. A file named twice is listed
// once. Returns false when word matches nothing.
bool expand(Converter& c, const std::string& word, std::vector<std::string>& list,
            std::set<std::string>& listed) {
  const size_t separator = word.find_last_of("\\/");
  const std::string dir = separator == std::string::npos ? "" : word.substr(0, separator + 1);
  std::vector<std::string> names;
  std::string name;
  for (int64_t size = c.search.find_first(word, &name); size >= 0;
       size = c.search.find_next(&name)) {
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string la = common::to_lower(a), lb = common::to_lower(b);
    return la != lb ? la < lb : a < b;
  });
  for (const std::string& found : names) {
    const std::string path = dir + found;
    if (listed.insert(common::to_lower(path)).second) list.push_back(path);
  }
  return !names.empty();
}

// ar, bn, bm: the whole source list is built before the first file is
// split, because splitting must not run a search while this one is walked.
// The list has no fixed size: every matching file is processed.
int split_sources(Converter& c, const CommandLine& line) {
  if (line.sources.empty()) {
    print_usage(c);
    return kExitUsage;
  }
  std::vector<std::string> list;
  std::set<std::string> listed;
  bool found = false;
  for (const std::string& word : line.sources) {
    if (expand(c, word, list, listed)) {
      found = true;
    } else if (word.find(' ') != std::string::npos) {
      // An argument that matches nothing as a whole but holds several
      // names separated by blanks (pomlisk "a.msg b.msg/ar").
      size_t start = 0;
      while (start < word.size()) {
        size_t end = word.find(' ', start);
        if (end == std::string::npos) end = word.size();
        if (end > start && expand(c, word.substr(start, end - start), list, listed)) found = true;
        start = end + 1;
      }
    }
  }
  if (!found) {
    c.say("Inputfile not found!");
    return kExitOk;
  }
  make_output_directory(c, kOutputDir);
  for (const std::string& path : list) {
    if (split_message_file(c, path, line.option)) drop_area_lines(c, path);
  }
  return kExitOk;
}

int dispatch(Converter& c, const std::vector<std::string>& args) {
  const CommandLine line = parse(args);
  if (!line.has_slash || line.option.empty()) {
    print_usage(c);
    return kExitUsage;
  }
  const std::string& option = line.option;
  if (option == "AR" || option == "BN" || option == "BM") return split_sources(c, line);
  if (option == "XC") {
    add_charset_headers(c, joined(line.sources));
  } else if (option == "MS") {
    if (line.sources.empty()) {
      make_soup_packet(c);
      if (c.files.file_size("spool/areas") <= 0) c.say("pomlisk: nothing for a SOUP packet in spool/");
    } else {
      pack_soup_packet(c, joined(line.sources));
    }
  } else if (option == "MR") {
    add_to_rnews_file(c);
  } else if (option == "SR") {
    send_soup_replies(c, joined(line.sources));
  } else if (option == "NS") {
    file_news_spool(c);
  } else if (option == "EX") {
    expire_news_spool(c);
  } else if (option == "QR") {
    queue_soup_replies(c, joined(line.sources));
  } else {
    c.say("pomlisk: unknown option /" + line.written);
    print_usage(c);
    return kExitUsage;
  }
  return kExitOk;
}

}  // namespace

void print_usage(Converter& c) {
  for (const char* text : kUsageLines) c.say(text);
}

int run_converter(Converter& c, const std::vector<std::string>& args) {
  int status;
  try {
    // What a run broken off earlier left half done is finished first.
    finish_job(c);
    status = dispatch(c, args);
    if (status == kExitOk && c.failed) status = kExitFailure;
  } catch (const ConverterExit& e) {
    if (!e.message.empty()) c.say(e.message);
    status = e.status;
  } catch (const common::IoError& e) {
    // "<path>: <the system's reason>"; files written so far stay.
    c.say(std::string("pomlisk: ") + e.what());
    status = kExitFailure;
  } catch (const std::exception& e) {
    c.say(std::string("pomlisk: ") + e.what());
    status = kExitFailure;
  }
  c.console.flush();
  return status;
}

}  // namespace converter
