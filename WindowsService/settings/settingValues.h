#pragma once
// Every setting as the administrator's commands see it: what is stored,
// what is in force and why (-show, -get), and a new value from the command
// line, judged by the very rules the service reads it with and stored in
// the type the table says (-set, -unset). A secret leaves here only masked,
// except on its way into the registry.

#include <windows.h>

#include "settingsTable.h"

// What stands for a secret wherever a command shows one: always the same,
// so not even its length shows.
const char secretMask[] = "********";

struct setting_view {
    setting_id id;
    setting_source source;
    char problem[192];    // sourceInvalid, sourceUnreadable: what is wrong
    DWORD storedType;     // REG_NONE when nothing is stored (or it could not be read)
    char* stored;         // the bytes stored, masked where secret, two NULs after them; null: none
    DWORD storedSize;
    bool masked;          // something of what is stored was masked
    // The value in force: a number kind's in its unit; a text kind's (into
    // stored) or null when none: a list's strings each end with a NUL, and
    // one more NUL ends the list.
    DWORD number;
    const char* text;
};

// Reads the setting as the service would, without a report. False only
// when no memory could be had. Release every view.
bool viewSetting(setting_id id, setting_view* view);
void releaseSettingView(setting_view* view);

// A text of the setting as a command may show it: a copy (null: no
// memory) with the setting's secret masked; free it.
char* shownText(setting_id id, const char* text);

// A value as it is stored: its type and bytes.
struct setting_value {
    DWORD type;
    char* data;
    DWORD size;
};

// The value the words stand for (a list takes each word as one string,
// every other kind one word), judged as the service would read it. False,
// with what is wrong in problem, when the service would not use it as it
// stands. Not for the four text numbers, whose commands have rules of their
// own. Release every value (a secret's bytes are wiped).
bool encodeSettingValue(setting_id id, char* const* words, int count, setting_value* value, char* problem,
                        size_t problemSize);
void releaseSettingValue(setting_value* value);

// Stores a value under the service's key, or in its guarded subkey;
// failures are printed, with the failed call's error as the last error.
bool storeSettingValue(setting_id id, const setting_value* value);

// Removes a stored value, so its default applies. False with
// ERROR_FILE_NOT_FOUND when nothing was stored; other failures are printed.
bool removeSettingValue(setting_id id);
