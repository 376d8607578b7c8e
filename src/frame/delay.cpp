// The program's spine: start-up, the foreground loop, quit and shutdown.
#include "frame/delay.h"

#include <cstdio>
#include <cstring>

#include "control/keys.h"
#include "engine/engine.h"
#include "files/disk.h"
#include "files/lut.h"
#include "files/textfile.h"
#include "files/vconfig.h"
#include "frame/config.h"
#include "platform/console.h"
#include "platform/pc.h"
#include "platform/ultra.h"
#include "voices/voices.h"

int LineIn, MicIn, DiskOnly;
std::uint32_t Frequency;
char ConfigFileName[200];
char LUTFileName[200];
char DataFileName[200];

std::int16_t CurVoice = -1;
std::uint16_t CurLUT = 0;
int DiskWriteOn = 0;

namespace {

// Exit status of a run whose engine stopped by itself, or whose card refused a download.
constexpr int kEngineStoppedStatus = 4;

bool QuitAsked = false;

[[noreturn]] void FatalAfterOpen() {
  UltraClose();
  DosExit(255);
}

// The card latches only some channels and lines, and the toolkit's DMA table
// has entries for channels 1 to 7 alone: anything else ends the run here.
void CheckCardConfig() {
  bool ok = true;
  const std::int16_t channels[2] = {config.PlayDmaChannel, config.RecordDmaChannel};
  for (int i = 0; i < 2; ++i) {
    if (!UltraCanUseDmaChannel(channels[i]) && (i == 0 || channels[1] != channels[0])) {
      std::printf("DMA channel %d in ULTRASND cannot be used: use 1, 2, 3, 5, 6 or 7.\n", channels[i]);
      ok = false;
    }
  }
  const std::int16_t irqs[2] = {config.Gf1Irq, config.MidiIrq};
  for (int i = 0; i < 2; ++i) {
    if (!UltraCanUseIrq(irqs[i]) && (i == 0 || irqs[1] != irqs[0])) {
      std::printf("Interrupt %d in ULTRASND cannot be used: use 2, 3, 5, 7, 11, 12 or 15.\n", irqs[i]);
      ok = false;
    }
  }
  if (!ok) DosExit(255);
}

// ULTRASND values too wide for their 16-bit fields name no channel or line the
// card could use: each is named as typed, and the run ends here.
void CheckCardConfigWidths() {
  bool ok = true;
  for (int i = 1; i < 5; ++i) {
    if (CfgTooWide[i][0] == '\0') continue;
    if (i < 3)
      std::printf("DMA channel %s in ULTRASND cannot be used: use 1, 2, 3, 5, 6 or 7.\n", CfgTooWide[i]);
    else
      std::printf("Interrupt %s in ULTRASND cannot be used: use 2, 3, 5, 7, 11, 12 or 15.\n", CfgTooWide[i]);
    ok = false;
  }
  if (!ok) DosExit(255);
}

void SetDefaultSettings() {
  StereoMode = 0;
  LineIn = 0;
  MicIn = 0;
  DiskOnly = 0;
  Frequency = 11025;
  ExtraWait = 0;
  ConfigFileName[0] = '\0';
  LUTFileName[0] = '\0';
  std::strcpy(DataFileName, "ECHOTAPS.SND");
}

void SetUpVoicesAndTables() {
  for (int v = 0; v < 14; ++v) fxInitVoiceAttribs(v, Frequency);
  if (ConfigFileName[0] != '\0') {
    std::FILE* f = fxOpenTextFile(ConfigFileName);
    if (f) {
      fxReadVoiceAttribs(f);
      std::fclose(f);
    } else {
      std::printf("Warning: can't open config file %s for reading.\n", ConfigFileName);
    }
  }
  for (int v = 0; v < 14; ++v) fxRealizeVoiceAttribs(v);
  for (int v = 0; v < VoicesUsed; ++v) fxShowVoiceAttribs(v);
  if (VoicesUsed > 0) {
    std::printf("\n");
    CurVoice = 0;
  }
  switch (fxInitLUTs(LUTFileName)) {
    case 1:
      std::printf("Error: can't allocate look up tables.\n");
      FatalAfterOpen();
    case 2:
      std::printf("Error: can't open look up table file.\n");
      FatalAfterOpen();
    default:
      break;
  }
  DlLUT[0] = LUTs[0];
  DlLUT[1] = LUTs[1];
  fxShowLUTInfo(0);
  std::printf("\n");
}

void ForegroundLoop() {
  const int step = StereoMode ? 2 : 1;
  // Once every voice plays, only a key (more voices, a configuration loaded)
  // can give the pass over the voices anything to start again.
  bool allPlaying = false;
  while (RecordFlag == 2) {
    if (!allPlaying) {
      for (int v = 0; v < VoicesUsed; v += step) UpdateVoice(v);
      allPlaying = fxVoicesStarted();
    }
    if (kbhit()) {
      const int key = getch();
      if (DiskOnly) {
        DispatchKeyDiskOnly(key);
      } else {
        DispatchKey(key);
      }
      allPlaying = false;
    }
    if (DiskWriteOn) fxDrainDiskBuff();
  }
}

void Shutdown() {
  fxCloseDataFile();
  UltraDisableLineIn();
  UltraDisableMicIn();
  UltraDisableOutput();
  while (RecordFlag != 0) IdleWait();
  while (UltraDramDmaBusy()) IdleWait();
  farfree(RecBuffRaw);
  farfree(DlBuffRaw);
  RecBuffRaw = DlBuffRaw = nullptr;
  fxFreeDiskBuff();
  if (!DiskOnly) fxFreeLUTs();
  UltraClose();
  std::printf("Thanks for using EchoTaps!\n");
}

}  // namespace

void QuitSequence(void) {
  if (DiskWriteOn) {
    DiskWriteOn = 0;
    std::printf("Disk write off.\n");
  }
  std::printf("Quit.\n");
  QuitAsked = true;
  RecordFlag = 1;
  UltraStopTimer(TimerNum);
  while (!UltraTimerStopped(TimerNum)) {
    UltraStopTimer(TimerNum);
    IdleWait();
  }
  for (int v = 0; v < VoicesUsed; ++v) {
    fxInitVoiceAttribs(v, Frequency);
    fxRealizeVoiceAttribs(v);
  }
}

// The foreground's own state as at program start.
static void ResetFrameState(void) {
  CurVoice = -1;
  CurLUT = 0;
  DiskWriteOn = 0;
  QuitAsked = false;
}

// Each room of the program back to its state at start, for a run in the same process.
void ResetProgramState(void) {
  ResetFrameState();
  fxResetEngineState();
  fxResetVoiceTable();
  fxResetFileState();
}

int EchoTapsMain(int argc, char** argv) {
  if (HelpRequested(argc, argv)) {
    ShowCommandLineHelp();
    return 0;
  }
  std::printf("\nEchoTaps - Version 1.0\n");
  UltraGetCfg(&config);
  if (CfgTooWide[0][0] != '\0') {
    // No port past 16 bits exists to be probed.
    std::printf("No card found at I/O port %s!\n", CfgTooWide[0]);
    DosExit(255);
  }
  if (UltraProbe(config.BasePort) == 5) {
    std::printf("No card found at I/O port %X!\n", static_cast<unsigned>(static_cast<std::uint16_t>(config.BasePort)));
    DosExit(255);
  }
  CheckCardConfigWidths();
  if (config.PlayDmaChannel == config.RecordDmaChannel) {
    std::printf("Both your record and playback DMA channels are %d.\n", config.PlayDmaChannel);
    std::printf("Record and playback DMA channels MUST be different.\n");
    DosExit(255);
  }
  CheckCardConfig();
  if (UltraOpen(&config, 14) == 5) {
    std::printf("No card found!\n");
    DosExit(255);
  }
  if (peekb(0x0040, 0x007B) & 0x20) {
    std::printf("Virtual DMA Services (VDS) detected.\n");
    std::printf("This means you probably have a memory manager running.\n");
    std::printf("This version of EchoTaps is not compatible with VDS.\n");
    std::printf("Disable your memory manager before running EchoTaps.\n");
    std::printf("See the documentation for more details.\n");
    FatalAfterOpen();
  }
  fxTakeRecordChannelPorts(config.RecordDmaChannel);
  SetDefaultSettings();
  fxParseCommandLine(argc, argv, &StereoMode, &LineIn, &MicIn, &DiskOnly, &Frequency, &ExtraWait, LUTFileName,
                     DataFileName, ConfigFileName);
  fxPlanEngine(config.PlayDmaChannel, config.RecordDmaChannel, &Frequency);
  fxAllocDiskBuff();
  std::printf("Press '?' for help.\n");

  if (!DiskOnly) {
    SetUpVoicesAndTables();
  } else {
    VoicesUsed = 0;
  }

  if (MicIn) UltraEnableMicIn();
  if (LineIn) UltraEnableLineIn();
  fxOpenDataFile(DataFileName);
  UltraEnableOutput();
  UltraRecordHandler(HandleRecord);
  if (!DiskOnly) {
    UltraTimer1Handler(HandleTimer);
    UltraDramTcHandler(HandleDram);
  } else {
    TimerNum = 2;
    TimerDur = 255;
    UltraTimer2Handler(HandleTimerDiskOnly);
  }
  fxStartRecording();
  UltraStartTimer(TimerNum, TimerDur & 0xFF);

  if (VoicesUsed > 0) {
    std::printf("Now using %d voices (0 - %d).\n", VoicesUsed, VoicesUsed - 1);
    fxShowVoiceAttribs(CurVoice);
    if (StereoMode) fxShowVoiceAttribs(CurVoice + 1);
  }

  ForegroundLoop();
  Shutdown();

  if (etError == 2000) {
    std::fflush(stdout);
    std::fprintf(stderr, "echotaps: the card refused a download; the engine stopped.\n");
    return kEngineStoppedStatus;
  }
  if (!QuitAsked) {
    std::fflush(stdout);
    std::fprintf(stderr, "echotaps: record DMA reached the end of its buffer; the engine stopped by itself.\n");
    return kEngineStoppedStatus;
  }
  return 0;
}
