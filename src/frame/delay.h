#pragma once
// The program frame: run settings, foreground state, start-up and shutdown.
#include <cstdint>

extern int LineIn, MicIn, DiskOnly;
extern std::uint32_t Frequency;
extern char ConfigFileName[200];
extern char LUTFileName[200];
extern char DataFileName[200];

extern std::int16_t CurVoice;   // current voice (stereo: the even one); negative: none
extern std::uint16_t CurLUT;    // positive table of the LUT pair in use
extern int DiskWriteOn;

// The program's entry: what a DOS main would be. Returns the exit status.
int EchoTapsMain(int argc, char** argv);

// Every global of the program back at its start value, nothing allocated and
// no file open: what a fresh process starts with. Runs that share one process
// call it before each run, once the machine of the run before is gone.
void ResetProgramState(void);

int HelpRequested(int argc, char** argv);
void fxParseCommandLine(int argc, char** argv, std::int16_t* stereoMode, int* lineIn, int* micIn,
                        int* diskOnly, std::uint32_t* frequency, std::int16_t* extraWait,
                        char* lutFileName, char* dataFileName, char* configFileName);
void ShowCommandLineHelp(void);
void QuitSequence(void);
