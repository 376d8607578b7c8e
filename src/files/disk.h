#pragma once
// The record-to-disk ring, the data file and the disk-only harvest.
#include <cstdint>
#include <cstdio>

extern std::uint8_t* DiskBuff;
extern std::uint16_t DiskBuffSize;
extern volatile std::uint16_t DiskBuffHead;
extern volatile std::uint16_t DiskBuffRemaining;
extern std::uint16_t DiskBuffTail;

void fxAllocDiskBuff(void);              // exits 255 on failure
void fxOpenDataFile(const char* name);   // exits 255 on failure
void fxResetDiskBuff(void);
void fxAppendDiskBuff(const std::uint8_t* bytes, std::uint16_t n);  // interrupt side
void fxDrainDiskBuff(void);              // foreground, once per loop pass
void fxToggleDiskWrite(void);            // the 'd' key
void fxCloseDataFile(void);              // shutdown
void fxFreeDiskBuff(void);
void fxResetDiskState(void);  // no ring, no data file, as at start
void fxResetFileState(void);  // the tables and the disk ring as at start

void HandleTimerDiskOnly(void);
void DealWithNewDataDiskOnly(void);
