#include "logFileGuards.h"

#include <string.h>

#include "logPathNames.h"
#include "platform/serviceContext.h"
#include "platform/win32Calls.h"

HANDLE openUnlinkedFile(const char* path, DWORD access, DWORD disposition, file_refusal* refusal)
{
    return openUnlinkedFileSharing(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                                   refusal);
}

HANDLE openUnlinkedFileSharing(const char* path, DWORD access, DWORD share, DWORD disposition, file_refusal* refusal)
{
    *refusal = refusalNone;
    SECURITY_ATTRIBUTES security = {sizeof(security), NULL, FALSE};
    HANDLE file = win32.CreateFileA(path, access, share, &security, disposition,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return file;
    }
    // A file that cannot be looked at is not acted on either.
    BY_HANDLE_FILE_INFORMATION information;
    if (!win32.GetFileInformationByHandle(file, &information)) {
        DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        *refusal = refusalReparsePoint;
    } else if (information.nNumberOfLinks > 1) {
        *refusal = refusalHardLinks;
    }
    if (*refusal != refusalNone) {
        CloseHandle(file);
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// Opens path for its rename or deletion, held to folder when one is given.
static HANDLE openToChange(const char* path, const WCHAR* folder, file_refusal* refusal)
{
    HANDLE file = openUnlinkedFile(path, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_EXISTING, refusal);
    if (file != INVALID_HANDLE_VALUE && folder != NULL && !fileIsInFolder(file, folder)) {
        CloseHandle(file);
        *refusal = refusalOutsideFolder;
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

bool renameUnlinkedFile(const char* from, const char* to, file_refusal* refusal, const WCHAR* folder)
{
    // The new name, whole, as the rename takes it: a full path in UTF-16.
    struct {
        FILE_RENAME_INFO info;
        WCHAR room[contextStringSize];
    } renameInfo;
    ZeroMemory(&renameInfo, sizeof(renameInfo));
    int units = MultiByteToWideChar(CP_ACP, 0, to, -1, renameInfo.info.FileName, contextStringSize);
    if (units == 0) {
        *refusal = refusalNone;
        return false;
    }
    renameInfo.info.ReplaceIfExists = FALSE;
    renameInfo.info.FileNameLength = (DWORD)(units - 1) * sizeof(WCHAR);
    HANDLE file = openToChange(from, folder, refusal);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    // The new name is found by the system at the rename itself: a folder
    // swapped after the look above could still take this file, never
    // another one it holds.
    bool renamed = win32.SetFileInformationByHandle(file, FileRenameInfo, &renameInfo, sizeof(renameInfo)) != FALSE;
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return renamed;
}

bool deleteUnlinkedFile(const char* path, file_refusal* refusal, const WCHAR* folder)
{
    HANDLE file = openToChange(path, folder, refusal);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    bool deleted = win32.SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return deleted;
}

const char* refusalText(file_refusal refusal)
{
    switch (refusal) {
    case refusalReparsePoint:
        return "a reparse point (a symbolic link or a junction)";
    case refusalHardLinks:
        return "a file with more than one name (a hard link)";
    case refusalOutsideFolder:
        return "in another folder than the log's (a folder on its path was replaced, by a link or otherwise)";
    case refusalNone:
        break;
    }
    return "an ordinary file";
}
