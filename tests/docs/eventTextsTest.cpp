// The event table of docs/operators-guide.md is what administrators read
// beside the Event Viewer: every message of orvasvcmsg.dll must be in it, and
// each must render, with sample insertion strings, exactly as the table says.

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>
#include "guideTables.h"

namespace {

const char* const guidePath = ORVA_GUIDE_PATH;
const char* const tableHeader = "| Identifier | Type | Insertion strings | Raised when | Message text |";

struct guide_event {
    DWORD id;
    std::string type;
    int strings;       // the highest %n named in the insertion strings column
    std::string text;  // the message text, %n as written
    int line;
};

// Numbers of the %n markers in a text, in order of appearance.
std::vector<int> markers(const std::string& text)
{
    std::vector<int> found;
    for (size_t i = 0; i + 1 < text.size(); i++) {
        if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9') {
            found.push_back(atoi(text.c_str() + i + 1));
        }
    }
    return found;
}

// The rows of the event table; failures name the guide's line.
std::vector<guide_event> readEventTable(std::string* problem)
{
    std::vector<guide_event> events;
    for (const guide_row& row : readGuideTable(guidePath, tableHeader, problem)) {
        const std::vector<std::string>& c = row.cells;
        int line = row.line;
        if (c.size() != 5) {
            *problem = "line " + std::to_string(line) + ": expected 5 cells";
            return events;
        }
        guide_event event;
        event.line = line;
        char* rest = NULL;
        event.id = (DWORD)strtoul(c[0].c_str(), &rest, 16);
        if (c[0].compare(0, 2, "0x") != 0 || c[0].size() != 10 || *rest != '\0') {
            *problem = "line " + std::to_string(line) + ": identifier " + c[0];
            return events;
        }
        event.type = c[1];
        std::vector<int> named = markers(c[2]);
        event.strings = 0;
        for (size_t i = 0; i < named.size(); i++) {
            if (named[i] != (int)i + 1) {
                *problem = "line " + std::to_string(line) + ": insertion strings not numbered %1, %2, ...";
                return events;
            }
            event.strings = named[i];
        }
        const std::string& text = c[4];
        if (text.size() < 2 || text.front() != '`' || text.back() != '`') {
            *problem = "line " + std::to_string(line) + ": message text not in backticks";
            return events;
        }
        event.text = text.substr(1, text.size() - 2);
        events.push_back(event);
    }
    return events;
}

// Every message identifier in the DLL's message table.
std::set<DWORD> messageIds(HMODULE module)
{
    std::set<DWORD> ids;
    HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(1), (LPCSTR)RT_MESSAGETABLE);
    if (resource == NULL) {
        return ids;
    }
    HGLOBAL loaded = LoadResource(module, resource);
    const MESSAGE_RESOURCE_DATA* data = (const MESSAGE_RESOURCE_DATA*)LockResource(loaded);
    if (data == NULL) {
        return ids;
    }
    for (DWORD block = 0; block < data->NumberOfBlocks; block++) {
        for (DWORD id = data->Blocks[block].LowId; id <= data->Blocks[block].HighId; id++) {
            ids.insert(id);
        }
    }
    return ids;
}

class EventTexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string problem;
        events = readEventTable(&problem);
        ASSERT_TRUE(problem.empty()) << guidePath << ": " << problem;
        ASSERT_FALSE(events.empty());
        messages = LoadLibraryExA("orvasvcmsg.dll", NULL, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(nullptr, messages) << "orvasvcmsg.dll beside the test, error " << GetLastError();
    }

    void TearDown() override
    {
        if (messages != NULL) {
            FreeLibrary(messages);
        }
    }

    std::vector<guide_event> events;
    HMODULE messages = NULL;
};

TEST_F(EventTexts, GuideListsEveryMessageOnceAndNoOther)
{
    std::map<DWORD, int> inGuide;
    for (const guide_event& event : events) {
        EXPECT_EQ(0u, inGuide.count(event.id)) << "0x" << std::hex << event.id << " listed twice";
        inGuide[event.id] = event.line;
        EXPECT_TRUE(event.type == "Information" || event.type == "Warning" || event.type == "Error")
            << "line " << event.line << ": type " << event.type;
    }
    std::set<DWORD> inFile = messageIds(messages);
    ASSERT_FALSE(inFile.empty()) << "no message table in orvasvcmsg.dll";
    for (DWORD id : inFile) {
        EXPECT_EQ(1u, inGuide.count(id)) << "0x" << std::hex << id << " is in orvasvcmsg.dll, not in the guide";
    }
    for (const auto& entry : inGuide) {
        EXPECT_EQ(1u, inFile.count(entry.first))
            << "0x" << std::hex << entry.first << " (guide line " << std::dec << entry.second
            << ") is not in orvasvcmsg.dll";
    }
}

TEST_F(EventTexts, EveryEventRendersAsTheGuideSays)
{
    // Distinct samples, none a prefix of another, none holding a marker.
    const char* samples[] = {"<first>", "<second>", "<third>", "<fourth>", "<fifth>",
                             "<sixth>", "<seventh>", "<eighth>", "<ninth>", "<tenth>"};
    for (const guide_event& event : events) {
        SCOPED_TRACE("guide line " + std::to_string(event.line));
        ASSERT_LE(event.strings, 10);
        char rendered[2048] = "";
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, messages,
                                      event.id, 0, rendered, sizeof rendered, (va_list*)samples);
        ASSERT_GT(length, 0u) << "0x" << std::hex << event.id << " does not render, error " << std::dec
                              << GetLastError();
        std::string actual = trimmed(rendered);

        // The guide's text with its markers replaced, highest first so %1
        // never eats the start of %10.
        std::string expected = event.text;
        for (int n = 10; n >= 1; n--) {
            std::string marker = "%" + std::to_string(n);
            for (size_t at = expected.find(marker); at != std::string::npos; at = expected.find(marker, at)) {
                expected.replace(at, marker.size(), samples[n - 1]);
                at += strlen(samples[n - 1]);
            }
        }
        EXPECT_EQ(expected, actual) << "0x" << std::hex << event.id;

        // Each insertion string the guide lists shows in the text, and the
        // text asks for none beyond them.
        for (int n = 1; n <= 10; n++) {
            bool listed = n <= event.strings;
            EXPECT_EQ(listed, actual.find(samples[n - 1]) != std::string::npos)
                << "0x" << std::hex << event.id << " and insertion string %" << std::dec << n << ": " << actual;
        }
    }
}

}  // namespace
