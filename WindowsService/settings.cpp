#include "settings.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "consoleMessages.h"
#include "serviceContext.h"
#include "textBuffers.h"

static const char servicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

// Opens the service's own key. Every failure, a name too long for the key
// path among them, is printed with the "RegOpenKeyEx" lines. An empty name
// is refused: the path would then open the key of all services.
static bool openServicesKey(REGSAM access, HKEY* key)
{
    char path[contextStringSize];
    LONG result = ERROR_FILENAME_EXCED_RANGE;
    if (serviceContext.serviceName[0] == '\0') {
        result = ERROR_INVALID_NAME;
    } else if (formatText(path, sizeof(path), "%s\\%s", servicesKey, serviceContext.serviceName)) {
        result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, key);
    }
    if (result != ERROR_SUCCESS) {
        SetLastError((DWORD)result);
        printLastError("RegOpenKeyEx");
        return false;
    }
    return true;
}

static bool setValue(const char* valueName, DWORD type, const BYTE* data, DWORD size)
{
    HKEY key;
    if (!openServicesKey(KEY_SET_VALUE, &key)) {
        return false;
    }
    LONG result = RegSetValueExA(key, valueName, 0, type, data, size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) {
        SetLastError((DWORD)result);
        printLastError("RegSetValueEx");
        return false;
    }
    return true;
}

bool setStringSetting(const char* valueName, const char* text)
{
    return setValue(valueName, REG_SZ, (const BYTE*)text, (DWORD)strlen(text) + 1);
}

bool setDwordSetting(const char* valueName, DWORD value)
{
    return setValue(valueName, REG_DWORD, (const BYTE*)&value, sizeof(value));
}

bool getStringSetting(const char* valueName, char* buffer, DWORD* size)
{
    DWORD capacity = *size;
    if (capacity == 0) {
        return false;
    }
    buffer[0] = '\0';
    HKEY key;
    if (!openServicesKey(KEY_QUERY_VALUE, &key)) {
        return false;
    }
    DWORD type = 0;
    LONG result = RegQueryValueExA(key, valueName, NULL, &type, (LPBYTE)buffer, size);
    RegCloseKey(key);
    if (result == ERROR_SUCCESS) {
        // The registry does not promise a terminator: a value of another type,
        // or one written without it, still has to come back as a string.
        DWORD stored = *size;
        if (stored == 0) {
            buffer[0] = '\0';
        } else if (buffer[stored - 1] != '\0') {
            if (stored < capacity) {
                buffer[stored] = '\0';
                *size = stored + 1;
            } else {
                result = ERROR_MORE_DATA;
            }
        }
    }
    if (result != ERROR_SUCCESS) {
        buffer[0] = '\0';
        SetLastError((DWORD)result);
        return false;
    }
    return true;
}

bool getRawSetting(const char* valueName, DWORD* type, void* data, DWORD* size)
{
    HKEY key;
    if (!openServicesKey(KEY_QUERY_VALUE, &key)) {
        return false;
    }
    LONG result = RegQueryValueExA(key, valueName, NULL, type, (LPBYTE)data, size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) {
        SetLastError((DWORD)result);
        return false;
    }
    return true;
}

bool getDwordSetting(const char* valueName, DWORD* out)
{
    HKEY key;
    if (!openServicesKey(KEY_QUERY_VALUE, &key)) {
        return false;
    }
    // Read into a copy: a failed read must leave the caller's default alone.
    DWORD value = *out;
    DWORD size = sizeof(value);
    DWORD type = 0;
    LONG result = RegQueryValueExA(key, valueName, NULL, &type, (LPBYTE)&value, &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) {
        SetLastError((DWORD)result);
        return false;
    }
    *out = value;
    return true;
}

int parseNumber(const char* text)
{
    const unsigned char* p = (const unsigned char*)text;
    while (isspace(*p)) {
        p++;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    // Accumulate in 64 bits and stop at the 32-bit limits, as strtol does,
    // so a long run of digits cannot overflow.
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > (long long)INT_MAX + 1) {
            value = (long long)INT_MAX + 1;
        }
    }
    if (negative) {
        return value > (long long)INT_MAX ? INT_MIN : (int)-value;
    }
    return value > INT_MAX ? INT_MAX : (int)value;
}
