#pragma once
// The DOS console: key test, unechoed key read, line read, clear screen.
// Keys are bytes; an extended key arrives as 0 followed by its scan code.

int kbhit(void);   // non-zero when a key is waiting (never blocks)
int getch(void);   // waits for one key byte, no echo
// Reads one line typed at the keyboard (up to Enter) into buf, without the line
// end. Keeps at most size - 1 characters and drops the rest of the line.
// Returns buf, or a null pointer when the keyboard can never give a line.
// Line editing works on what the terminal shows (UTF-8 characters with the
// marks on them): Backspace takes one, Ctrl-U and Esc the line, Ctrl-W the word
// before the cursor; other control keys are not taken, and a character that
// does not fit is dropped whole. The echo goes to standard output on a
// terminal, or else to the terminal while it is the keyboard.
char* GetLine(char* buf, int size);
// Non-zero when the last GetLine gave up its line because a quit was asked for
// from outside (a signal): the quit key follows, nothing was typed.
int LineInterrupted(void);
// Non-zero once a quit has been asked for from outside (a signal): a wait of
// the program's own (a pipe that takes nothing) gives up then.
int OutsideQuitAsked(void);
void clrscr(void);
