#pragma once
// -set and -unset: any setting of the table, by its name.

// -set <setting> <value...> <service>: the words between the setting and
// the service are its value (a list takes each as one string; every other
// setting one word, "-" for a secret: read from standard input, not
// echoed). The value is judged by the rules the service reads it with and
// stored in the table's type, or refused (exit 1) saying why. The four
// text numbers behave as their own commands do (their messages, and the
// reset value stored), except that a refused value always exits 1.
int setSetting(const char* name, char* const* words, int count);

// -unset <setting> <service>: removes the stored value, so that its
// default applies. 0 also when nothing was stored.
int unsetSetting(const char* name);
