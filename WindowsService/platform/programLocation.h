#pragma once
// Names derived from our own file, modulePath: everything the controller
// works with lives beside it. Each out buffer holds contextStringSize bytes.

// C:\inst\bin\xyzsvc.exe gives C:\inst\bin.
char* getProgramDirectory(char* out);

// C:\inst\bin\xyzsvc.exe gives xyz.exe: the base name cut at its first "svc".
char* getServerProgramName(char* out);

// C:\inst\bin\xyzsvc.exe gives xyzsvcmsg.dll (no directory). Empty when the
// name would not fit.
char* getMessageFilePath(char* out);

// C:\inst\bin\xyzsvc.exe gives C:\inst; false (and empty) without a parent.
bool getRootDirectory(char* out);

// The four parts of a path, split the way the runtime's _splitpath does,
// multi-byte aware in the ANSI code page.
const int pathPartSize = 256;
struct path_parts {
    char drive[3];
    char directory[pathPartSize];
    char baseName[pathPartSize];
    char extension[pathPartSize];
};
void splitPath(const char* path, path_parts* parts);
