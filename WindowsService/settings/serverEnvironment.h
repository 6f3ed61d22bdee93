#pragma once
// The server's environment: the controller's own, with the service's
// Environment setting (REG_MULTI_SZ, one NAME=VALUE per string) laid over it.

#include <windows.h>

// Room for the built block, the strings of the setting, and their entries.
const DWORD environmentBlockSize = 65536;
const DWORD environmentSettingSize = 32768;
const int maxEnvironmentEntries = 1024;

// Why an Environment setting cannot be used.
enum environment_fault {
    environmentUsable = 0,
    environmentWrongType,   // not a REG_MULTI_SZ (or REG_SZ) value
    environmentNoName,      // a string without "=", or with an empty name
    environmentTooLarge     // the setting or the block it builds does not fit
};

// A built environment block, as CreateProcessA takes it: NAME=VALUE strings
// sorted by name without regard to case, each ended by a NUL, and one more
// NUL at the end.
struct environment_block {
    char text[environmentBlockSize];
    DWORD size;  // bytes used, both final NULs included
};

// Lays settings (REG_MULTI_SZ strings: each ended by a NUL, the list by one
// more, within settingsSize bytes) over the inherited block (the same form,
// as GetEnvironmentStringsA gives it). Strings are taken in order; a name
// given again replaces the earlier value (names compare without regard to
// case), and %NAME% in a value is replaced by NAME's value so far (left as
// it stands when NAME is not set). On a fault, the string it concerns (or
// null) is in *offending and block is empty.
environment_fault buildEnvironmentBlock(const char* inherited, const char* settings, DWORD settingsSize,
                                        environment_block* block, const char** offending);

// What a fault is, in words, as the event and the commands say it.
void describeEnvironmentFault(environment_fault fault, char* text, size_t size);

// Judges the setting's strings alone, laid over an empty environment:
// environmentUsable, or the fault with the string it concerns in
// *offending (or null).
environment_fault checkEnvironmentSetting(const char* settings, DWORD settingsSize, const char** offending);

// Builds the launch environment from the controller's own and the
// Environment setting. False when there is no setting (or it is empty):
// launch with the controller's environment. On a fault it raises
// MSG_ENVIRONMENT_REFUSED, sets *refused and returns false.
bool makeServerEnvironment(environment_block* block, bool* refused);
