#include "settings.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include <sddl.h>

#include "platform/consoleMessages.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"

static const char servicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

// Only SYSTEM and the Administrators reach the Credentials key: the
// service's key itself is readable by every local user.
static const char credentialsKeySddl[] = "D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)";

// The path of the service's key, or of a subkey of it, in path (a buffer of
// contextStringSize bytes); the registry's error when it cannot be formed.
// An empty name is refused: the path would then name the key of all
// services.
static LONG servicesKeyPath(const char* subkey, char* path)
{
    if (serviceContext.serviceName[0] == '\0') {
        return ERROR_INVALID_NAME;
    }
    bool formed = subkey == NULL
                      ? formatText(path, contextStringSize, "%s\\%s", servicesKey, serviceContext.serviceName)
                      : formatText(path, contextStringSize, "%s\\%s\\%s", servicesKey, serviceContext.serviceName,
                                   subkey);
    return formed ? ERROR_SUCCESS : ERROR_FILENAME_EXCED_RANGE;
}

// Opens the service's own key, or a subkey of it. Every failure of the
// service's key, a name too long for the key path among them, is printed
// with the "RegOpenKeyEx" lines; an absent subkey is not.
static bool openSettingsKey(const char* subkey, REGSAM access, HKEY* key)
{
    char path[contextStringSize];
    LONG result = servicesKeyPath(subkey, path);
    if (result == ERROR_SUCCESS) {
        result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, key);
    }
    if (result != ERROR_SUCCESS) {
        SetLastError((DWORD)result);
        if (subkey == NULL || result != ERROR_FILE_NOT_FOUND) {
            printLastError("RegOpenKeyEx");
        }
        return false;
    }
    return true;
}

bool serviceKeyPath(const char* subkey, char* path)
{
    LONG result = servicesKeyPath(subkey, path);
    SetLastError((DWORD)result);
    return result == ERROR_SUCCESS;
}

static bool openServicesKey(REGSAM access, HKEY* key)
{
    return openSettingsKey(NULL, access, key);
}

bool protectCredentialsKey(bool create, const char** failedCall)
{
    PSECURITY_DESCRIPTOR descriptor = NULL;
    HKEY key = NULL;
    char path[contextStringSize];
    LONG result = servicesKeyPath(credentialsKeyName, path);
    *failedCall = "RegCreateKeyEx";
    if (result != ERROR_SUCCESS) {
        goto cleanup;
    }
    *failedCall = "ConvertStringSecurityDescriptorToSecurityDescriptor";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(credentialsKeySddl, SDDL_REVISION_1, &descriptor,
                                                              NULL)) {
        result = (LONG)GetLastError();
        goto cleanup;
    }
    *failedCall = create ? "RegCreateKeyEx" : "RegOpenKeyEx";
    if (create) {
        SECURITY_ATTRIBUTES security = {sizeof(security), descriptor, FALSE};
        result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_NON_VOLATILE, WRITE_DAC, &security,
                                 &key, NULL);
    } else {
        result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, WRITE_DAC, &key);
        if (result == ERROR_FILE_NOT_FOUND) {
            // Nothing stored, nothing to protect.
            result = ERROR_SUCCESS;
            goto cleanup;
        }
    }
    if (result != ERROR_SUCCESS) {
        goto cleanup;
    }
    // Also for a key that existed: whoever made it, it is ours to guard.
    *failedCall = "RegSetKeySecurity";
    result = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor);

cleanup:
    if (key != NULL) {
        RegCloseKey(key);
    }
    if (descriptor != NULL) {
        LocalFree(descriptor);
    }
    if (result == ERROR_SUCCESS) {
        *failedCall = NULL;
    }
    SetLastError((DWORD)result);
    return result == ERROR_SUCCESS;
}

bool setRawSubkeySetting(const char* subkey, const char* valueName, DWORD type, const void* data, DWORD size)
{
    HKEY key;
    if (!openSettingsKey(subkey, KEY_SET_VALUE, &key)) {
        if (subkey != NULL && GetLastError() == ERROR_FILE_NOT_FOUND) {
            printLastError("RegOpenKeyEx");
        }
        return false;
    }
    LONG result = RegSetValueExA(key, valueName, 0, type, (const BYTE*)data, size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) {
        SetLastError((DWORD)result);
        printLastError("RegSetValueEx");
        return false;
    }
    return true;
}

bool deleteSubkeySetting(const char* subkey, const char* valueName)
{
    HKEY key;
    if (!openSettingsKey(subkey, KEY_SET_VALUE, &key)) {
        // A subkey that is not there holds no value to delete.
        return false;
    }
    LONG result = RegDeleteValueA(key, valueName);
    RegCloseKey(key);
    SetLastError((DWORD)result);
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
        printLastError("RegDeleteValue");
    }
    return result == ERROR_SUCCESS;
}

static bool setValue(const char* valueName, DWORD type, const BYTE* data, DWORD size)
{
    return setRawSubkeySetting(NULL, valueName, type, data, size);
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
    return getRawSubkeySetting(NULL, valueName, type, data, size);
}

bool readRawSubkeySetting(const char* subkey, const char* valueName, DWORD* type, void* data, DWORD* size)
{
    char path[contextStringSize];
    LONG result = servicesKeyPath(subkey, path);
    HKEY key = NULL;
    if (result == ERROR_SUCCESS) {
        result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key);
    }
    if (result == ERROR_SUCCESS) {
        result = RegQueryValueExA(key, valueName, NULL, type, (LPBYTE)data, size);
        RegCloseKey(key);
    }
    SetLastError((DWORD)result);
    return result == ERROR_SUCCESS;
}

bool getRawSubkeySetting(const char* subkey, const char* valueName, DWORD* type, void* data, DWORD* size)
{
    HKEY key;
    if (!openSettingsKey(subkey, KEY_QUERY_VALUE, &key)) {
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
