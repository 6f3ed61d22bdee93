#pragma once
// The account this process runs under: the service's own account when the
// service control manager started it (LocalSystem, NetworkService, NT
// SERVICE\<name>, a domain account), the administrator's under -console. The
// objects the service makes for itself and its server name it beside SYSTEM
// and the Administrators, so a service that runs as neither can still use
// them.

#include <windows.h>

// The SID of the process's user in sid (SECURITY_MAX_SID_SIZE bytes),
// SYSTEM included; false when it cannot be told.
bool processUserSid(PSID sid);
// The account's SID in sid (SECURITY_MAX_SID_SIZE bytes). False when it is
// SYSTEM (which every such access list names anyway) or cannot be told.
bool ownAccountSid(PSID sid);

// The same as an SDDL string in out.
bool ownAccountSidText(char* out, size_t size);

// The account's name as Windows shows it (DOMAIN\name, NT AUTHORITY\SYSTEM
// included), or its SID where no name is found, for events.
void ownAccountName(char* out, size_t size);
