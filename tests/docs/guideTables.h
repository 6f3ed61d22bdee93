#pragma once
// Tables of docs/operators-guide.md as the docs tests read them: the rows of
// the markdown table under a header line, cell by cell, with their line.

#include <string>
#include <vector>

#include "testFiles.h"

struct guide_row {
    std::vector<std::string> cells;
    int line;  // in the guide, from 1
};

inline std::string trimmed(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return "";
    }
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

inline std::vector<std::string> tableCells(const std::string& row)
{
    std::vector<std::string> result;
    size_t start = row.find('|');
    while (start != std::string::npos) {
        size_t next = row.find('|', start + 1);
        if (next == std::string::npos) {
            break;
        }
        result.push_back(trimmed(row.substr(start + 1, next - start - 1)));
        start = next;
    }
    return result;
}

// The rows of the table whose header line is header (the separator line
// after it skipped); empty, with the reason in problem, when the guide or
// the table cannot be found.
inline std::vector<guide_row> readGuideTable(const char* guidePath, const std::string& header,
                                             std::string* problem)
{
    std::vector<guide_row> rows;
    std::string guide = readFile(guidePath);
    if (guide.empty()) {
        *problem = std::string("cannot read ") + guidePath;
        return rows;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= guide.size()) {
        size_t end = guide.find('\n', start);
        if (end == std::string::npos) {
            end = guide.size();
        }
        lines.push_back(trimmed(guide.substr(start, end - start)));
        start = end + 1;
    }
    size_t row = 0;
    while (row < lines.size() && lines[row] != header) {
        row++;
    }
    if (row == lines.size()) {
        *problem = "no table with the header " + header;
        return rows;
    }
    for (row += 2; row < lines.size() && !lines[row].empty() && lines[row][0] == '|'; row++) {
        rows.push_back({tableCells(lines[row]), (int)row + 1});
    }
    return rows;
}
