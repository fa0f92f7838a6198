#ifndef COMMON_RUN_LOCK_H_
#define COMMON_RUN_LOCK_H_

#include <string>

namespace common {

// The lock file of a working directory. tavrin and pomlisk both hold it for
// their whole run while they touch spool/ or the subscription file, so that
// two runs never write one batch or split a batch that is still growing.
constexpr const char* kRunLockFile = "spool.lck";

// The seam: a run takes the lock once and holds it until it ends.
class RunLock {
 public:
  virtual ~RunLock() = default;
  // Takes the lock for program. False when another run holds it; *holder
  // then names that run ("tavrin, process 1234"; "another run" when the
  // file does not say). A lock file that cannot be made or locked is an
  // IoError.
  virtual bool take(const std::string& program, std::string* holder) = 0;
};

// The lock as an flock(2) on the lock file, which holds the holder's
// program name and process id and is there only while a run holds it. The
// system releases the lock when the process ends, however it ends: the
// file a killed run leaves behind locks nothing.
class FileRunLock : public RunLock {
 public:
  explicit FileRunLock(std::string path = kRunLockFile) : path_(std::move(path)) {}
  ~FileRunLock() override;
  FileRunLock(const FileRunLock&) = delete;
  FileRunLock& operator=(const FileRunLock&) = delete;
  bool take(const std::string& program, std::string* holder) override;

 private:
  std::string path_;
  int fd_ = -1;
};

// The one line a run that found the lock held shows before it ends.
std::string lock_held_message(const std::string& holder);

}  // namespace common

#endif  // COMMON_RUN_LOCK_H_
