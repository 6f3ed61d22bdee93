#pragma once
// -starttimeout, -stoptimeout, -logfilesize and -logfileRotationLimit.

#include "settings/settingsTable.h"

int setStartTimeout(const char* text);
int setStopTimeout(const char* text);
int setLogFileSize(const char* text);
int setRotationLimit(const char* text);

// One of the four, for -set: the command of the setting given (one of the
// four text numbers), except that a value too small always gives 1.
int setTextNumber(setting_id id, const char* text);

// The setting a command names (findSetting); false, printed ("Error: there
// is no setting <name>"), when there is none.
bool findNamedSetting(const char* name, setting_id* id);
