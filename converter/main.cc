#include "common/console.h"
#include "common/files.h"
#include "converter/converter.h"

int main(int argc, char** argv) {
  common::PosixFiles files;
  common::StdoutConsole console;
  converter::Converter c(files, console);
  return converter::run_converter(c, std::vector<std::string>(argv + 1, argv + argc));
}
