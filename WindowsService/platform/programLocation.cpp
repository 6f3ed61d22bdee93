#include "programLocation.h"

#include <mbstring.h>
#include <string.h>

#include "serviceContext.h"
#include "textBuffers.h"

// Copies count bytes of src into a part buffer, cutting what does not fit
// (a part of a path of at most 259 bytes always fits).
static void copyPart(char* dest, size_t size, const char* src, size_t count)
{
    if (count >= size) {
        count = size - 1;
    }
    memcpy(dest, src, count);
    dest[count] = '\0';
}

void splitPath(const char* path, path_parts* parts)
{
    const unsigned char* text = (const unsigned char*)path;
    size_t length = strlen(path);
    size_t start = 0;
    parts->drive[0] = '\0';
    if (length >= 2 && text[1] == ':' && !_ismbblead(text[0])) {
        copyPart(parts->drive, sizeof(parts->drive), path, 2);
        start = 2;
    }

    // One pass over whole characters, so a trail byte is never taken for a
    // backslash or a dot.
    const unsigned char* nameStart = text + start;
    const unsigned char* lastDot = NULL;
    for (const unsigned char* p = text + start; *p != '\0'; p = _mbsinc(p)) {
        if (*p == '\\' || *p == '/') {
            nameStart = p + 1;
            lastDot = NULL;
        } else if (*p == '.') {
            lastDot = p;
        }
    }
    copyPart(parts->directory, sizeof(parts->directory), path + start,
             (size_t)(nameStart - (text + start)));
    const unsigned char* nameEnd = lastDot != NULL ? lastDot : text + length;
    copyPart(parts->baseName, sizeof(parts->baseName), (const char*)nameStart,
             (size_t)(nameEnd - nameStart));
    copyPart(parts->extension, sizeof(parts->extension), (const char*)nameEnd,
             (size_t)(text + length - nameEnd));
}

char* getProgramDirectory(char* out)
{
    path_parts parts;
    splitPath(serviceContext.modulePath, &parts);
    size_t length = strlen(parts.directory);
    if (length > 0 && parts.directory[length - 1] == '\\') {
        parts.directory[length - 1] = '\0';
    }
    formatText(out, contextStringSize, "%s%s", parts.drive, parts.directory);
    return out;
}

char* getServerProgramName(char* out)
{
    path_parts parts;
    splitPath(serviceContext.modulePath, &parts);
    unsigned char* svc = _mbsstr((unsigned char*)parts.baseName, (const unsigned char*)"svc");
    if (svc != NULL) {
        *svc = '\0';
    }
    formatText(out, contextStringSize, "%s%s", parts.baseName, parts.extension);
    return out;
}

char* getMessageFilePath(char* out)
{
    path_parts parts;
    splitPath(serviceContext.modulePath, &parts);
    formatText(out, contextStringSize, "%s%s", parts.baseName, "msg.dll");
    return out;
}

bool getRootDirectory(char* out)
{
    getProgramDirectory(out);
    unsigned char* lastBackslash = _mbsrchr((unsigned char*)out, '\\');
    if (lastBackslash != NULL) {
        *lastBackslash = '\0';
        return true;
    }
    out[0] = '\0';
    return false;
}
