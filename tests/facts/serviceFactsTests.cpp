// The service's facts in Wine's registry: what the setters publish is what
// a reader reads, whole even while the service changes them; the key is
// volatile and guarded; nothing is published under -console.

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "testService.h"
#include "facts/serviceFacts.h"
#include "platform/serviceContext.h"

namespace {

class ServiceFacts : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetServiceContext();
        resetServiceFacts();
        strcpy(serviceContext.serviceName, key.name.c_str());
    }
    void TearDown() override { resetServiceFacts(); }

    service_facts read()
    {
        service_facts facts;
        EXPECT_TRUE(readServiceFacts(&facts));
        return facts;
    }

    std::string factsPath() const { return key.path + "\\" + factsKeyName; }

    test_service_key key{"orvafacts"};
};

TEST_F(ServiceFacts, WhatIsPublishedIsRead)
{
    beginServiceFacts();
    service_facts facts = read();
    EXPECT_EQ(factsVersion, facts.version);
    EXPECT_EQ(GetCurrentProcessId(), facts.controllerProcessId);
    EXPECT_NE(0u, facts.controllerStarted);
    EXPECT_EQ(0u, facts.launches);
    EXPECT_EQ(0u, facts.lastExitTime) << "no end before the first";

    factLogPaths("C:\\logs\\a-out.log", "C:\\logs\\a-err.log");
    factServerLaunched(4242);
    facts = read();
    EXPECT_EQ(4242u, facts.serverProcessId);
    EXPECT_EQ(1u, facts.launches);
    EXPECT_STREQ("start", facts.lastLaunchReason);
    EXPECT_NE(0u, facts.serverStarted);

    factHealthResult(false, 1, "connection refused");
    factHealthResult(false, 2, "connection refused");
    factServerEnded(0xC0000005, "hang");
    factRestartDelay(2000);
    factServerLaunched(4343);
    facts = read();
    EXPECT_EQ(2u, facts.launches);
    EXPECT_STREQ("hang", facts.lastLaunchReason);
    EXPECT_EQ(0xC0000005u, facts.lastExitCode);
    EXPECT_NE(0u, facts.lastExitTime);
    EXPECT_EQ(2000u, facts.restartDelayMs);
    EXPECT_STREQ("", facts.health) << "the new server's health is not known yet";

    factHealthResult(false, 1, "HTTP 503");
    factThreadDump("request", NULL);
    facts = read();
    EXPECT_STREQ("failing", facts.health);
    EXPECT_EQ(1u, facts.healthFailures);
    EXPECT_STREQ("HTTP 503", facts.healthDetail);
    EXPECT_STREQ("C:\\logs\\a-out.log", facts.stdoutLog);
    EXPECT_STREQ("request", facts.threadDumpReason);
    EXPECT_STREQ("", facts.threadDumpProblem);
    EXPECT_NE(0u, facts.threadDumpTime);
    factServerEnded(1, "exit");
    factServerLaunched(4444);
    EXPECT_STREQ("exit", read().lastLaunchReason);

    // A healthy answer after a healthy one changes nothing, and writes
    // nothing.
    factHealthResult(true, 0, "");
    DWORD sequence = read().sequence;
    factHealthResult(true, 0, "");
    EXPECT_EQ(sequence, read().sequence);
    EXPECT_EQ(0u, sequence % 2);
}

// A log's losses as its failure episodes report them: the first drop while
// the episode lasts, the total at its end, added up over episodes; two
// streams in one log count once.
TEST_F(ServiceFacts, BytesLostAddUpOverEpisodes)
{
    beginServiceFacts();
    factLogPaths("C:\\logs\\out.log", "C:\\logs\\err.log");
    factLogBytesLost("C:\\LOGS\\OUT.LOG", 100, false);
    EXPECT_EQ(100u, read().stdoutLost);
    factLogBytesLost("C:\\logs\\out.log", 250, true);
    EXPECT_EQ(250u, read().stdoutLost);
    factLogBytesLost("C:\\logs\\out.log", 10, false);
    factLogBytesLost("C:\\logs\\out.log", 10, true);
    EXPECT_EQ(260u, read().stdoutLost);
    factLogBytesLost("C:\\logs\\err.log", 7, true);
    EXPECT_EQ(7u, read().stderrLost);
    factLogBytesLost("C:\\elsewhere.log", 5, true);
    EXPECT_EQ(260u, read().stdoutLost);

    factLogPaths("C:\\logs\\one.log", "C:\\logs\\one.log");
    factLogBytesLost("C:\\logs\\one.log", 30, true);
    EXPECT_EQ(290u, read().stdoutLost);
    EXPECT_EQ(7u, read().stderrLost);
}

// Volatile, so nothing of it outlives the machine's run, and guarded:
// Users may read, only SYSTEM, the Administrators and the service write.
TEST_F(ServiceFacts, TheKeyIsVolatileAndGuarded)
{
    beginServiceFacts();
    HKEY facts;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, factsPath().c_str(), 0, KEY_READ, &facts));
    HKEY child = NULL;
    EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE, RegCreateKeyExA(facts, "lasting", 0, NULL, REG_OPTION_NON_VOLATILE,
                                                             KEY_READ, NULL, &child, NULL));
    if (child != NULL) {
        RegCloseKey(child);
    }
    char descriptor[1024];
    DWORD size = sizeof(descriptor);
    ASSERT_EQ(ERROR_SUCCESS, RegGetKeySecurity(facts, DACL_SECURITY_INFORMATION, descriptor, &size));
    RegCloseKey(facts);
    char* text = NULL;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, NULL));
    std::string sddl = text;
    LocalFree(text);
    EXPECT_EQ(0u, sddl.find("D:P")) << sddl << ": nothing inherited";
    EXPECT_NE(std::string::npos, sddl.find("(A;;KA;;;SY)")) << sddl;
    EXPECT_NE(std::string::npos, sddl.find("(A;;KA;;;BA)")) << sddl;
    EXPECT_NE(std::string::npos, sddl.find("(A;;KR;;;BU)")) << sddl;
    EXPECT_EQ(std::string::npos, sddl.find("WD")) << sddl << ": no entry for everyone";

    // What an earlier run left goes with the next run's start.
    factServerLaunched(7);
    resetServiceFacts();
    beginServiceFacts();
    EXPECT_EQ(0u, read().launches);
}

TEST_F(ServiceFacts, NothingIsPublishedUnderConsole)
{
    serviceContext.consoleMode = 1;
    beginServiceFacts();
    factServerLaunched(5);
    service_facts facts;
    EXPECT_FALSE(readServiceFacts(&facts));
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
}

// A reader meets the service in the middle of its changes: it reads each
// change whole, never the launch count of one with the process of another
// (or, when the changes come too fast, says it could not).
TEST_F(ServiceFacts, AReaderNeverSeesHalfAChange)
{
    beginServiceFacts();
    factServerLaunched(1001);
    std::atomic<bool> done(false);
    std::thread writer([&] {
        for (int i = 0; i < 300; i++) {
            factServerEnded((DWORD)i, i % 2 == 0 ? "hang" : "exit");
            // Launch n runs as process 1000 + n.
            factServerLaunched(1000 + (DWORD)i + 2);
            Sleep(1);
        }
        done = true;
    });
    int whole = 0;
    int busy = 0;
    while (!done || whole < 10) {
        service_facts facts;
        if (!readServiceFacts(&facts)) {
            EXPECT_EQ((DWORD)ERROR_BUSY, GetLastError());
            busy++;
            continue;
        }
        EXPECT_EQ(0u, facts.sequence % 2);
        if (facts.serverProcessId != 0) {
            EXPECT_EQ(1000u + facts.launches, facts.serverProcessId) << "read " << whole;
        }
        whole++;
    }
    writer.join();
    EXPECT_EQ(301u, read().launches);
    EXPECT_GT(whole, busy) << "changes a few a millisecond apart are read";
}

}  // namespace
