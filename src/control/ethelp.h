#pragma once
void ShowRuntimeHelp(void);
void ShowRuntimeHelpDiskOnly(void);
