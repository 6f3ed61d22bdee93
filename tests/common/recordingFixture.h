#pragma once
// Fixture of the supervision unit tests: records every status report and
// event through the reporting seams, gives each test a services key of its
// own (serviceContext.serviceName) and puts the service context back after.
// Every test that records reports is held to their order: once
// STOP_PENDING has been reported, only STOP_PENDING with a higher
// check-point or STOPPED may follow, and nothing follows STOPPED.

#include <windows.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "testService.h"

class RecordingTest : public testing::Test {
protected:
    std::unique_ptr<test_service_key> key;  // this test's services key
    std::string keyPath;                    // its HKLM path

    void SetUp() override;
    void TearDown() override;

    // What was reported since SetUp, in order.
    std::vector<SERVICE_STATUS> statuses() const;
    std::vector<recorded_event> events() const;

    // Lets status reports through to SetServiceStatus and the observer.
    void pretendService();
    // Forgets the reports so far, as a new process of the service would
    // start: the status record, the check-points and the order the
    // observer holds every run to.
    void startNewRun();
    bool setSetting(const char* valueName, const std::string& text);
    bool setDwordSetting(const char* valueName, DWORD value);
    void deleteSetting(const char* valueName);
    // %TEMP%\<this test's service name><suffix>: a name no other test uses.
    std::string tempPath(const std::string& suffix = "") const;
    // A folder of this test (tempPath()); removed with the files named.
    std::string createTestFolder() const;
    static void removeTestFolder(const std::string& dir, std::initializer_list<const char*> names);
};
