#include "ownAccount.h"

#include <sddl.h>

#include "textBuffers.h"

bool processUserSid(PSID sid)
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
                CopySid(SECURITY_MAX_SID_SIZE, sid, owner.user.User.Sid);
    CloseHandle(token);
    return told;
}

bool ownAccountSid(PSID sid)
{
    return processUserSid(sid) && !IsWellKnownSid(sid, WinLocalSystemSid);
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

void ownAccountName(char* out, size_t size)
{
    union {
        SID sid;
        BYTE room[SECURITY_MAX_SID_SIZE];
    } own;
    char name[256];
    char domain[256];
    DWORD nameSize = sizeof(name);
    DWORD domainSize = sizeof(domain);
    SID_NAME_USE use;
    char* text = NULL;
    if (!processUserSid(&own.sid)) {
        copyText(out, size, "(unknown)");
    } else if (LookupAccountSidA(NULL, &own.sid, name, &nameSize, domain, &domainSize, &use)) {
        formatText(out, size, domainSize > 0 ? "%s\\%s" : "%s%s", domain, name);
    } else if (ConvertSidToStringSidA(&own.sid, &text)) {
        copyText(out, size, text);
    } else {
        copyText(out, size, "(unknown)");
    }
    LocalFree(text);
}
