#include <unistd.h>

#include <cstdio>

#include "host/run.h"
#include "host/signals.h"

int main(int argc, char** argv) {
  // Into a pipe or file the text goes as it is printed, a line at a time, as on a terminal.
  if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int status = host::Run(argc, argv);
  host::EndAsSignalled();
  return status;
}
