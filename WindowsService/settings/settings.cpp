#include "settings.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include <sddl.h>

#include "platform/consoleMessages.h"
#include "platform/ownAccount.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"

static const char servicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

// The Credentials key as -install makes it: only SYSTEM and the
// Administrators reach it (the service's key itself is readable by every
// local user).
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
        result = win32.RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, key);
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

// Whether acl holds an entry of its own (not inherited, not only for
// subkeys) that allows sid at least mask.
static bool grantsOwnEntry(PACL acl, PSID sid, ACCESS_MASK mask)
{
    for (DWORD i = 0; acl != NULL && i < acl->AceCount; i++) {
        ACCESS_ALLOWED_ACE* ace = NULL;
        if (!GetAce(acl, i, (LPVOID*)&ace) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
            (ace->Header.AceFlags & (INHERITED_ACE | INHERIT_ONLY_ACE)) != 0) {
            continue;
        }
        bool covers = (ace->Mask & mask) == mask || (ace->Mask & GENERIC_ALL) != 0;
        if (covers && EqualSid((PSID)&ace->SidStart, sid)) {
            return true;
        }
    }
    return false;
}

// An entry the key's access list must hold.
struct required_entry {
    union {
        SID sid;
        BYTE room[SECURITY_MAX_SID_SIZE];
    } who;
    ACCESS_MASK mask;
    bool missing;
};

// The entries the Credentials key must hold: SYSTEM and the Administrators
// in full and, when the service starts under an account of its own, that
// account reading. The count.
static int requiredEntries(bool withOwnAccount, required_entry* entries)
{
    DWORD size = SECURITY_MAX_SID_SIZE;
    int count = 0;
    if (CreateWellKnownSid(WinLocalSystemSid, NULL, &entries[count].who.sid, &size)) {
        entries[count++].mask = KEY_ALL_ACCESS;
    }
    size = SECURITY_MAX_SID_SIZE;
    if (CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, &entries[count].who.sid, &size)) {
        entries[count++].mask = KEY_ALL_ACCESS;
    }
    if (withOwnAccount && ownAccountSid(&entries[count].who.sid)) {
        entries[count++].mask = KEY_READ;
    }
    return count;
}

// Copies the entries of its own (not inherited) of old into acl: the
// refusals, or all the others.
static bool copyOwnEntries(PACL old, PACL acl, bool refusals)
{
    for (DWORD i = 0; old != NULL && i < old->AceCount; i++) {
        ACE_HEADER* ace = NULL;
        if (!GetAce(old, i, (LPVOID*)&ace) || (ace->AceFlags & INHERITED_ACE) != 0 ||
            (ace->AceType == ACCESS_DENIED_ACE_TYPE) != refusals) {
            continue;
        }
        if (!AddAce(acl, acl->AclRevision, MAXDWORD, ace, ace->AceSize)) {
            return false;
        }
    }
    return true;
}

static bool addMissingEntries(PACL acl, const required_entry* entries, int count)
{
    for (int i = 0; i < count; i++) {
        if (entries[i].missing &&
            !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, entries[i].mask,
                                   (PSID)&entries[i].who.sid)) {
            return false;
        }
    }
    return true;
}

// The key's access list with what is missing added: the entries of its own
// that the list has (an administrator's added grants among them), and the
// required entries it lacks; nothing inherited. In canonical order:
// refusals first, then the required grants, then the others. Null, with
// the last error, when it cannot be made; the caller frees it.
static PACL completedAccessList(PACL old, required_entry* entries, int count)
{
    DWORD size = sizeof(ACL);
    for (int i = 0; i < count; i++) {
        size += sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(&entries[i].who.sid);
    }
    for (DWORD i = 0; old != NULL && i < old->AceCount; i++) {
        ACE_HEADER* ace = NULL;
        if (GetAce(old, i, (LPVOID*)&ace)) {
            size += ace->AceSize;
        }
    }
    // The old list's revision: it may hold entries of a later revision.
    DWORD revision = old != NULL && old->AclRevision > ACL_REVISION ? old->AclRevision : ACL_REVISION;
    PACL acl = (PACL)LocalAlloc(LPTR, size);
    if (acl == NULL || !InitializeAcl(acl, size, revision) || !copyOwnEntries(old, acl, true) ||
        !addMissingEntries(acl, entries, count) || !copyOwnEntries(old, acl, false)) {
        DWORD error = GetLastError();
        LocalFree(acl);
        SetLastError(error);
        return NULL;
    }
    return acl;
}

// Whether the list must change: a required entry is missing, or it holds
// inherited entries (the service's key lets every user read) or inherits.
static bool accessListIncomplete(PSECURITY_DESCRIPTOR descriptor, PACL acl, required_entry* entries, int count)
{
    bool incomplete = false;
    for (int i = 0; i < count; i++) {
        entries[i].missing = !grantsOwnEntry(acl, &entries[i].who.sid, entries[i].mask);
        incomplete = incomplete || entries[i].missing;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision) || (control & SE_DACL_PROTECTED) == 0 ||
        acl == NULL) {
        return true;
    }
    for (DWORD i = 0; i < acl->AceCount; i++) {
        ACE_HEADER* ace = NULL;
        if (GetAce(acl, i, (LPVOID*)&ace) && (ace->AceFlags & INHERITED_ACE) != 0) {
            return true;
        }
    }
    return incomplete;
}

// Completes the access list of the open key: what is missing is added,
// nothing an administrator added is taken away. canWrite: the key was
// opened with WRITE_DAC. ERROR_SUCCESS, or the registry's error with the
// failed call.
static LONG completeKeyAccess(HKEY key, bool canWrite, bool withOwnAccount, const char** failedCall)
{
    union {
        SECURITY_DESCRIPTOR descriptor;
        BYTE room[4096];
    } current;
    DWORD size = sizeof(current);
    *failedCall = "RegGetKeySecurity";
    LONG result = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, &current.descriptor, &size);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = NULL;
    required_entry entries[3];
    int count = requiredEntries(withOwnAccount, entries);
    if (!GetSecurityDescriptorDacl(&current.descriptor, &present, &acl, &defaulted)) {
        *failedCall = "GetSecurityDescriptorDacl";
        return (LONG)GetLastError();
    }
    if (!accessListIncomplete(&current.descriptor, present ? acl : NULL, entries, count)) {
        return ERROR_SUCCESS;
    }
    if (!canWrite) {
        // The account may read the key but not change its list: said by
        // the caller, with this call's refusal.
        *failedCall = "RegOpenKeyEx";
        return ERROR_ACCESS_DENIED;
    }
    SECURITY_DESCRIPTOR completed;
    PACL completedAcl = completedAccessList(present ? acl : NULL, entries, count);
    *failedCall = "SetSecurityDescriptorDacl";
    if (completedAcl == NULL || !InitializeSecurityDescriptor(&completed, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&completed, TRUE, completedAcl, FALSE) ||
        !SetSecurityDescriptorControl(&completed, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        result = (LONG)GetLastError();
    } else {
        *failedCall = "RegSetKeySecurity";
        result = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &completed);
    }
    LocalFree(completedAcl);
    return result;
}

bool protectCredentialsKey(bool create, const char** failedCall)
{
    PSECURITY_DESCRIPTOR descriptor = NULL;
    HKEY key = NULL;
    char path[contextStringSize];
    bool canWrite = true;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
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
        result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_NON_VOLATILE,
                                 READ_CONTROL | WRITE_DAC, &security, &key, &disposition);
    } else {
        result = win32.RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, READ_CONTROL | WRITE_DAC, &key);
        if (result == ERROR_ACCESS_DENIED) {
            // An account that is no administrator may still read the list
            // an administrator made for it, and find it complete.
            canWrite = false;
            result = win32.RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, READ_CONTROL, &key);
        }
        if (result == ERROR_FILE_NOT_FOUND) {
            // Nothing stored, nothing to protect.
            result = ERROR_SUCCESS;
            goto cleanup;
        }
    }
    if (result != ERROR_SUCCESS) {
        goto cleanup;
    }
    if (disposition == REG_CREATED_NEW_KEY) {
        // Ours alone: its list is the one it was made with (set again, as
        // not every registry takes it from the creation).
        *failedCall = "RegSetKeySecurity";
        result = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor);
    } else {
        // Also for a key that existed: whoever made it, it is ours to guard.
        // The service's own account reads it at a start of the service;
        // neither -install's administrator nor a -console run needs an
        // entry of its own.
        result = completeKeyAccess(key, canWrite, !create && !serviceContext.consoleMode, failedCall);
    }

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
