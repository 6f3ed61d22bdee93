#pragma once
// File and text helpers shared by the test programs.

#include <windows.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

// The whole file, or an empty text when it cannot be opened. Every sharing
// mode is granted: the file may still be held by the process under test.
inline std::string readFile(const std::string& path)
{
    std::string text;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return text;
    }
    std::vector<char> buffer(1 << 16);
    DWORD got = 0;
    while (ReadFile(file, buffer.data(), (DWORD)buffer.size(), &got, NULL) && got > 0) {
        text.append(buffer.data(), got);
    }
    CloseHandle(file);
    return text;
}

// One field of each line of the sample launcher's -record file: 0 the kind
// (start or stop), 1 the process id, 2 the current directory.
inline std::vector<std::string> recordFileField(const std::string& path, int field)
{
    std::vector<std::string> found;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        for (int i = 0; i <= field; i++) {
            words >> word;
        }
        found.push_back(word);
    }
    return found;
}

// The size of the file, or 0 when it cannot be read.
inline ULONGLONG fileSize(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        return 0;
    }
    return ((ULONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

// The numbered lines the sample launcher writes for -outbytes/-errbytes:
// "%08lu ", filler up to 63 bytes (its first letters replaced by -tag),
// LF; cut to n bytes.
inline std::string numberedLines(size_t n, const std::string& tag = "")
{
    std::string filler = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzab\n";
    filler.replace(0, tag.size(), tag);
    std::string text;
    for (unsigned long line = 0; text.size() < n; line++) {
        char number[16];
        snprintf(number, sizeof number, "%08lu ", line);
        text += number;
        text += filler;
    }
    text.resize(n);
    return text;
}
