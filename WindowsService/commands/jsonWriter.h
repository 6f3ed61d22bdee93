#pragma once
// JSON for scripts, written straight to a stream: one object per command,
// members in a fixed order, names as the guide's schemas give them. Text
// of the ANSI code page goes out as pure ASCII (every other character a
// \u escape), so no console or pipe encoding can change what a script
// parses. Times are ISO 8601 in UTC.

#include <windows.h>

#include <stdio.h>

const int jsonDeepest = 8;

struct json_writer {
    FILE* out;
    int depth;
    bool hasMembers[jsonDeepest + 1];  // per open object or array: a comma goes before the next
};

void beginJson(json_writer* writer, FILE* out);
// Ends the outermost object with a line break.
void endJson(json_writer* writer);

// name is the member's name inside an object, null inside an array.
void jsonBeginObject(json_writer* writer, const char* name);
void jsonEndObject(json_writer* writer);
void jsonBeginArray(json_writer* writer, const char* name);
void jsonEndArray(json_writer* writer);

void jsonText(json_writer* writer, const char* name, const char* text);  // null text: null
void jsonNumber(json_writer* writer, const char* name, ULONGLONG number);
void jsonBool(json_writer* writer, const char* name, bool value);
void jsonNull(json_writer* writer, const char* name);
// A FILETIME count (100 ns since 1601, UTC) as "2024-05-01T12:00:00.123Z";
// 0 is null.
void jsonTime(json_writer* writer, const char* name, ULONGLONG fileTime);

// The same time as text, for people: "2024-05-01 12:00:00.123 UTC" in out
// (at least 32 bytes); empty for 0.
void formatUtcTime(ULONGLONG fileTime, char* out, size_t size);
