#ifndef COMMON_CONSOLE_H_
#define COMMON_CONSOLE_H_

#include <string_view>

namespace common {

// The console seam: where the programs' text goes. Control sequences are
// written by the screen logic above it, and only when is_terminal().
class Console {
 public:
  virtual ~Console() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
  virtual bool is_terminal() = 0;
  // The terminal's size (TIOCGWINSZ); 25 x 80 when unknown.
  virtual int rows() = 0;
  virtual int columns() = 0;
  // A line for the standard error (a failure's reason, for a run whose
  // output nobody watches); the text ends in a line end.
  virtual void write_error(std::string_view text) { (void)text; }
  // True when the standard error is the very file the output goes to (a
  // run with ">>log 2>&1", or both on one terminal): a line written to
  // both would show twice.
  virtual bool error_is_output() { return false; }
};

// Standard output.
class StdoutConsole : public Console {
 public:
  StdoutConsole();
  ~StdoutConsole() override;
  void write(std::string_view bytes) override;
  void flush() override;
  bool is_terminal() override;
  int rows() override;
  int columns() override;
  void write_error(std::string_view text) override;
  bool error_is_output() override;

 private:
  bool tty_;
  char buffer_[4096];
  size_t used_ = 0;
};

}  // namespace common

#endif  // COMMON_CONSOLE_H_
