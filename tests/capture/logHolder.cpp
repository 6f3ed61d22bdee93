// logholder.exe: holds a log file the way another program on the machine
// might, for the capture's end-to-end tests.
//   logholder lock PATH MS       opens the file with every sharing mode and
//                                locks all of it (every byte it has or will
//                                have), as a reader that locks what it reads
//   logholder exclusive PATH MS  opens the file without sharing, as an
//                                editor or a backup might
// Once it holds the file it writes "held" and a line feed to its standard
// output, keeps it for MS milliseconds, lets go and exits 0 (1 when the file
// cannot be held).
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc != 4 || (strcmp(argv[1], "lock") != 0 && strcmp(argv[1], "exclusive") != 0)) {
        fprintf(stderr, "usage: logholder lock|exclusive PATH MS\n");
        return 2;
    }
    bool lock = strcmp(argv[1], "lock") == 0;
    DWORD share = lock ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0;
    // The service opens the log for a moment at each batch: an exclusive open
    // waits for such a moment to pass.
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 500; attempt++) {
        file = CreateFileA(argv[2], GENERIC_READ, share, NULL, OPEN_EXISTING, 0, NULL);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) {
            break;
        }
        Sleep(10);
    }
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "CreateFileA %s: %lu\n", argv[2], GetLastError());
        return 1;
    }
    OVERLAPPED whole;
    ZeroMemory(&whole, sizeof whole);
    if (lock && !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        fprintf(stderr, "LockFileEx %s: %lu\n", argv[2], GetLastError());
        CloseHandle(file);
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    Sleep(strtoul(argv[3], NULL, 10));
    if (lock) {
        UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    }
    CloseHandle(file);
    return 0;
}
