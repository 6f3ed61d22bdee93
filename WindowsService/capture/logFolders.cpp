#include "logFolders.h"

#include <ctype.h>
#include <mbstring.h>
#include <sddl.h>
#include <string.h>

#include "platform/eventLog.h"
#include "platform/ownAccount.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"

// Steps over one component of a path and the backslash that ends it.
static const unsigned char* skipComponent(const unsigned char* p)
{
    while (*p != '\0' && *p != '\\') {
        p = _mbsinc(p);
    }
    return *p == '\\' ? p + 1 : p;
}

static bool startsWithText(const unsigned char* text, const char* prefix)
{
    return _strnicmp((const char*)text, prefix, strlen(prefix)) == 0;
}

size_t pathRootLength(const char* fullPath)
{
    const unsigned char* text = (const unsigned char*)fullPath;
    const unsigned char* p = text;
    bool share = false;
    if (startsWithText(p, "\\\\?\\") || startsWithText(p, "\\\\.\\")) {
        p += 4;
        if (startsWithText(p, "UNC\\")) {
            p += 4;
            share = true;
        } else if (isalpha(p[0]) && p[1] == ':') {
            p += p[2] == '\\' ? 3 : 2;
        } else {
            // A volume name (Volume{...}) or a device: its first component.
            p = skipComponent(p);
        }
    } else if (p[0] == '\\' && p[1] == '\\') {
        p += 2;
        share = true;
    } else if (isalpha(p[0]) && p[1] == ':') {
        p += p[2] == '\\' ? 3 : 2;
    } else if (p[0] == '\\') {
        p += 1;
    }
    if (share) {
        // \\server\share\: neither can be made by CreateDirectory.
        p = skipComponent(skipComponent(p));
    }
    return (size_t)(p - text);
}

// Built once and kept for the process's life: every log folder gets it.
static INIT_ONCE folderSecurityMade = INIT_ONCE_STATIC_INIT;
static PSECURITY_DESCRIPTOR folderSecurity = NULL;

static BOOL CALLBACK makeFolderSecurity(PINIT_ONCE, PVOID, PVOID*)
{
    // Users may read and list (FRFX); no one else gets in. An account that
    // cannot be told gets no entry of its own: as LocalSystem or an
    // administrator the service needs none.
    char sddl[512] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";
    char own[256];
    char entry[300];
    if (ownAccountSidText(own, sizeof(own)) && formatText(entry, sizeof(entry), "(A;OICI;FA;;;%s)", own)) {
        appendText(sddl, sizeof(sddl), entry);
    }
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &folderSecurity, NULL)) {
        folderSecurity = NULL;
    }
    return TRUE;
}

// Makes one folder, or finds it there.
static bool makeFolder(const char* folder, SECURITY_ATTRIBUTES* security)
{
    if (security->lpSecurityDescriptor == NULL) {
        // Without its own security no folder is made (it would inherit the
        // parent's, which may let others plant links in it); one that is
        // there is used.
        DWORD attributes = GetFileAttributesA(folder);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            SetLastError(ERROR_INVALID_SECURITY_DESCR);
            return false;
        }
        return true;
    }
    return win32.CreateDirectoryA(folder, security) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool makeParentDirectories(const char* path, char* failed)
{
    char fullPath[contextStringSize];
    DWORD length = GetFullPathNameA(path, sizeof(fullPath), fullPath, NULL);
    if (length == 0 || length >= sizeof(fullPath)) {
        copyText(failed, contextStringSize, path);
        return false;
    }
    // Only folders below the root are attempted: the drive, the share of a
    // UNC path, or either behind \\?\, which cannot be created and whose
    // names (\\server, \\?) are no folders at all. Whole characters are
    // stepped over so a trail byte is never taken for a backslash.
    InitOnceExecuteOnce(&folderSecurityMade, makeFolderSecurity, NULL, NULL);
    SECURITY_ATTRIBUTES security = {sizeof(security), folderSecurity, FALSE};
    unsigned char* text = (unsigned char*)fullPath;
    size_t rootLength = pathRootLength(fullPath);
    for (unsigned char* p = text + rootLength; *p != '\0'; p = _mbsinc(p)) {
        if (*p != '\\') {
            continue;
        }
        *p = '\0';
        if (!makeFolder(fullPath, &security)) {
            copyText(failed, contextStringSize, fullPath);
            return false;
        }
        *p = '\\';
    }
    return true;
}

bool createParentDirectories(const char* path)
{
    char failed[contextStringSize];
    if (!makeParentDirectories(path, failed)) {
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_DIRECTORY_NOT_CREATED, 2, failed, path);
        return false;
    }
    return true;
}
