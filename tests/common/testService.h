#pragma once
// What the test programs share about the service under test: where its
// settings live, where the built programs are, and an event as the event
// seam sees it.

#include <windows.h>

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

// HKLM path of the services key, without a trailing backslash.
const char servicesKeyPath[] = "SYSTEM\\CurrentControlSet\\Services";

// The services key of one test: a key of its own under the services key,
// named for the test program's process and a counter, made with the object
// and removed, subkeys and all, with it. The controller's serviceName names
// it meanwhile (the caller copies name in).
struct test_service_key {
    std::string name;
    std::string path;

    explicit test_service_key(const char* prefix)
    {
        static int counter = 0;
        char text[64];
        snprintf(text, sizeof text, "%s%lu_%d", prefix, (unsigned long)GetCurrentProcessId(), ++counter);
        name = text;
        path = std::string(servicesKeyPath) + "\\" + name;
        HKEY key;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) ==
            ERROR_SUCCESS) {
            RegCloseKey(key);
        }
    }
    ~test_service_key()
    {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
    }
    test_service_key(const test_service_key&) = delete;
    test_service_key& operator=(const test_service_key&) = delete;

    // A value named "Sub\\Value" is the value Value of the subkey Sub: the
    // key's path and the value's own name.
    std::pair<std::string, std::string> where(const char* value) const
    {
        std::string valueName = value;
        size_t split = valueName.rfind('\\');
        if (split == std::string::npos) {
            return {path, valueName};
        }
        return {path + "\\" + valueName.substr(0, split), valueName.substr(split + 1)};
    }
    // A subkey it names is made when missing.
    bool put(const char* value, DWORD type, const void* data, DWORD size) const
    {
        auto place = where(value);
        return RegSetKeyValueA(HKEY_LOCAL_MACHINE, place.first.c_str(), place.second.c_str(), type, data, size) ==
               ERROR_SUCCESS;
    }
    bool putText(const char* value, const std::string& text) const
    {
        return put(value, REG_SZ, text.c_str(), (DWORD)text.size() + 1);
    }
    bool putDword(const char* value, DWORD number) const { return put(value, REG_DWORD, &number, sizeof number); }
    bool remove(const char* value) const
    {
        return RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, path.c_str(), value) == ERROR_SUCCESS;
    }
    // (type, bytes) of a stored value ("Sub\\Value": of the subkey Sub);
    // type 0 when it is absent.
    std::pair<DWORD, std::string> get(const char* value) const
    {
        auto place = where(value);
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, place.first.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
            return {0, ""};
        }
        char data[512];
        DWORD size = sizeof data;
        DWORD type = 0;
        LONG result = RegQueryValueExA(key, place.second.c_str(), NULL, &type, (BYTE*)data, &size);
        RegCloseKey(key);
        if (result != ERROR_SUCCESS) {
            return {0, ""};
        }
        return {type, std::string(data, size)};
    }
};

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
