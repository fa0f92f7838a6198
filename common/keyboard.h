#ifndef COMMON_KEYBOARD_H_
#define COMMON_KEYBOARD_H_

#include <string>

namespace common {

// Key codes. Plain keys are their byte (ENTER is CR or LF). The escape
// sequence of a special key (arrows, function keys) is one key, kOtherKey,
// so that it never reads as ESC.
constexpr int kNoKey = -1;
constexpr int kCtrlB = 2;
constexpr int kCtrlC = 3;
constexpr int kEsc = 27;
constexpr int kOtherKey = 0x100;

// The keyboard seam. Keys are read without blocking into a small queue;
// when standard input is not a terminal no key ever arrives.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // The first waiting key, left in the queue, or kNoKey.
  virtual int peek() = 0;
  // Takes the first waiting key, or returns kNoKey.
  virtual int take() = 0;
  // A descriptor that becomes readable when a key may be waiting (for
  // poll() beside the link), or -1 when keys never arrive that way.
  virtual int wait_fd() = 0;
  // Waits until a key may be waiting, a stop signal arrived or timeout_ms
  // passed, whichever comes first.
  virtual void wait_for_key(int timeout_ms) = 0;
  // Reads one line typed by the user with echo on (no line end).
  virtual std::string read_line() = 0;
};

// Standard input. On a terminal it is put into raw mode (no echo, no line
// buffering, signals kept) for the object's lifetime.
class TerminalKeyboard : public Keyboard {
 public:
  TerminalKeyboard();
  ~TerminalKeyboard() override;
  int peek() override;
  int take() override;
  int wait_fd() override;
  void wait_for_key(int timeout_ms) override;
  std::string read_line() override;
  // Puts the terminal back into the mode it had; safe to call twice.
  void restore();

 private:
  void fill();
  bool tty_ = false;
  bool raw_ = false;
  std::string pending_;  // bytes read but not yet made into keys
  int queue_[16];
  int count_ = 0;
};

}  // namespace common

#endif  // COMMON_KEYBOARD_H_
