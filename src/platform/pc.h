#pragma once
// What a real-mode DOS program can do with the PC it runs on: ports, the
// interrupt flag and vectors, the far heap, physical addresses, the BIOS data
// area and text video memory, the DOS environment, and waiting.
#include <cstdint>

// Port I/O.
std::uint8_t inp(std::uint16_t port);
void outp(std::uint16_t port, std::uint8_t value);
std::uint16_t inpw(std::uint16_t port);
void outpw(std::uint16_t port, std::uint16_t value);

// The interrupt flag. IntSave disables interrupts and returns the state before;
// IntRestore puts that state back (and so may let a pending interrupt in).
unsigned IntSave(void);
void IntRestore(unsigned state);
void disable(void);
void enable(void);

// Interrupt vectors.
typedef void (*InterruptVector)(void);
InterruptVector getvect(int n);
void setvect(int n, InterruptVector v);

// The far heap, in conventional memory (so DMA reaches every block).
void* farcalloc(unsigned long n, unsigned long size);
void* farmalloc(unsigned long size);
void farfree(void* block);

// Far pointers are plain pointers into the PC's memory.
std::uint32_t FarPhys(const void* p);  // 20-bit physical address
std::uint8_t* MK_FP(std::uint16_t segment, std::uint16_t offset);
std::uint8_t peekb(std::uint16_t segment, std::uint16_t offset);
void pokeb(std::uint16_t segment, std::uint16_t offset, std::uint8_t value);

// The DOS environment, as getenv finds it: the value of name, or null.
const char* DosGetEnv(const char* name);

// Why the program may not write the file name, or null when it may: a file the
// run already reads or writes (the host knows which). Valid until the next call.
const char* DosWriteRefused(const char* name);

// A file write the host may do later, on a thread of its own, in order with the
// program's other later writes and with its text (in a host's audio cycle,
// where nothing may wait): `job` then runs there with a copy of the bytes, and
// prints through `print`, never printf. False: do it now.
using DosLaterJob = void (*)(const std::uint8_t* bytes, std::uint32_t n, void (*print)(const char* text));
bool DosWriteLater(DosLaterJob job, const void* bytes, std::uint32_t n);

// The body of every busy-wait: lets the machine run a little.
void IdleWait(void);

// Ends the program with the status (the host turns it into the process's exit
// status after tidying up the machine).
struct ProgramExit {
  int status;
};
[[noreturn]] void DosExit(int status);
