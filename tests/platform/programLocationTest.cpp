#include <gtest/gtest.h>

#include <mbctype.h>
#include <string.h>

#include <string>

#include "platform/programLocation.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"

namespace {

struct location_case {
    const char* modulePath;
    const char* programDirectory;
    const char* serverProgram;
    const char* messageFile;
    const char* rootDirectory;
    bool hasRoot;
};

const location_case locationCases[] = {
    {"C:\\inst\\bin\\xyzsvc.exe", "C:\\inst\\bin", "xyz.exe", "xyzsvcmsg.dll", "C:\\inst", true},
    // "svc" cuts everything after it, not just the three letters.
    {"C:\\inst\\bin\\xyzsvcfoo.exe", "C:\\inst\\bin", "xyz.exe", "xyzsvcfoomsg.dll", "C:\\inst", true},
    // The search is case-sensitive.
    {"C:\\inst\\bin\\xyzSvc.exe", "C:\\inst\\bin", "xyzSvc.exe", "xyzSvcmsg.dll", "C:\\inst", true},
    {"C:\\inst\\bin\\orva.exe", "C:\\inst\\bin", "orva.exe", "orvamsg.dll", "C:\\inst", true},
    // Drive root: one backslash removed, no parent.
    {"C:\\xyzsvc.exe", "C:", "xyz.exe", "xyzsvcmsg.dll", "", false},
    {"C:\\inst\\bin\\xyzsvc", "C:\\inst\\bin", "xyz", "xyzsvcmsg.dll", "C:\\inst", true},
    // A dot in a directory is not the extension.
    {"C:\\in.st\\bin\\orvasvc", "C:\\in.st\\bin", "orva", "orvasvcmsg.dll", "C:\\in.st", true},
    {"\\\\server\\share\\bin\\orvasvc.exe", "\\\\server\\share\\bin", "orva.exe", "orvasvcmsg.dll",
     "\\\\server\\share", true},
};

class ProgramLocation : public ::testing::TestWithParam<location_case> {};

TEST_P(ProgramLocation, DerivesNamesFromModulePath)
{
    const location_case& c = GetParam();
    resetServiceContext();
    ASSERT_TRUE(copyText(serviceContext.modulePath, contextStringSize, c.modulePath));
    char out[contextStringSize];
    EXPECT_STREQ(c.programDirectory, getProgramDirectory(out));
    EXPECT_STREQ(c.serverProgram, getServerProgramName(out));
    EXPECT_STREQ(c.messageFile, getMessageFilePath(out));
    EXPECT_EQ(c.hasRoot, getRootDirectory(out));
    EXPECT_STREQ(c.rootDirectory, out);
}

INSTANTIATE_TEST_SUITE_P(Paths, ProgramLocation, ::testing::ValuesIn(locationCases));

TEST(ProgramLocationLimits, LongBaseNameNeverOverrunsTheMessageFileName)
{
    resetServiceContext();
    std::string path = "C:\\" + std::string(250, 'a') + "svc";
    ASSERT_TRUE(copyText(serviceContext.modulePath, contextStringSize, path.c_str()));
    char out[contextStringSize + 16];
    memset(out, 'X', sizeof(out));
    getMessageFilePath(out);
    // Too long for a 260-byte name: refused as empty, nothing past the buffer.
    EXPECT_STREQ("", out);
    EXPECT_EQ('X', out[contextStringSize]);
}

TEST(ProgramLocationLimits, DoubleByteTrailBytesAreNotSeparators)
{
    // In code page 932 the trail byte of 0x95 0x5C is a backslash.
    ASSERT_EQ(0, _setmbcp(932));
    resetServiceContext();
    ASSERT_TRUE(copyText(serviceContext.modulePath, contextStringSize, "C:\\a\x95\x5C" "b\\xsvc.exe"));
    char out[contextStringSize];
    EXPECT_STREQ("C:\\a\x95\x5C" "b", getProgramDirectory(out));
    EXPECT_STREQ("x.exe", getServerProgramName(out));
    _setmbcp(_MB_CP_ANSI);
}

}  // namespace
