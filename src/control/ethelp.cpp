#include "control/ethelp.h"

#include <cstdio>

#include "platform/console.h"

void ShowRuntimeHelp(void) {
  clrscr();
  printf("EchoTaps - Version 1.0\n");
  printf("\n");
  printf("               KeyStroke   What it does\n");
  printf("\n");
  printf("        <Up|Down Arrows>   Increase|Decrease volume of current voice by 10\n");
  printf("   Ctrl-<Up|Down Arrows>   Increase|Decrease volume of current voice by 100\n");
  printf("     <Right|Left Arrows>   Increase|Decrease delay of current voice by 50\n");
  printf("Ctrl-<Right|Left Arrows>   Increase|Decrease delay of current voice by 500\n");
  printf("          <Page Up|Down>   Make next|previous active voice the current voice\n");
  printf("         <Insert|Delete>   Activate|Deactivate a voice\n");
  printf("                 <Space>   Display parameters of active voices\n");
  printf("     0,1,2,3,4,5,6,7,8,9   Set last digit of delay to number pressed\n");
  printf("                 '+'|'-'   Increase|Decrease delay of current voice by 10\n");
  printf("                 '*'|'/'   Increase|Decrease delay of current voice by 100\n");
  printf("                 '>'|'<'   Increase|Decrease pan of current voice\n");
  printf("                'b', 'B'   Bind voice delays\n");
  printf("                'c', 'C'   Write current configuration to file\n");
  printf("                'd', 'D'   Toggle recording to disk on/off\n");
  printf("                'l', 'L'   Use next LUT pair\n");
  printf("                'm', 'M'   Toggle the mute of the current voice\n");
  printf("                 Alt-'M'   Mute all voices\n");
  printf("                'p', 'P'   Toggle polarity of the current voice's volume\n");
  printf("         <ESC>, 'q', 'Q'   Quit EchoTaps\n");
  printf("                     '?'   Prints this help screen - See docs for full info\n");
}

void ShowRuntimeHelpDiskOnly(void) {
  clrscr();
  printf("EchoTaps - Version 1.0\n");
  printf("\n");
  printf("               KeyStroke   What it does\n");
  printf("\n");
  printf("                'd', 'D'   Toggle recording to disk on/off\n");
  printf("         <ESC>, 'q', 'Q'   Quit EchoTaps\n");
  printf("                     '?'   Prints this help screen - See docs for full info\n");
}
