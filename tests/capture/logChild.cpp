// logchild.exe: a stand-in server for the log capture tests. It writes what
// its arguments say to its standard handles, each piece with one WriteFile:
//   out TEXT / err TEXT        TEXT and a line break
//   outraw TEXT / errraw TEXT  TEXT alone (a lone space, a trailing space)
//   outbytes N / errbytes N    N bytes of numbered 64-byte lines, 4 KB a write
//   stdin                      reads standard input once, writes "stdin:<bytes read or error>"
//   sleep MS
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include "testFiles.h"

static void writeAll(DWORD which, const char* data, size_t size)
{
    HANDLE handle = GetStdHandle(which);
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, data, (DWORD)size, &written, NULL)) {
            ExitProcess(3);
        }
        data += written;
        size -= written;
    }
}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        const char* command = argv[i];
        const char* argument = i + 1 < argc ? argv[i + 1] : "";
        if (strcmp(command, "stdin") == 0) {
            char buffer[16];
            DWORD got = 0;
            char report[64];
            if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, NULL)) {
                snprintf(report, sizeof report, "stdin:%lu\n", (unsigned long)got);
            } else {
                snprintf(report, sizeof report, "stdin:error %lu\n", (unsigned long)GetLastError());
            }
            writeAll(STD_OUTPUT_HANDLE, report, strlen(report));
            continue;
        }
        i++;
        DWORD which = strncmp(command, "err", 3) == 0 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
        if (strcmp(command, "out") == 0 || strcmp(command, "err") == 0) {
            std::string line = std::string(argument) + "\n";
            writeAll(which, line.data(), line.size());
        } else if (strcmp(command, "outraw") == 0 || strcmp(command, "errraw") == 0) {
            writeAll(which, argument, strlen(argument));
        } else if (strcmp(command, "outbytes") == 0 || strcmp(command, "errbytes") == 0) {
            std::string text = numberedLines(strtoul(argument, NULL, 10));
            for (size_t at = 0; at < text.size(); at += 4096) {
                size_t piece = text.size() - at < 4096 ? text.size() - at : 4096;
                writeAll(which, text.data() + at, piece);
            }
        } else if (strcmp(command, "sleep") == 0) {
            Sleep(strtoul(argument, NULL, 10));
        } else {
            return 2;
        }
    }
    return 0;
}
