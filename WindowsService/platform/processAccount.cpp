#include "processAccount.h"

#include <windows.h>
#include <sddl.h>

#include "textBuffers.h"

bool ownAccountSid(char* out, size_t size)
{
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    union {
        TOKEN_USER user;
        BYTE room[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } owner;
    DWORD length = 0;
    char* text = NULL;
    bool told = GetTokenInformation(token, TokenUser, &owner, sizeof(owner), &length) &&
                !IsWellKnownSid(owner.user.User.Sid, WinLocalSystemSid) &&
                ConvertSidToStringSidA(owner.user.User.Sid, &text) && copyText(out, size, text);
    LocalFree(text);
    CloseHandle(token);
    return told;
}
