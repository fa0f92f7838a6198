#ifndef CONVERTER_JOB_H_
#define CONVERTER_JOB_H_

// The job record: how a run that is killed, fails or loses its power
// half-way through moving messages leaves nothing lost and nothing twice.
//
// Work that cannot be done in one step is written down first, in the job
// record pomlisk.job of the working directory, as a list of steps that can
// be carried out again without harm:
//   rename TAB from TAB to     from takes the name to, when from is there
//   remove TAB name            name goes, when it is there
//   truncate TAB name TAB n    name is cut back to n bytes (and goes when
//                              n is 0), when it is longer
//   above TAB dir TAB n        every file of dir named by a number above n
//                              (or by such a number and "~") goes: the
//                              articles a filing broken off had numbered
//   below TAB dir TAB n        every file of dir named by a number at or
//                              below n (or by such a number and "~")
//                              goes: the articles expiry takes from the
//                              front of a group
// and a last line "end". The record is put in place whole (written beside
// it, synced, renamed), so it is either all there or not at all. Every
// run starts by finishing a record it finds (finish_job), and removes it.
//
// Splitting writes each message under a staging name (n0001.new beside
// n0001.mes) and syncs it; once the input is split to its end, one record
// names every staged file's final name and the input's removal, and is
// carried out. A run broken off before the record leaves only staged
// files, which the next run removes; the input is still there and is split
// again from its start. Gathering into a packet records the packet's
// length first (a broken-off run's half-appended entry is cut off again),
// then, once the packet is synced, the removal of every message file it
// took.

#include <string>
#include <vector>

#include "converter/converter.h"

namespace converter {

constexpr char kJobRecord[] = "pomlisk.job";

struct JobStep {
  enum class Kind { kRename, kRemove, kTruncate, kRemoveAbove, kRemoveBelow };
  Kind kind;
  std::string name;    // from, for a rename
  std::string target;  // to, for a rename
  int64_t length = 0;  // for a truncate; the number for a removal above or below it
  // For a removal below: the lowest number the run that writes the record
  // knows to go, so that it removes the files from there up by name
  // instead of reading the directory (not in the record: a run that
  // finishes it reads the directory). 0: none known.
  int64_t from = 0;
};

// Puts the record of steps in place, durable.
void write_job(Converter& c, const std::vector<JobStep>& steps);
// Carries out the steps, makes their directories durable, and removes the
// record (durably). A run that has just staged its files knows they are
// there (fresh); a run finishing an earlier one's record looks first.
void run_job(Converter& c, const std::vector<JobStep>& steps, bool fresh = true);
// For steps whose renames name freshly staged files: makes the staged
// names durable, then puts the record in place and carries it out.
void commit_job(Converter& c, const std::vector<JobStep>& steps);
// At the start of every run: finishes the record an earlier run left, and
// removes the staged message files (vemnu\ and spool\ "?????.new" of the
// message and queue names, and every file of news/.incoming/) that no
// record names.
void finish_job(Converter& c);

// The staging name of a message file: its name with ".new" for its
// extension.
std::string staged_name(const std::string& path);

// Syncs the directory that holds name ("" for the working directory).
void sync_directory_of(Converter& c, const std::string& name);
// Makes what was written to the file name durable (its name in its
// directory is sync_directory_of's).
void sync_file(Converter& c, const std::string& name);

}  // namespace converter

#endif  // CONVERTER_JOB_H_
