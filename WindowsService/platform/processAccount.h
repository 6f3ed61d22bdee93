#pragma once
// The account this process runs under, for the access lists of what the
// service makes for itself (log folders, its facts key).

#include <stddef.h>

// The account's SID as a string ("S-1-5-21-...") in out, unless it is
// SYSTEM (which every such list names anyway); false then, or when it
// cannot be told.
bool ownAccountSid(char* out, size_t size);
