#pragma once
// The capture-and-download engine: its shared state, the timing plan, the
// record double buffer, track filling and the download pump.
#include <cstdint>

typedef std::uint8_t* FarPtr;

struct TrackRecord {
  FarPtr DlStart;           // first byte of the track's download slice
  FarPtr DlNext;            // oldest pending byte
  std::uint16_t DlCount;    // pending bytes from DlNext on
  std::uint32_t RingStart;  // card address of the ring's first byte
  std::uint32_t RingSize;
  std::uint32_t RingWrite;  // card address of the next download
  std::uint32_t RingLeft;   // bytes from RingWrite to the ring's end
};

extern TrackRecord Track[5];

extern volatile std::int16_t RecordFlag;  // 2 running, 1 stop asked, 0 stopped
extern std::int16_t StereoMode;           // 0 mono, 2 stereo
extern std::int16_t ExtraWait;
extern std::int16_t MaxTracks;
extern std::uint16_t MinDownloadSize;
extern std::uint16_t LeftoverSizeMask;
extern std::uint16_t DownloadSizeMask;
extern std::uint16_t MinRecCycles;
extern std::int32_t AbsMinDelay;
extern std::int32_t MinSafeDelay;
extern std::uint16_t SamplesPerCycle;
extern std::uint32_t SampleTime;
extern std::uint16_t AdcDmaCycleTime;
extern std::int16_t TimerNum;
extern std::uint16_t TimerTick;
extern std::uint16_t TimerDur;
extern std::uint16_t RecBuffSize;
extern std::uint16_t RecBuffCycles;
extern std::uint16_t DlBuffSize;
extern std::uint32_t GusBuffSize;
extern FarPtr RecBuff, RecBuff1;
extern std::uint16_t RecBuffBase, RecBuffBase1;
extern FarPtr CurRecBuff, NextRecBuff;
extern std::uint16_t CurRecBuffBase, NextRecBuffBase;
extern std::int16_t CurRecBuffNum;
extern std::uint16_t CyclesCompleted;
extern std::int16_t StartSampleAdj;
extern std::int16_t TrackToDownload;
extern std::uint16_t DownloadSize;
extern std::uint16_t MaxDownloadSize;
extern std::int16_t ExtraSamples;
extern std::int16_t AdditionalCycles;
extern FarPtr DlLUT[2];
extern std::int16_t etError;
extern std::uint32_t DramCount, TimerCount;
extern std::uint16_t AdcMaskPort, AdcClearFF, AdcDmaCount, AdcDmaAddr;
extern std::uint8_t AdcOffMask, AdcOnMask;

// Blocks to give back at shutdown (dmacalloc's raw pointers).
extern void* RecBuffRaw;
extern void* DlBuffRaw;

// Timing plan (rates are in the voices' fxultra).
// The engine as at program start: stopped, no plan, no buffers.
void fxResetEngineState(void);
void fxTakeRecordChannelPorts(int recordChannel);
void fxPlanEngine(int playChannel, int recordChannel, std::uint32_t* frequency);
FarPtr dmacalloc(std::uint16_t count, std::uint16_t size, void** raw);

// Record double buffer.
void fxStartRecording(void);  // the record start; exits 1 when the toolkit refuses
std::uint16_t SwitchRecDma(void);
void HandleRecord(void);
std::uint16_t ReadRecordCount(void);  // the record channel's count, read safely from the foreground

// Track filling and the download pump.
int DealWithNewData(void);
void fxCarryPending(void);                                // pending bytes back to the slices' starts
void fxFillTracks(const std::uint8_t* in, std::uint16_t n);  // n new record bytes through DlLUT into the tracks
void HandleDram(void);
void HandleTimer(void);
std::uint16_t DownloadBuffer(void);
