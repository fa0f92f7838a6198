// pomlisk: the spool converter. One run performs the one operation that
// the option word of its command line names (see command_line.cc).

#include <string>
#include <vector>

#include "common/console.h"
#include "common/files.h"
#include "common/run_lock.h"
#include "converter/converter.h"

int main(int argc, char** argv) {
  common::PosixFiles files;
  common::StdoutConsole console;
  converter::Converter c(files, console);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The GNU-style words alone on the line; everything else is the DOS-style
  // "source /option" syntax.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    converter::print_usage(c);
    console.flush();
    return converter::kExitOk;
  }
  if (args.size() == 1 && args[0] == "--version") {
    c.say(std::string("pomlisk ") + NEWSKIT_VERSION);
    console.flush();
    return converter::kExitOk;
  }
  // The whole run holds the working directory's lock: a batch that tavrin
  // is still writing is not split, nor one that another run is splitting.
  common::FileRunLock lock;
  std::string holder;
  bool taken = false;
  try {
    taken = lock.take("pomlisk", &holder);
  } catch (const common::IoError& e) {
    c.say(e.what());
    console.flush();
    return converter::kExitFailure;
  }
  if (!taken) {
    const std::string line = common::lock_held_message(holder);
    c.say(line);
    console.flush();
    if (!console.is_terminal()) console.write_error("pomlisk: " + line + "\n");
    return converter::kExitInUse;
  }
  return converter::run_converter(c, args);
}
