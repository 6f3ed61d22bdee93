// -query against a service of Wine's manager that never runs: what it says
// when Windows refuses the state (through the fault seam, since Wine never
// refuses), and that facts left by a controller that is gone are never
// shown as current.

#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <string>

#include "commands/serviceQuery.h"
#include "facts/serviceFacts.h"
#include "platform/serviceContext.h"
#include "platform/win32Calls.h"

namespace {

BOOL WINAPI queryRefused(SC_HANDLE, SC_STATUS_TYPE, LPBYTE, DWORD, LPDWORD)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

class Query : public ::testing::Test {
protected:
    void SetUp() override
    {
        char text[64];
        snprintf(text, sizeof(text), "orvaquery%lu", (unsigned long)GetCurrentProcessId());
        name = text;
        manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(nullptr, manager);
        service = CreateServiceA(manager, name.c_str(), "Orva Query Test", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 "C:\\nowhere\\orvasvc.exe", NULL, NULL, NULL, NULL, NULL);
        ASSERT_NE(nullptr, service);
        resetServiceContext();
        resetServiceFacts();
        resetWin32Calls();
    }
    void TearDown() override
    {
        resetWin32Calls();
        resetServiceFacts();
        if (service != NULL) {
            DeleteService(service);
            CloseServiceHandle(service);
        }
        if (manager != NULL) {
            CloseServiceHandle(manager);
        }
    }

    // -query's exit code, and what it printed.
    int query(const std::string& typed, bool json, std::string* printed)
    {
        resetServiceContext();
        strcpy(serviceContext.serviceName, typed.c_str());
        testing::internal::CaptureStdout();
        int result = queryService(json);
        fflush(stdout);
        *printed = testing::internal::GetCapturedStdout();
        return result;
    }

    std::string name;
    SC_HANDLE manager = NULL;
    SC_HANDLE service = NULL;
};

TEST_F(Query, AStateThatCannotBeAskedIsSaidAndExits5)
{
    std::string printed;
    win32.QueryServiceStatusEx = queryRefused;
    EXPECT_EQ(queryNotAsked, query(name, false, &printed));
    EXPECT_NE(std::string::npos,
              printed.find("The state of service " + name + " could not be asked: QueryServiceStatusEx failed with "
                           "error 5: "))
        << printed;
    EXPECT_EQ(queryNotAsked, query(name, true, &printed));
    EXPECT_NE(std::string::npos, printed.find("\"state\": null")) << printed;
    EXPECT_NE(std::string::npos, printed.find("\"error\": \"QueryServiceStatusEx failed with error 5: ")) << printed;
    EXPECT_NE(std::string::npos, printed.find("\"installed\": true")) << printed;

    resetWin32Calls();
    EXPECT_EQ(queryStopped, query("Orva Query Test", false, &printed)) << "by its display name too";
    EXPECT_EQ(queryNotInstalled, query(name + "x", false, &printed));
    EXPECT_EQ("Service " + name + "x is not installed\n", printed);
}

// The facts a controller left behind, as one that died would: the manager
// runs no process of the service, so none of them is shown.
TEST_F(Query, FactsOfAControllerThatIsGoneAreNotShown)
{
    strcpy(serviceContext.serviceName, name.c_str());
    beginServiceFacts();
    factServerLaunched(4321);
    endServiceFacts();
    std::string printed;
    EXPECT_EQ(queryStopped, query(name, true, &printed));
    EXPECT_NE(std::string::npos, printed.find("\"factsAvailable\": false")) << printed;
    EXPECT_NE(std::string::npos, printed.find("\"serverProcessId\": null")) << printed;
    EXPECT_NE(std::string::npos, printed.find("\"launches\": null")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("4321")) << printed;
    EXPECT_EQ(queryStopped, query(name, false, &printed));
    EXPECT_NE(std::string::npos, printed.find("no controller runs; the facts left by process")) << printed;
}

}  // namespace
