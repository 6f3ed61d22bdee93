#pragma once
// -show and -get: every setting of the table, or one, as the service reads
// it now, with secrets masked.

// -show <service> [-json]: each setting's value in force, where it comes
// from (the registry, the default, or the default or a limit because what
// is stored cannot be used, and why), what is stored, its registry type,
// unit and limits. 0, or 1 when the service cannot be found.
int showSettings(bool json);

// -get <setting> <service>: the value in force alone, as a script takes
// it: a number in its unit, a text, a list one string a line, nothing when
// there is none. 0, or 1 when the setting or the service is unknown or the
// value could not be read.
int getSetting(const char* name);
