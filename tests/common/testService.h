#pragma once
// What the test programs share about the service under test: where its
// settings live, where the built programs are, and an event as the event
// seam sees it.

#include <windows.h>

#include <string>
#include <vector>

// HKLM path of the services key, without a trailing backslash.
const char servicesKeyPath[] = "SYSTEM\\CurrentControlSet\\Services";

// One event as reportEvent handed it to the event seam.
struct recorded_event {
    WORD type;
    DWORD id;
    std::vector<std::string> strings;
};

// The directory of the running test program, where every program of the
// build (orva.exe, logchild.exe, ...) lies too.
inline std::string binDirectory()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, path, sizeof path);
    std::string text(path, length < sizeof path ? length : 0);
    return text.substr(0, text.find_last_of('\\'));
}
