#pragma once
// Opening the program's text files (configuration and LUT files) for reading.
#include <cstdio>

// The most a configuration or LUT file may hold. The largest useful one is a
// LUT file that sets every entry of every table a 640 KB PC can hold (about
// 1430 tables of 256 entries), one entry a line with a comment on each: under
// 20 MB. Anything past 64 MB is no such file, and is not read.
constexpr long kTextFileMost = 64L * 1024 * 1024;

// Opens name for reading as text, without waiting (a FIFO with no writer is
// not waited for). What cannot be used counts as a file that cannot be opened
// (null): a name that does not open; and, with a line saying why (the name's
// control characters shown as \xNN), a directory, anything else that is
// neither a regular file nor a terminal (a socket too), or a regular file
// longer than kTextFileMost. Reading ends at kTextFileMost bytes in any case
// (a file that grows while read, a terminal), with a line saying so.
std::FILE* fxOpenTextFile(const char* name);

// Opens name for writing as text, made or emptied, without waiting (a FIFO is
// never opened: a reader may never come). A file the run reads or writes
// already (DosWriteRefused) is refused (null) with a line saying whose it is. Only a regular file or a character
// device is written: any other file is refused (null) with a line saying why;
// a name that does not open is refused without one.
std::FILE* fxCreateTextFile(const char* name);
