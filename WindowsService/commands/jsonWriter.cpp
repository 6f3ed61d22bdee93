#include "jsonWriter.h"

#include <stdlib.h>
#include <string.h>

#include "platform/textBuffers.h"

void beginJson(json_writer* writer, FILE* out)
{
    writer->out = out;
    writer->depth = 0;
    writer->hasMembers[0] = false;
}

void endJson(json_writer* writer)
{
    fputc('\n', writer->out);
    fflush(writer->out);
}

// The character as an escape of four hex digits.
static void writeEscape(FILE* out, unsigned code)
{
    fprintf(out, "\\u%04x", code & 0xFFFF);
}

// A string literal: the text's characters as UTF-16 code units, ASCII as it
// stands but for the ones JSON must escape.
static void writeString(FILE* out, const char* text)
{
    fputc('"', out);
    int units = MultiByteToWideChar(CP_ACP, 0, text, -1, NULL, 0);
    WCHAR* wide = units > 0 ? (WCHAR*)malloc(sizeof(WCHAR) * (size_t)units) : NULL;
    if (wide == NULL || MultiByteToWideChar(CP_ACP, 0, text, -1, wide, units) == 0) {
        // Nothing sensible to convert: the bytes, non-ASCII ones as escapes
        // of their code-page values.
        for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; p++) {
            if (*p < 0x20 || *p >= 0x7F || *p == '"' || *p == '\\') {
                writeEscape(out, *p);
            } else {
                fputc(*p, out);
            }
        }
    } else {
        for (int i = 0; wide[i] != 0; i++) {
            WCHAR c = wide[i];
            if (c == '"' || c == '\\') {
                fputc('\\', out);
                fputc((char)c, out);
            } else if (c == '\n') {
                fputs("\\n", out);
            } else if (c == '\r') {
                fputs("\\r", out);
            } else if (c == '\t') {
                fputs("\\t", out);
            } else if (c < 0x20 || c >= 0x7F) {
                writeEscape(out, c);
            } else {
                fputc((char)c, out);
            }
        }
    }
    free(wide);
    fputc('"', out);
}

// The comma and the name before a member.
static void beginMember(json_writer* writer, const char* name)
{
    if (writer->hasMembers[writer->depth]) {
        fputs(", ", writer->out);
    }
    writer->hasMembers[writer->depth] = true;
    if (name != NULL) {
        writeString(writer->out, name);
        fputs(": ", writer->out);
    }
}

static void openNested(json_writer* writer, const char* name, char bracket)
{
    beginMember(writer, name);
    fputc(bracket, writer->out);
    if (writer->depth < jsonDeepest) {
        writer->depth++;
    }
    writer->hasMembers[writer->depth] = false;
}

static void closeNested(json_writer* writer, char bracket)
{
    fputc(bracket, writer->out);
    if (writer->depth > 0) {
        writer->depth--;
    }
}

void jsonBeginObject(json_writer* writer, const char* name)
{
    openNested(writer, name, '{');
}

void jsonEndObject(json_writer* writer)
{
    closeNested(writer, '}');
}

void jsonBeginArray(json_writer* writer, const char* name)
{
    openNested(writer, name, '[');
}

void jsonEndArray(json_writer* writer)
{
    closeNested(writer, ']');
}

void jsonText(json_writer* writer, const char* name, const char* text)
{
    beginMember(writer, name);
    if (text == NULL) {
        fputs("null", writer->out);
    } else {
        writeString(writer->out, text);
    }
}

void jsonNumber(json_writer* writer, const char* name, ULONGLONG number)
{
    beginMember(writer, name);
    fprintf(writer->out, "%llu", (unsigned long long)number);
}

void jsonBool(json_writer* writer, const char* name, bool value)
{
    beginMember(writer, name);
    fputs(value ? "true" : "false", writer->out);
}

void jsonNull(json_writer* writer, const char* name)
{
    beginMember(writer, name);
    fputs("null", writer->out);
}

static bool utcParts(ULONGLONG fileTime, SYSTEMTIME* parts)
{
    FILETIME time;
    time.dwLowDateTime = (DWORD)fileTime;
    time.dwHighDateTime = (DWORD)(fileTime >> 32);
    return fileTime != 0 && FileTimeToSystemTime(&time, parts);
}

void jsonTime(json_writer* writer, const char* name, ULONGLONG fileTime)
{
    SYSTEMTIME parts;
    if (!utcParts(fileTime, &parts)) {
        jsonNull(writer, name);
        return;
    }
    char text[40];
    formatText(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", parts.wYear, parts.wMonth, parts.wDay,
               parts.wHour, parts.wMinute, parts.wSecond, parts.wMilliseconds);
    jsonText(writer, name, text);
}

void formatUtcTime(ULONGLONG fileTime, char* out, size_t size)
{
    SYSTEMTIME parts;
    if (!utcParts(fileTime, &parts)) {
        copyText(out, size, "");
        return;
    }
    formatText(out, size, "%04u-%02u-%02u %02u:%02u:%02u.%03u UTC", parts.wYear, parts.wMonth, parts.wDay,
               parts.wHour, parts.wMinute, parts.wSecond, parts.wMilliseconds);
}
