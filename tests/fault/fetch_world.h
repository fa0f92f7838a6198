#ifndef TESTS_FAULT_FETCH_WORLD_H_
#define TESTS_FAULT_FETCH_WORLD_H_

// The world a whole fetch runs in for the fault sweeps: a disk in memory
// with everything a run touches (network settings, a subscription file
// with XOVER and lookup groups and a command directive, a NEWGROUPS date,
// a Message-ID request file, outgoing articles, a batch of an earlier
// run, optionally a local news spool) and a model server that holds the
// groups. check_consistent and check_complete state what must hold after
// a broken run and after the clean run that follows it.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "testing/fault_harness.h"
#include "testing/fault_link.h"
#include "testing/memory_files.h"

namespace fault {

using testing::NewsArticle;
using testing::NewsServerModel;
using Lines = std::vector<std::string>;

inline std::string crlf(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

inline Lines split_lines(const std::string& text, const std::string& end) {
  Lines lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t at = text.find(end, start);
    if (at == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, at - start));
    start = at + end.size();
  }
  return lines;
}

inline NewsArticle article(const std::string& group, int32_t number, const std::string& id,
                           Lines body = {}) {
  NewsArticle a;
  a.number = number;
  a.id = id;
  a.lines = {"Path: far.test!not-for-mail", "From: Ann <ann@far.test>",
             "Newsgroups: " + group,        "Subject: article " + std::to_string(number),
             "Message-ID: " + id,           ""};
  if (body.empty()) body = {"Text of " + id + "."};
  a.lines.insert(a.lines.end(), body.begin(), body.end());
  return a;
}

inline const std::string kCommandLine = "$LIST ACTIVE > act.txt";

// Every world logs in, posts two articles, fetches one by Message-ID,
// fetches group.a with XOVER, runs a command directive, and fetches
// group.b and group.c in lookup mode (the server refuses XOVER for
// group.b, and the rest of the run goes without it). Besides:
struct Shape {
  // A NEWGROUPS date to ask from; without one the walk starts with the
  // first run's LIST into the date file.
  bool newgroups = true;
  // The local news spool (ka9q=): a local article is queued and posted,
  // the articles go into the group directories.
  bool local_spool = false;
  // $compress: 1, and a server that offers COMPRESS DEFLATE: everything
  // after the login goes over deflate streams.
  bool compress = false;
  // More groups fetched with XOVER after group.a, before the command
  // directive, so that the walk has several groups' commands on the wire
  // at once: one with new articles, a new group (pointer 0, its range
  // known only from its GROUP reply) and one whose pointer lies below the
  // server's first article.
  bool more_groups = false;
};

// The subscription file's group lines as the world starts: name, pointer.
struct GroupStart {
  std::string name;
  int32_t pointer;
};

struct FetchWorld {
  explicit FetchWorld(const Shape& shape) : shape(shape) {
    disk.make_directory("spool");
    disk.set("wattcp.cfg",
             std::string("my_ip=10.0.0.2\r\n") + (shape.local_spool ? "ka9q=nos\r\n" : ""));
    groups = {{"group.a", 100}, {"group.b", 200}, {"group.c", 300}};
    // The directive sits between the groups, so that the walk is inside
    // the file when it runs.
    Lines rc = {"$server: news.test", "$user: alice",  "$pass: s3cret", "$xover: 1",
                "$msg_id: 1",         "$cmd_stack: 2", "# groups",      "group.a 100",
                kCommandLine,         "group.b 200",   "group.c 300"};
    if (shape.compress) rc.insert(rc.begin() + 3, "$compress: 1");
    if (shape.more_groups) {
      auto after_a = std::find(rc.begin(), rc.end(), "group.a 100") + 1;
      rc.insert(after_a, {"group.d 400", "group.e 0", "group.f 5"});
      groups.insert(groups.begin() + 1, {{"group.d", 400}, {"group.e", 0}, {"group.f", 5}});
    }
    server.compress = shape.compress;
    server.user = "alice";
    server.pass = "s3cret";
    subscription = crlf(rc);
    disk.set("tavrin.rc", subscription);

    if (shape.newgroups) {
      disk.set("tavrin.gr", "!new_groups:261222 101500\r\nold.group 1 1 y\r\n");
      server.new_groups = {"alt.new 0 1 y", "..dotted.group 0 1 y"};
    } else {
      disk.set("tavrin.gr", "#\r\n");  // no date in it
    }
    server.active = {"group.a 104 101 y", "group.b 203 201 y"};

    NewsServerModel::Group a{"group.a", 101, 104, {}, true};
    a.articles.push_back(article("group.a", 101, "<a101@far.test>"));
    a.articles.push_back(
        article("group.a", 102, "<a102@far.test>", {".a line with a dot", "..two dots", "."}));
    // A line longer than the receive buffer: it arrives in pieces.
    a.articles.push_back(
        article("group.a", 103, "<a103@far.test>", {std::string(3000, 'x'), "end"}));
    a.articles.push_back(article("group.a", 104, "<a104@far.test>"));
    NewsServerModel::Group b{"group.b", 201, 203, {}, false};
    b.articles.push_back(article("group.b", 201, "<b201@far.test>"));
    b.articles.push_back(article("group.b", 203, "<b203@far.test>"));  // 202 expired
    NewsServerModel::Group c{"group.c", 301, 302, {}, false};
    c.articles.push_back(article("group.c", 301, "<c301@far.test>"));
    c.articles.push_back(article("group.c", 302, "<c302@far.test>"));
    server.groups = {a, b, c};
    if (shape.more_groups) {
      NewsServerModel::Group d{"group.d", 401, 403, {}, true};
      for (int32_t n : {401, 402, 403}) {
        d.articles.push_back(article("group.d", n, "<d" + std::to_string(n) + "@far.test>"));
      }
      NewsServerModel::Group e{"group.e", 501, 502, {}, true};
      for (int32_t n : {501, 502}) {
        e.articles.push_back(article("group.e", n, "<e" + std::to_string(n) + "@far.test>"));
      }
      NewsServerModel::Group f{"group.f", 601, 602, {}, true};
      for (int32_t n : {601, 602}) {
        f.articles.push_back(article("group.f", n, "<f" + std::to_string(n) + "@far.test>"));
      }
      server.groups.insert(server.groups.begin() + 1, {d, e, f});
    }
    disk.set("tavrin.id", "<wanted@far.test> <gone@far.test>\r\n");
    server.by_id.push_back(article("misc.misc", 0, "<wanted@far.test>"));

    outgoing = {{"spool/n0001.out", "<out1@home.test>"}, {"spool/n0002.out", "<out2@home.test>"}};
    for (const auto& [name, id] : outgoing) {
      disk.set(name, crlf({"Newsgroups: group.a", "Subject: from home", "Message-ID: " + id, "",
                           "Body of " + id, ".leading dot"}));
    }

    if (shape.local_spool) {
      disk.make_directory("nos");
      disk.make_directory("nos/news");
      disk.make_directory("nos/news/1");
      disk.set("nos/news/pointer", "group.a nos/news/1 261201 080000\r\n");
      disk.set("nos/news/active", "group.a 00002 00001 y\r\n");
      disk.set("nos/news/1/pointer", "2\r\n");
      disk.set("nos/news/1/1", crlf(article("group.a", 1, "<old1@far.test>").lines));
      disk.set("nos/news/1/2", crlf(article("group.a", 2, "<old2@far.test>").lines));
      // Written by a local user: queued and posted.
      disk.set("nos/news/1/3",
               crlf({"From: Me <me@home.test>", "Newsgroups: group.a", "Subject: local",
                     "Message-ID: <local3@home.test>", "", "Local text."}));
      outgoing_ids.insert("<local3@home.test>");
    } else {
      // A batch and an index line of an earlier run.
      disk.set("spool/n0005.msg", stored(article("old.group", 7, "<old7@far.test>").lines));
      disk.set("spool/active", "n0005\told.group\tun\n");
    }
    for (const auto& [name, id] : outgoing) outgoing_ids.insert(id);
  }

  // An article as a batch stores it.
  static std::string stored(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    std::string header = "#! rnews " + std::to_string(text.size());
    header.resize(31, ' ');
    return header + "\n" + text;
  }

  // Every article text that may be found in a batch (or, with the local
  // spool, in an article file).
  std::set<std::string> known_articles() const {
    std::set<std::string> known;
    auto add = [&](Lines lines, bool ordered) {
      if (ordered) {
        for (std::string& line : lines) {
          if (line.starts_with("Newsgroups: ")) {
            line = "Newsgroups: local.vex_ppp," + line.substr(12);
            break;
          }
        }
      }
      std::string text;
      for (const std::string& line : lines) text += line + (shape.local_spool ? "\r\n" : "\n");
      known.insert(text);
    };
    for (const auto& g : server.groups) {
      for (const NewsArticle& a : g.articles) add(a.lines, false);
    }
    for (const NewsArticle& a : server.by_id) add(a.lines, true);
    add(article("old.group", 7, "<old7@far.test>").lines, false);
    add(article("group.a", 1, "<old1@far.test>").lines, false);
    add(article("group.a", 2, "<old2@far.test>").lines, false);
    return known;
  }

  Shape shape;
  testing::MemoryFiles disk;
  NewsServerModel server;
  std::string subscription;
  std::vector<GroupStart> groups;
  std::vector<std::pair<std::string, std::string>> outgoing;  // file, Message-ID
  std::set<std::string> outgoing_ids;
};

// The articles of a batch; false (with why) when it is not a run of whole
// articles behind their "#! rnews" lines.
inline bool parse_batch(const std::string& batch, std::vector<std::string>* articles,
                        std::string* why) {
  size_t at = 0;
  while (at < batch.size()) {
    if (batch.size() - at < 32 || batch.compare(at, 9, "#! rnews ") != 0 ||
        batch[at + 31] != '\n') {
      *why = "no header line at byte " + std::to_string(at);
      return false;
    }
    const std::string count_text = common::trim(batch.substr(at + 9, 22));
    if (count_text.empty() || count_text.find_first_not_of("0123456789") != std::string::npos) {
      *why = "header line '" + batch.substr(at, 31) + "' at byte " + std::to_string(at);
      return false;
    }
    const size_t count = std::stoul(count_text);
    if (batch.size() - at - 32 < count) {
      *why = "article at byte " + std::to_string(at) + " is cut short";
      return false;
    }
    articles->push_back(batch.substr(at + 32, count));
    at += 32 + count;
  }
  return true;
}

// What the disk holds of the fetched articles: every article text found,
// with the number of times it was found. In batch mode a reader finds a
// batch through its line in the area index (spool\active): reachable
// holds the articles of the batches listed there. With the local spool
// every article file is reachable.
struct Stored {
  std::map<std::string, int> articles;
  std::set<std::string> reachable;
  std::vector<std::string> problems;
};

inline Stored stored_articles(const FetchWorld& w) {
  Stored out;
  const std::set<std::string> known = w.known_articles();
  const auto files = w.disk.files();
  const std::string index = files.count("spool/active") ? files.at("spool/active") : "";
  for (const auto& [name, contents] : files) {
    std::vector<std::string> found;
    if (!w.shape.local_spool && name.starts_with("spool/n") && name.ends_with(".msg")) {
      std::string why;
      if (!parse_batch(contents, &found, &why)) out.problems.push_back(name + ": " + why);
    } else if (w.shape.local_spool && name.starts_with("nos/news/") && name != "nos/news/1/3" &&
               name.find('/', 9) != std::string::npos &&
               name.find_first_not_of("0123456789", name.find('/', 9) + 1) == std::string::npos) {
      found.push_back(contents);
    }
    for (const std::string& a : found) {
      if (known.count(a) == 0) {
        out.problems.push_back(name + " holds an article that was never sent whole: " +
                               common::visible(a.substr(0, 120)));
      }
      ++out.articles[a];
      if (w.shape.local_spool || index.starts_with(name.substr(6, 5) + "\t") ||
          index.find("\n" + name.substr(6, 5) + "\t") != std::string::npos) {
        out.reachable.insert(a);
      }
    }
  }
  return out;
}

inline std::string stored_form(const FetchWorld& w, const NewsArticle& a) {
  std::string text;
  for (const std::string& line : a.lines) text += line + (w.shape.local_spool ? "\r\n" : "\n");
  return text;
}

// The subscription file's group lines: name -> pointer; problems when it
// is not the old file or a new copy of it.
inline std::map<std::string, int32_t> read_pointers(const FetchWorld& w,
                                                    std::vector<std::string>* problems) {
  std::map<std::string, int32_t> pointers;
  std::string text;
  try {
    text = w.disk.get("tavrin.rc");
  } catch (const common::IoError& e) {
    problems->push_back(std::string("the subscription file is gone: ") + e.what());
    return pointers;
  }
  if (!text.ends_with("\r\n")) problems->push_back("the subscription file ends inside a line");
  const Lines now = split_lines(text, "\r\n");
  Lines before = split_lines(w.subscription, "\r\n");
  // A command directive that was carried out is not written back.
  if (now.size() + 1 == before.size()) {
    auto command = std::find(before.begin(), before.end(), kCommandLine);
    if (command != before.end() && std::find(now.begin(), now.end(), kCommandLine) == now.end()) {
      before.erase(command);
    }
  }
  if (now.size() != before.size()) {
    problems->push_back("the subscription file has " + std::to_string(now.size()) + " lines, not " +
                        std::to_string(before.size()) + ":\n" + text);
    return pointers;
  }
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i] == before[i]) {
      for (const GroupStart& g : w.groups) {
        if (before[i] == g.name + " " + std::to_string(g.pointer)) pointers[g.name] = g.pointer;
      }
      continue;
    }
    bool group = false;
    for (const GroupStart& g : w.groups) {
      const NewsServerModel::Group* sg = w.server.group(g.name);
      if (!before[i].starts_with(g.name + " ") || !now[i].starts_with(g.name + "  ")) continue;
      const std::string digits = now[i].substr(g.name.size() + 2);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) break;
      const int32_t p = std::stoi(digits);
      if (p < g.pointer || p > sg->last) break;
      pointers[g.name] = p;
      group = true;
    }
    if (!group) {
      problems->push_back("line " + std::to_string(i + 1) + " of the subscription file is '" +
                          common::visible(now[i]) + "', was '" + before[i] + "'");
    }
  }
  return pointers;
}

// A temporary file left behind. The new copy of the subscription file is
// allowed after a broken run: when the old file could not be closed or
// replaced, it stays, and the next run writes it anew from its start (it
// must be gone once a run completed).
inline void check_no_temporaries(const FetchWorld& w, bool allow_new_copy,
                                 std::vector<std::string>* problems) {
  for (const auto& [name, contents] : w.disk.files()) {
    if (allow_new_copy && name == "news.$$$") continue;
    if (name.ends_with(".$$$")) problems->push_back("a temporary file is left: " + name);
  }
}

// What must hold after any run, broken off or not.
inline std::vector<std::string> check_consistent(const FetchWorld& w, bool complete = false) {
  std::vector<std::string> problems;
  check_no_temporaries(w, !complete, &problems);
  const Stored stored = stored_articles(w);
  problems.insert(problems.end(), stored.problems.begin(), stored.problems.end());
  // A pointer counts only articles that are stored.
  for (const auto& [name, pointer] : read_pointers(w, &problems)) {
    int32_t start = 0;
    for (const GroupStart& g : w.groups) {
      if (g.name == name) start = g.pointer;
    }
    for (const NewsArticle& a : w.server.group(name)->articles) {
      if (a.number > start && a.number <= pointer &&
          stored.reachable.count(stored_form(w, a)) == 0) {
        problems.push_back(name + " " + std::to_string(pointer) + " counts article " +
                           std::to_string(a.number) +
                           (stored.articles.count(stored_form(w, a)) == 0
                                ? ", which is stored nowhere"
                                : ", which lies in a batch the area index does not list"));
      }
    }
  }
  // An outgoing file goes only once the server has its article.
  for (const auto& [name, id] : w.outgoing) {
    if (w.disk.files().count(name) == 0 && !w.server.knows(id)) {
      problems.push_back(name + " was removed, but the server never took " + id);
    }
  }
  for (const std::string& id : w.outgoing_ids) {
    if (w.server.times_posted(id) > 1) problems.push_back(id + " was posted twice");
  }
  // The local article is queued (an outgoing file holds it), or posted, or
  // its group's pointer has not passed it yet.
  if (w.shape.local_spool && !w.server.knows("<local3@home.test>")) {
    bool queued = false;
    for (const auto& [name, contents] : w.disk.files()) {
      queued |= name.starts_with("spool/n") && name.ends_with(".out") &&
                contents.find("Message-ID: <local3@home.test>\r\n") != std::string::npos;
    }
    if (!queued && w.disk.files().at("nos/news/1/pointer") != "2\r\n") {
      problems.push_back("the local article <local3@home.test> is neither posted nor queued");
    }
  }
  if (w.shape.newgroups) {
    const std::string gr = w.disk.files().at("tavrin.gr");
    if (!gr.starts_with("!new_groups:26122")) problems.push_back("tavrin.gr lost its date:\n" + gr);
  }
  return problems;
}

// What must hold once a clean run has followed: everything fetched,
// everything posted once, every pointer at the group's end.
inline std::vector<std::string> check_complete(const FetchWorld& w) {
  std::vector<std::string> problems = check_consistent(w, /*complete=*/true);
  const Stored stored = stored_articles(w);
  for (const auto& g : w.server.groups) {
    for (const NewsArticle& a : g.articles) {
      if (stored.reachable.count(stored_form(w, a)) == 0) {
        problems.push_back("article " + a.id +
                           (stored.articles.count(stored_form(w, a)) == 0
                                ? " was never stored"
                                : " lies only in batches the area index does not list"));
      }
    }
  }
  for (const NewsArticle& a : w.server.by_id) {
    bool found = false;
    for (const auto& [text, n] : stored.articles) found |= text.find(a.id) != std::string::npos;
    if (!found) problems.push_back("article " + a.id + " (by Message-ID) was never stored");
  }
  std::vector<std::string> ignored;
  for (const auto& [name, pointer] : read_pointers(w, &ignored)) {
    if (pointer != w.server.group(name)->last) {
      problems.push_back(name + " ends at " + std::to_string(pointer));
    }
  }
  for (const auto& [name, id] : w.outgoing) {
    if (w.disk.files().count(name) != 0) problems.push_back(name + " is still queued");
  }
  for (const std::string& id : w.outgoing_ids) {
    if (w.server.times_posted(id) != 1) {
      problems.push_back(id + " was posted " + std::to_string(w.server.times_posted(id)) +
                         " times");
    }
  }
  return problems;
}

// A group's article is stored once: a broken run's pointer counts what it
// stored, so the next run does not fetch it again. (The articles asked for
// by Message-ID are fetched by every run that finds their request file.)
inline void check_stored_once(const FetchWorld& w, std::vector<std::string>* problems) {
  const Stored stored = stored_articles(w);
  for (const auto& g : w.server.groups) {
    for (const NewsArticle& a : g.articles) {
      const auto found = stored.articles.find(stored_form(w, a));
      if (found != stored.articles.end() && found->second > 1) {
        problems->push_back("article " + a.id + " is stored " + std::to_string(found->second) +
                            " times");
      }
    }
  }
}

inline std::string joined(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& p : problems) text += "  " + p + "\n";
  return text;
}

}  // namespace fault

#endif  // TESTS_FAULT_FETCH_WORLD_H_
