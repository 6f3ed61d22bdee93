// Placeholder until the supervision lands; removed with it.
#include <stdio.h>
#include "serviceEntry.h"

void WINAPI serviceMain(DWORD, LPSTR*) {}
void runConsole(int, char**) { printf("-console is not built yet\n"); }
void waitForStopSequence() {}
