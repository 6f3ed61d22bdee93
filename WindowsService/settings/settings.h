#pragma once
// The accessors of the service's key,
// HKLM\SYSTEM\CurrentControlSet\Services\<serviceName>: one value read or
// written per call, afresh every time, so changes reach a running service.
// What each value means is settingsTable.h's.

#include <windows.h>

bool setStringSetting(const char* valueName, const char* text);
// size: in, the capacity of buffer; out, the bytes stored (terminator included).
bool getStringSetting(const char* valueName, char* buffer, DWORD* size);
bool setDwordSetting(const char* valueName, DWORD value);
bool getDwordSetting(const char* valueName, DWORD* out);
// The value's bytes as stored, with its type; size as for getStringSetting.
// False with the registry's error as the last error (ERROR_FILE_NOT_FOUND:
// absent; ERROR_MORE_DATA: larger than size).
bool getRawSetting(const char* valueName, DWORD* type, void* data, DWORD* size);

// The same from a subkey of the service's key (null: the key itself); a
// subkey that does not exist is absent (ERROR_FILE_NOT_FOUND), silently.
bool getRawSubkeySetting(const char* subkey, const char* valueName, DWORD* type, void* data, DWORD* size);
// The same without a word on the console whatever fails, for the commands
// that print what they read (and say themselves what they could not).
bool readRawSubkeySetting(const char* subkey, const char* valueName, DWORD* type, void* data, DWORD* size);

// Writes a value of the service's key or of a subkey of it (null: the key
// itself), or deletes it; failures are printed ("RegOpenKeyEx",
// "RegSetValueEx", "RegDeleteValue") with the error as the last error. A
// value that is not there is no failure to delete: false with
// ERROR_FILE_NOT_FOUND, silently.
bool setRawSubkeySetting(const char* subkey, const char* valueName, DWORD type, const void* data, DWORD size);
bool deleteSubkeySetting(const char* subkey, const char* valueName);

// The path of the service's key below HKEY_LOCAL_MACHINE, or of a subkey
// of it, in path (contextStringSize bytes); false when it cannot be formed
// (no service name, or too long), with the error as the last error.
bool serviceKeyPath(const char* subkey, char* path);

// The subkey that holds the stop command's credentials, and its guard: it
// is made (when create is set, -install) readable and writable by SYSTEM
// and the Administrators only; at a start of the service its access list
// is completed with what it lacks of that, and with reading for the
// service's own account, keeping whatever else an administrator granted
// and dropping what it inherits. A subkey that does not exist is left so
// unless create is set. False, with the failed call's name and its error as
// the last error, when it cannot be made, read or completed (an account
// that may not change the list and finds it lacking: "RegOpenKeyEx",
// ERROR_ACCESS_DENIED).
const char credentialsKeyName[] = "Credentials";
bool protectCredentialsKey(bool create, const char** failedCall);

// Lenient decimal parse: white space, a sign, digits up to the first other
// character; no digits reads as 0.
int parseNumber(const char* text);
