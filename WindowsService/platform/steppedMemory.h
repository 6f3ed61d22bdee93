#pragma once
// Memory that follows what is in use: address space reserved once for the
// most a buffer may hold, committed a step at a time as it fills, and given
// back past its first step when its owner is done with a large moment. A
// buffer of the caller's own can stand in, all of it usable, never
// committed or given back. Commits and give-backs go through the fault seam;
// the reservation does not (the log queues are reserved before main).

#include <windows.h>

struct stepped_memory {
    char* base;
    DWORD size;        // bytes reserved (or the caller's buffer)
    DWORD step;        // committed in steps of as much; the first stays
    DWORD committed;   // the front that is usable now
    bool reserved;     // false: the caller's buffer
};

// Reserves size bytes and commits the first step (all, when smaller); false
// (GetLastError) when either cannot be had, with nothing held.
bool reserveSteppedMemory(stepped_memory* memory, DWORD size, DWORD step);
// The caller's buffer, all of it usable.
void useOwnMemory(stepped_memory* memory, char* buffer, DWORD size);
// Commits at least up to end (within size); false when the system has no
// memory for it now, and what is committed serves.
bool commitSteppedMemory(stepped_memory* memory, DWORD end);
// Gives back what is committed past the first step. A give-back that fails
// keeps it committed: it serves the next large moment, which tries again.
void trimSteppedMemory(stepped_memory* memory);
// Gives the reservation back (a caller's buffer stays the caller's).
void releaseSteppedMemory(stepped_memory* memory);
