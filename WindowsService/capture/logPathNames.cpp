#include "logPathNames.h"

#include <aclapi.h>
#include <mbstring.h>
#include <sddl.h>
#include <string.h>

#include "logFolders.h"
#include "platform/ownAccount.h"
#include "platform/textBuffers.h"

// NT SERVICE\TrustedInstaller, which owns the folders Windows installs.
static const char trustedInstallerSid[] = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Cuts \\?\ (and \\?\UNC\ down to \\) from a final path, in place.
static void plainPath(WCHAR* path)
{
    if (wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
        memmove(path + 2, path + 8, (wcslen(path + 8) + 1) * sizeof(WCHAR));
    } else if (wcsncmp(path, L"\\\\?\\", 4) == 0) {
        memmove(path, path + 4, (wcslen(path + 4) + 1) * sizeof(WCHAR));
    }
}

// The final path of what handle is open on, plain; false when the system
// cannot tell.
static bool finalPath(HANDLE handle, WCHAR* out, DWORD size)
{
    DWORD length = GetFinalPathNameByHandleW(handle, out, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= size) {
        return false;
    }
    plainPath(out);
    return true;
}

static bool samePath(const WCHAR* a, const WCHAR* b)
{
    return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

static bool isSidText(PSID sid, const char* text)
{
    PSID other = NULL;
    bool same = ConvertStringSidToSidA(text, &other) && EqualSid(sid, other);
    LocalFree(other);
    return same;
}

static bool isAdministration(PSID sid)
{
    return sid != NULL && (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
                           isSidText(sid, trustedInstallerSid));
}

// The process's own account.
static bool isOwnAccount(PSID sid)
{
    union {
        SID sid;
        BYTE room[SECURITY_MAX_SID_SIZE];
    } own;
    return sid != NULL && processUserSid(&own.sid) && EqualSid(sid, &own.sid);
}

bool folderSecurityTrusted(PSECURITY_DESCRIPTOR descriptor)
{
    PSID owner = NULL;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) {
        return false;
    }
    if (isAdministration(owner)) {
        return true;
    }
    if (!isOwnAccount(owner)) {
        // Its owner may change its access list at will.
        return false;
    }
    BOOL present = FALSE;
    PACL dacl = NULL;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == NULL) {
        return false;  // no access list: everyone may do anything
    }
    const DWORD changing = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                           GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; i++) {
        ACE_HEADER* header = NULL;
        if (!GetAce(dacl, i, (void**)&header)) {
            return false;
        }
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        ACCESS_ALLOWED_ACE* ace = (ACCESS_ALLOWED_ACE*)header;
        PSID sid = &ace->SidStart;
        if ((ace->Mask & changing) != 0 && !isAdministration(sid) && !isOwnAccount(sid)) {
            return false;
        }
    }
    return true;
}

// Whether the link at path (a folder that is a reparse point) is an
// administrator's.
static bool linkOfAdministrators(const char* path)
{
    HANDLE link = CreateFileA(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (link == INVALID_HANDLE_VALUE) {
        return false;
    }
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    bool trusted = GetSecurityInfo(link, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL,
                                   &descriptor) == ERROR_SUCCESS &&
                   owner != NULL && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                     IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    LocalFree(descriptor);
    CloseHandle(link);
    return trusted;
}

static HANDLE openFolder(const char* path)
{
    return CreateFileA(path, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

static bool toWide(const char* text, WCHAR* out, int size)
{
    return MultiByteToWideChar(CP_ACP, 0, text, -1, out, size) > 0;
}

// Appends text to out (size units in all); false when it does not fit.
static bool appendWide(WCHAR* out, size_t size, const WCHAR* text)
{
    size_t used = wcslen(out);
    size_t more = wcslen(text);
    if (used + more >= size) {
        return false;
    }
    memcpy(out + used, text, (more + 1) * sizeof(WCHAR));
    return true;
}

// Drops the backslash a root comes back with (C:\): the rest adds its own.
static void dropTrailingBackslash(WCHAR* path)
{
    size_t units = wcslen(path);
    if (units > 0 && path[units - 1] == L'\\') {
        path[units - 1] = 0;
    }
}

// The final path of the folder at path, plain, without a trailing backslash.
static bool folderFinalPath(const char* path, WCHAR* out, DWORD size)
{
    HANDLE folder = openFolder(path);
    if (folder == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool told = finalPath(folder, out, size);
    CloseHandle(folder);
    if (told) {
        dropTrailingBackslash(out);
    }
    return told;
}

// Whether the folder at path, a reparse point, leads nowhere but to itself:
// the system finds it under its own name in its parent (a volume mounted
// there, or a reparse point that is no link, such as a cloud file's folder),
// so no one can lead writes elsewhere through it. Wine shows every Unix
// mount point as such a reparse point.
static bool leadsToItself(const char* path)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    char parent[contextStringSize];
    copyText(parent, sizeof(parent), path);
    char* cut = (char*)_mbsrchr((unsigned char*)parent, '\\');
    if (cut == NULL) {
        return false;
    }
    cut[cut == parent + 2 && parent[1] == ':' ? 1 : 0] = '\0';  // the parent of C:\x is C:\, not C:
    WCHAR expected[contextStringSize];
    WCHAR name[MAX_PATH];
    WCHAR actual[contextStringSize];
    return folderFinalPath(parent, expected, contextStringSize) && toWide(found.cFileName, name, MAX_PATH) &&
           appendWide(expected, contextStringSize, L"\\") && appendWide(expected, contextStringSize, name) &&
           folderFinalPath(path, actual, contextStringSize) && samePath(actual, expected);
}

// The log's folder (name->folderPath, a drive's root with its backslash)
// and its file name (name->file) from the full path of logPath; full gets
// that path.
static bool splitLogPath(const char* logPath, log_path_name* name, char* full, size_t fullSize)
{
    DWORD length = GetFullPathNameA(logPath, (DWORD)fullSize, full, NULL);
    char* cut = length > 0 && length < fullSize ? (char*)_mbsrchr((unsigned char*)full, '\\') : NULL;
    if (cut == NULL || !toWide(cut + 1, name->file, contextStringSize)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    *cut = '\0';
    copyText(name->folderPath, sizeof(name->folderPath), full);
    *cut = '\\';
    if (strlen(name->folderPath) == 2 && name->folderPath[1] == ':') {
        appendText(name->folderPath, sizeof(name->folderPath), "\\");  // a log at a drive's root
    }
    return true;
}

// The folders of folderPath that exist, from the root down: a link among
// them must be an administrator's (else false, the link in refusedFolder).
// *existing gets the length of the deepest that exists; below it the path
// is taken as spelt (the writer makes those folders, under these names).
static bool walkExistingFolders(char* folderPath, size_t* existing, char* refusedFolder)
{
    size_t root = pathRootLength(folderPath);
    size_t folderLength = strlen(folderPath);
    *existing = root;
    unsigned char* text = (unsigned char*)folderPath;
    for (unsigned char* p = text + root; *existing < folderLength; p = _mbsinc(p)) {
        if (*p != '\\' && *p != '\0') {
            continue;
        }
        char saved = (char)*p;
        *p = '\0';
        DWORD attributes = GetFileAttributesA(folderPath);
        bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        bool refused = folder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !leadsToItself(folderPath) &&
                       !linkOfAdministrators(folderPath);
        if (refused) {
            copyText(refusedFolder, contextStringSize, folderPath);
        }
        *p = (unsigned char)saved;
        if (refused) {
            return false;
        }
        if (!folder) {
            break;
        }
        *existing = (size_t)(p - text);
        if (saved == '\0') {
            break;
        }
    }
    return true;
}

// name->folder: the deepest existing folder as the system names it (its
// final path), then the rest of folderPath as spelt.
static bool nameFolderAsTheSystemDoes(const char* folderPath, size_t existing, log_path_name* name)
{
    size_t root = pathRootLength(folderPath);
    char deepest[contextStringSize];
    copyText(deepest, sizeof(deepest), folderPath);
    deepest[existing > root ? existing : root] = '\0';
    WCHAR resolved[contextStringSize];
    HANDLE folder = openFolder(deepest);
    bool told = folder != INVALID_HANDLE_VALUE && finalPath(folder, resolved, contextStringSize);
    if (folder != INVALID_HANDLE_VALUE) {
        CloseHandle(folder);
    }
    if (!told && !toWide(deepest, resolved, contextStringSize)) {
        return false;
    }
    dropTrailingBackslash(resolved);
    WCHAR rest[contextStringSize] = {0};
    const char* below = folderPath + (existing > root ? existing : root);
    if (*below != '\0' && *below != '\\') {
        rest[0] = L'\\';
        rest[1] = 0;
    }
    WCHAR belowWide[contextStringSize];
    if (!toWide(below, belowWide, contextStringSize) || !appendWide(rest, contextStringSize, belowWide)) {
        return false;
    }
    name->folder[0] = 0;
    if (!appendWide(name->folder, contextStringSize, resolved) || !appendWide(name->folder, contextStringSize, rest)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

// A file that exists is named by its long name, whichever name reached it.
static void takeLongFileName(const char* full, log_path_name* name)
{
    WCHAR wideFull[contextStringSize];
    if (wcspbrk(name->file, L"*?") != NULL || !toWide(full, wideFull, contextStringSize)) {
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wideFull, &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    FindClose(search);
    if (wcslen(found.cFileName) < contextStringSize) {
        memcpy(name->file, found.cFileName, (wcslen(found.cFileName) + 1) * sizeof(WCHAR));
    }
}

bool resolveLogPathName(const char* logPath, log_path_name* name, folder_refusal* refusal, char* refusedFolder)
{
    *refusal = folderTrusted;
    name->trustedFolderId = 0;
    char full[contextStringSize];
    if (!splitLogPath(logPath, name, full, sizeof(full))) {
        return false;
    }
    size_t existing = 0;
    if (!walkExistingFolders(name->folderPath, &existing, refusedFolder)) {
        *refusal = folderLinkNotAdministrators;
        return false;
    }
    if (!nameFolderAsTheSystemDoes(name->folderPath, existing, name)) {
        return false;
    }
    takeLongFileName(full, name);
    return true;
}

bool checkLogFolder(log_path_name* name, folder_refusal* refusal)
{
    *refusal = folderTrusted;
    HANDLE folder = openFolder(name->folderPath);
    if (folder == INVALID_HANDLE_VALUE) {
        return false;
    }
    WCHAR now[contextStringSize];
    if (finalPath(folder, now, contextStringSize)) {
        dropTrailingBackslash(now);
        if (!samePath(now, name->folder)) {
            *refusal = folderLeadsElsewhere;
        }
    }
    BY_HANDLE_FILE_INFORMATION information;
    ULONGLONG id = 0;
    if (*refusal == folderTrusted && GetFileInformationByHandle(folder, &information)) {
        id = ((ULONGLONG)information.dwVolumeSerialNumber << 32) ^
             (((ULONGLONG)information.nFileIndexHigh << 32) | information.nFileIndexLow);
    }
    // Its security, once for each folder found there: a volume without
    // access lists (FAT) has none to look at, and no links either.
    DWORD volumeFlags = 0;
    if (*refusal == folderTrusted && (id == 0 || id != name->trustedFolderId) &&
        GetVolumeInformationByHandleW(folder, NULL, 0, NULL, NULL, &volumeFlags, NULL, 0) &&
        (volumeFlags & FILE_PERSISTENT_ACLS) != 0) {
        PSECURITY_DESCRIPTOR descriptor = NULL;
        if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, NULL, NULL,
                            NULL, NULL, &descriptor) == ERROR_SUCCESS &&
            !folderSecurityTrusted(descriptor)) {
            *refusal = folderOpenToOthers;
        }
        LocalFree(descriptor);
    }
    if (*refusal == folderTrusted) {
        name->trustedFolderId = id;
    }
    CloseHandle(folder);
    return true;
}

bool fileIsInFolder(HANDLE file, const WCHAR* folder)
{
    WCHAR path[contextStringSize];
    if (!finalPath(file, path, contextStringSize)) {
        return true;
    }
    WCHAR* cut = wcsrchr(path, L'\\');
    if (cut == NULL) {
        return true;
    }
    *cut = 0;
    return samePath(path, folder);
}

const char* folderRefusalText(folder_refusal refusal)
{
    switch (refusal) {
    case folderLinkNotAdministrators:
        return "a link (a junction or a symbolic link) that no administrator made";
    case folderOpenToOthers:
        return "open to changes by others than SYSTEM, the Administrators and the service's account, and owned by none "
               "of SYSTEM and the Administrators";
    case folderLeadsElsewhere:
        return "no longer the folder it was when the service began writing there (a folder on its path was replaced, "
               "by a link or otherwise)";
    case folderTrusted:
        break;
    }
    return "a folder the service can use";
}
