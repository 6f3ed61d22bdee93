#include "steppedMemory.h"

#include "win32Calls.h"

bool reserveSteppedMemory(stepped_memory* memory, DWORD size, DWORD step)
{
    memory->base = NULL;
    memory->size = 0;
    memory->step = step;
    memory->committed = 0;
    memory->reserved = false;
    char* base = (char*)VirtualAlloc(NULL, size, MEM_RESERVE, PAGE_READWRITE);
    if (base == NULL) {
        return false;
    }
    DWORD front = size < step ? size : step;
    if (VirtualAlloc(base, front, MEM_COMMIT, PAGE_READWRITE) == NULL) {
        DWORD error = GetLastError();
        VirtualFree(base, 0, MEM_RELEASE);
        SetLastError(error);
        return false;
    }
    memory->base = base;
    memory->size = size;
    memory->committed = front;
    memory->reserved = true;
    return true;
}

void useOwnMemory(stepped_memory* memory, char* buffer, DWORD size)
{
    memory->base = buffer;
    memory->size = size;
    memory->step = size;
    memory->committed = size;
    memory->reserved = false;
}

bool commitSteppedMemory(stepped_memory* memory, DWORD end)
{
    if (end <= memory->committed) {
        return true;
    }
    if (!memory->reserved || end > memory->size) {
        return false;
    }
    DWORD step = memory->step;
    DWORD goal = end > memory->size - step ? memory->size : (end + step - 1) / step * step;
    if (win32.VirtualAlloc(memory->base + memory->committed, goal - memory->committed, MEM_COMMIT, PAGE_READWRITE) ==
        NULL) {
        return false;
    }
    memory->committed = goal;
    return true;
}

void trimSteppedMemory(stepped_memory* memory)
{
    if (memory->reserved && memory->committed > memory->step &&
        win32.VirtualFree(memory->base + memory->step, memory->committed - memory->step, MEM_DECOMMIT)) {
        memory->committed = memory->step;
    }
}

void releaseSteppedMemory(stepped_memory* memory)
{
    if (memory->reserved) {
        VirtualFree(memory->base, 0, MEM_RELEASE);
    }
    memory->base = NULL;
    memory->size = 0;
    memory->committed = 0;
    memory->reserved = false;
}
