#pragma once
// Our driver for the UltraSound card: the low-level toolkit the program calls.
#include <cstdint>

// Card configuration, in the order of ULTRASND: port, playback DMA channel,
// record DMA channel, GF1 IRQ, MIDI IRQ.
struct CardConfig {
  std::int16_t BasePort;
  std::int16_t PlayDmaChannel;
  std::int16_t RecordDmaChannel;
  std::int16_t Gf1Irq;
  std::int16_t MidiIrq;
};

// The 8237 registers of each DMA channel, indexed by channel number (entries
// 0 and 4 are unused).
struct UltraDmaChannel {
  std::uint16_t AddrPort, CountPort, PagePort, MaskPort, ModePort, ClearFFPort;
  std::uint8_t OffMask, OnMask;
};
extern const UltraDmaChannel UltraDmaChannels[8];

typedef void (*UltraHandler)(void);

// Non-zero for the DMA channels and interrupt lines the card can latch.
int UltraCanUseDmaChannel(int channel);
int UltraCanUseIrq(int irq);

// Results: 1 success; 5 no card (also a configuration the card cannot latch);
// 6 DMA channel busy; 7 no card memory (also a block that was not handed out);
// 0 a transfer the card cannot make (no buffer, no whole cycle, misaligned).
// With wait set, UltraRecordData and UltraDownload return once the transfer has
// ended, unless interrupts are disabled, which would leave it unfinished forever.
int UltraProbe(int port);
int UltraOpen(CardConfig* config, int voices);
int UltraClose(void);

void UltraEnableLineIn(void);
void UltraDisableLineIn(void);
void UltraEnableMicIn(void);
void UltraDisableMicIn(void);
void UltraEnableOutput(void);
void UltraDisableOutput(void);

int UltraSizeDram(void);                       // kilobytes
std::uint32_t UltraMaxAlloc(void);             // largest free block, bytes
int UltraMemAlloc(std::uint32_t size, std::uint32_t* location);
int UltraMemFree(std::uint32_t size, std::uint32_t location);
void UltraPokeData(int port, std::uint32_t address, std::uint8_t value);
std::uint8_t UltraPeekData(int port, std::uint32_t address);

void UltraSetRecordFrequency(std::uint32_t frequency);
int UltraRecordData(std::uint8_t* buffer, std::uint8_t control, std::uint16_t size, int wait, int repeat);
int UltraDownload(std::uint8_t* buffer, std::uint8_t control, std::uint32_t address, std::uint16_t size, int wait);
int UltraDramDmaBusy(void);

void UltraStartTimer(int timer, int ticks);
void UltraStopTimer(int timer);
int UltraTimerStopped(int timer);

UltraHandler UltraRecordHandler(UltraHandler handler);
UltraHandler UltraDramTcHandler(UltraHandler handler);
UltraHandler UltraTimer1Handler(UltraHandler handler);
UltraHandler UltraTimer2Handler(UltraHandler handler);

std::uint8_t UltraPrimeVoice(int voice, std::uint32_t begin, std::uint32_t start, std::uint32_t end, std::uint8_t mode);
void UltraGoVoice(int voice, std::uint8_t mode);
void UltraStartVoice(int voice, std::uint32_t begin, std::uint32_t start, std::uint32_t end, std::uint8_t mode);
void UltraStopVoice(int voice);
void UltraSetVolume(int voice, unsigned level);
void UltraSetBalance(int voice, int pan);
void UltraSetFrequency(int voice, std::uint32_t rate);

void gf1_delay(void);
std::uint32_t convert_to_16bit(std::uint32_t address);
