// registryedit.exe: sets, reads and deletes registry values for a test, one
// request per line on standard input, its fields separated by TAB, one
// answer line each, until standard input ends. One process serves a whole
// test program, where each `reg` is a Wine process of its own.
//   set    KEY VALUE KIND DATA  OK | ERROR <code>
//   query  KEY VALUE            VALUE <kind> <data> | NONE <code>
//   delete KEY VALUE            OK | ERROR <code>    (the value)
//   remove KEY                  OK | ERROR <code>    (the key and all below)
//   exists KEY                  OK | NONE <code>
// KEY begins with HKLM\ or HKCU\. KIND is REG_SZ, REG_EXPAND_SZ, REG_DWORD
// (DATA in decimal) or REG_MULTI_SZ (strings separated by \0, as reg.exe
// takes them). DATA is the rest of the line, TABs and all. A value of
// another kind is answered UNSUPPORTED: the caller asks reg.exe instead.
// Data is printed as `reg query` prints it: a DWORD as 0x<hex>, the
// strings of a list joined by \0.

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

static bool openRoot(const char* path, HKEY* root, const char** subKey)
{
    if (_strnicmp(path, "HKLM\\", 5) == 0) {
        *root = HKEY_LOCAL_MACHINE;
    } else if (_strnicmp(path, "HKCU\\", 5) == 0) {
        *root = HKEY_CURRENT_USER;
    } else {
        return false;
    }
    *subKey = path + 5;
    return true;
}

// The request's key, split into its root and the rest; false (answered
// UNSUPPORTED) when the request has not count fields or the key no known root.
static bool requestKey(const std::vector<std::string>& request, size_t count, HKEY* root, const char** subKey)
{
    if (request.size() != count || !openRoot(request[1].c_str(), root, subKey)) {
        printf("UNSUPPORTED\n");
        return false;
    }
    return true;
}

// OK, or ERROR with the call's code; NONE instead of ERROR where the
// request asks whether something is there.
static void answer(LONG error, const char* failure = "ERROR")
{
    if (error != ERROR_SUCCESS) {
        printf("%s %ld\n", failure, error);
    } else {
        printf("OK\n");
    }
}

static std::vector<std::string> fields(char* line, size_t most)
{
    std::vector<std::string> found;
    char* at = line;
    while (found.size() + 1 < most) {
        char* tab = strchr(at, '\t');
        if (tab == NULL) {
            break;
        }
        found.push_back(std::string(at, tab - at));
        at = tab + 1;
    }
    found.push_back(at);
    return found;
}

static LONG setValue(HKEY key, const std::string& value, const std::string& kind, const std::string& data,
                     bool* supported)
{
    *supported = true;
    if (kind == "REG_SZ" || kind == "REG_EXPAND_SZ") {
        return RegSetValueExA(key, value.c_str(), 0, kind == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ,
                              (const BYTE*)data.c_str(), (DWORD)data.size() + 1);
    }
    if (kind == "REG_DWORD") {
        char* end = NULL;
        unsigned long long number = _strtoui64(data.c_str(), &end, 10);
        if (data.empty() || *end != '\0' || number > 0xFFFFFFFFull || data[0] == '-' || data[0] == '+') {
            *supported = false;
            return ERROR_INVALID_DATA;
        }
        DWORD dword = (DWORD)number;
        return RegSetValueExA(key, value.c_str(), 0, REG_DWORD, (const BYTE*)&dword, sizeof dword);
    }
    if (kind == "REG_MULTI_SZ") {
        std::string list;
        size_t at = 0;
        for (;;) {
            size_t separator = data.find("\\0", at);
            std::string item = data.substr(at, separator == std::string::npos ? std::string::npos : separator - at);
            if (item.empty()) {
                *supported = false;  // reg.exe's own rules for empty strings
                return ERROR_INVALID_DATA;
            }
            list += item;
            list += '\0';
            if (separator == std::string::npos) {
                break;
            }
            at = separator + 2;
        }
        list += '\0';
        return RegSetValueExA(key, value.c_str(), 0, REG_MULTI_SZ, (const BYTE*)list.data(), (DWORD)list.size());
    }
    *supported = false;
    return ERROR_INVALID_DATA;
}

static void set(const std::vector<std::string>& request)
{
    HKEY root;
    const char* subKey;
    if (!requestKey(request, 5, &root, &subKey)) {
        return;
    }
    HKEY key;
    LONG error = RegCreateKeyExA(root, subKey, 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL);
    bool supported = true;
    if (error == ERROR_SUCCESS) {
        error = setValue(key, request[2], request[3], request[4], &supported);
        RegCloseKey(key);
    }
    if (!supported) {
        printf("UNSUPPORTED\n");
    } else {
        answer(error);
    }
}

static void query(const std::vector<std::string>& request)
{
    HKEY root;
    const char* subKey;
    if (!requestKey(request, 3, &root, &subKey)) {
        return;
    }
    HKEY key;
    LONG error = RegOpenKeyExA(root, subKey, 0, KEY_QUERY_VALUE, &key);
    if (error != ERROR_SUCCESS) {
        printf("NONE %ld\n", error);
        return;
    }
    DWORD type = 0;
    DWORD size = 0;
    error = RegQueryValueExA(key, request[2].c_str(), NULL, &type, NULL, &size);
    std::vector<char> data(size + 2, '\0');
    if (error == ERROR_SUCCESS) {
        error = RegQueryValueExA(key, request[2].c_str(), NULL, &type, (BYTE*)data.data(), &size);
    }
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) {
        printf("NONE %ld\n", error);
        return;
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        printf("VALUE\t%s\t%s\n", type == REG_SZ ? "REG_SZ" : "REG_EXPAND_SZ", data.data());
    } else if (type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD dword;
        memcpy(&dword, data.data(), sizeof dword);
        printf("VALUE\tREG_DWORD\t0x%lx\n", (unsigned long)dword);
    } else if (type == REG_MULTI_SZ) {
        std::string joined;
        for (const char* item = data.data(); item < data.data() + size && *item != '\0'; item += strlen(item) + 1) {
            joined += joined.empty() ? "" : "\\0";
            joined += item;
        }
        printf("VALUE\tREG_MULTI_SZ\t%s\n", joined.c_str());
    } else {
        printf("UNSUPPORTED\n");
    }
}

static void remove(const std::vector<std::string>& request, bool wholeKey)
{
    HKEY root;
    const char* subKey;
    if (!requestKey(request, wholeKey ? 2 : 3, &root, &subKey)) {
        return;
    }
    LONG error;
    if (wholeKey) {
        error = RegDeleteTreeA(root, subKey);
        if (error == ERROR_SUCCESS) {
            error = RegDeleteKeyA(root, subKey);
        }
    } else {
        HKEY key;
        error = RegOpenKeyExA(root, subKey, 0, KEY_SET_VALUE, &key);
        if (error == ERROR_SUCCESS) {
            error = RegDeleteValueA(key, request[2].c_str());
            RegCloseKey(key);
        }
    }
    answer(error);
}

static void exists(const std::vector<std::string>& request)
{
    HKEY root;
    const char* subKey;
    if (!requestKey(request, 2, &root, &subKey)) {
        return;
    }
    HKEY key;
    LONG error = RegOpenKeyExA(root, subKey, 0, KEY_READ, &key);
    if (error == ERROR_SUCCESS) {
        RegCloseKey(key);
    }
    answer(error, "NONE");
}

int main()
{
    static char line[65536];
    while (fgets(line, sizeof line, stdin) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        std::vector<std::string> request = fields(line, 5);
        const std::string& verb = request[0];
        if (verb == "set") {
            set(request);
        } else if (verb == "query") {
            query(request);
        } else if (verb == "delete") {
            remove(request, false);
        } else if (verb == "remove") {
            remove(request, true);
        } else if (verb == "exists") {
            exists(request);
        } else if (!verb.empty()) {
            printf("UNSUPPORTED\n");
        } else {
            continue;
        }
        fflush(stdout);
    }
    return 0;
}
