#include "ownAccount.h"

#include <sddl.h>

#include "textBuffers.h"

bool ownAccountSid(PSID sid)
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
    bool told = GetTokenInformation(token, TokenUser, &owner, sizeof(owner), &length) &&
                !IsWellKnownSid(owner.user.User.Sid, WinLocalSystemSid) &&
                CopySid(SECURITY_MAX_SID_SIZE, sid, owner.user.User.Sid);
    CloseHandle(token);
    return told;
}

bool ownAccountSidText(char* out, size_t size)
{
    union {
        SID sid;
        BYTE room[SECURITY_MAX_SID_SIZE];
    } own;
    char* text = NULL;
    bool told = ownAccountSid(&own.sid) && ConvertSidToStringSidA(&own.sid, &text) && copyText(out, size, text);
    LocalFree(text);
    return told;
}
