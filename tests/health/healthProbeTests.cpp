// HealthCheck values as the probe takes them, and probes of real loopback
// listeners (and of a resolver that never answers, through the fault seam),
// each held to its deadline from outside.

#include "loopbackListener.h"

#include <string>

#include <gtest/gtest.h>

#include "testProcesses.h"
#include "win32Faults.h"
#include "health/healthProbe.h"
#include "health/probeWorker.h"

namespace {

TEST(HealthProbe, ValuesAreParsedWholeOrRefusedWithAReason)
{
    struct {
        std::string value;
        const char* reason;  // null: usable
        probe_scheme scheme;
        const char* host;
        unsigned short port;
        const char* path;
    } rows[] = {
        {"tcp://127.0.0.1:8080", NULL, probeTcp, "127.0.0.1", 8080, "/"},
        {"TCP://localhost:1", NULL, probeTcp, "localhost", 1, "/"},
        {"http://127.0.0.1:9080/health/ready?full=1", NULL, probeHttp, "127.0.0.1", 9080, "/health/ready?full=1"},
        {"http://[::1]:65535", NULL, probeHttp, "::1", 65535, "/"},
        {"https://127.0.0.1:443/", "the scheme is neither tcp:// nor http://", probeTcp, "", 0, ""},
        {"127.0.0.1:80", "the scheme is neither tcp:// nor http://", probeTcp, "", 0, ""},
        {"tcp://127.0.0.1", "there is no port", probeTcp, "", 0, ""},
        {"tcp://127.0.0.1:", "there is no port", probeTcp, "", 0, ""},
        {"tcp://127.0.0.1:80/x", "a tcp:// check takes no path", probeTcp, "", 0, ""},
        {"tcp://127.0.0.1:0", "the port is not a number from 1 to 65535", probeTcp, "", 0, ""},
        {"http://127.0.0.1:65536/", "the port is not a number from 1 to 65535", probeTcp, "", 0, ""},
        {"http://127.0.0.1:99999999999999999999/", "the port is not a number from 1 to 65535", probeTcp, "", 0, ""},
        {"tcp://127.0.0.1:8o", "the port is not a number from 1 to 65535", probeTcp, "", 0, ""},
        {"tcp://:80", "there is no host", probeTcp, "", 0, ""},
        {"http://h:80/" + std::string(300, 'p'), "it is too long", probeTcp, "", 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        probe_target target;
        const char* reason = NULL;
        bool parsed = parseProbeTarget(row.value.c_str(), &target, &reason);
        if (row.reason != NULL) {
            EXPECT_FALSE(parsed);
            EXPECT_STREQ(row.reason, reason);
            continue;
        }
        ASSERT_TRUE(parsed) << reason;
        EXPECT_EQ(row.scheme, target.scheme);
        EXPECT_STREQ(row.host, target.host);
        EXPECT_EQ(row.port, target.port);
        EXPECT_STREQ(row.path, target.path);
    }
}

// Nobody listens: the probe fails within its timeout with the system's words,
// for either scheme.
TEST(HealthProbe, APortNobodyListensOnIsUnhealthy)
{
    for (const char* value : {"tcp://127.0.0.1:9", "http://127.0.0.1:9/"}) {
        SCOPED_TRACE(value);
        probe_target target;
        const char* reason = NULL;
        ASSERT_TRUE(parseProbeTarget(value, &target, &reason));
        probe_result result;
        DWORD began = GetTickCount();
        runProbe(&target, 2000, NULL, &result);
        EXPECT_FALSE(result.healthy);
        EXPECT_NE('\0', result.detail[0]);
        EXPECT_LT(GetTickCount() - began, 10000u);
    }
}

// How long a test waits for what must come at the latest by a probe's
// timeout: long enough for a slow machine, short of "never".
const DWORD generousMs = 20000;
const ULONGLONG probeTimeoutMs = 1000;

probe_target targetOf(const std::string& value)
{
    probe_target target;
    const char* reason = NULL;
    EXPECT_TRUE(parseProbeTarget(value.c_str(), &target, &reason)) << value;
    return target;
}

std::string withPort(const char* pattern, unsigned short port)
{
    char value[128];
    snprintf(value, sizeof(value), pattern, (unsigned)port);
    return value;
}

// One probe through the worker, as the health check runs it; ends by the
// deadline whatever the probe does. The probe is let go of.
probe_wait probeOnce(const probe_target& target, probe_result* result, ULONGLONG* tookMs)
{
    ULONGLONG began = GetTickCount64();
    probe_job* job = startProbe(&target, probeTimeoutMs);
    if (job == NULL) {
        ADD_FAILURE() << "no probe thread: " << GetLastError();
        return probeOverran;
    }
    probe_wait outcome = waitForProbe(job, NULL, result);
    *tookMs = GetTickCount64() - began;
    releaseProbe(&job);
    return outcome;
}

// Waits (within the generous deadline) until this process holds no more
// handles than it did: a probe left behind has ended and closed its own.
bool handlesBackTo(unsigned long count)
{
    ULONGLONG until = GetTickCount64() + generousMs;
    while (openHandleCount() > count) {
        if (GetTickCount64() > until) {
            return false;
        }
        Sleep(50);
    }
    return true;
}

struct listener_case {
    const char* what;
    const char* check;  // %u: the listener's port
    int family;
    listener_mode mode;
    int status;  // of the answer, listenerAnswers only
    bool healthy;
    const char* detail;
    const char* host;  // the Host line an http:// check sends, %u: the port
};

const listener_case listenerCases[] = {
    {"http answered", "http://127.0.0.1:%u/health", AF_INET, listenerAnswers, 200, true, "HTTP status 200",
     "Host: 127.0.0.1:%u"},
    {"an error status", "http://127.0.0.1:%u/health", AF_INET, listenerAnswers, 500, false, "HTTP status 500",
     "Host: 127.0.0.1:%u"},
    {"a redirect is an answer, never followed", "http://127.0.0.1:%u/", AF_INET, listenerAnswers, 302, true,
     "HTTP status 302", "Host: 127.0.0.1:%u"},
    {"localhost on IPv4", "http://localhost:%u/health", AF_INET, listenerAnswers, 200, true, "HTTP status 200",
     "Host: localhost:%u"},
    {"localhost on IPv6 only", "http://localhost:%u/health", AF_INET6, listenerAnswers, 200, true, "HTTP status 200",
     "Host: localhost:%u"},
    {"an IPv6 address", "http://[::1]:%u/", AF_INET6, listenerAnswers, 204, true, "HTTP status 204", "Host: [::1]:%u"},
    {"tcp to localhost on IPv4", "tcp://localhost:%u", AF_INET, listenerAnswers, 200, true, "", NULL},
    {"tcp to localhost on IPv6 only", "tcp://localhost:%u", AF_INET6, listenerAnswers, 200, true, "", NULL},
    {"accepted, never answered", "http://127.0.0.1:%u/", AF_INET, listenerSilent, 0, false, "no answer within 1 s",
     NULL},
    {"accepted, never answered, by name", "http://localhost:%u/", AF_INET, listenerSilent, 0, false,
     "no answer within 1 s", NULL},
    {"a tcp check sees only that the port accepts", "tcp://127.0.0.1:%u", AF_INET, listenerSilent, 0, true, "", NULL},
};

// Every probe ends by its timeout with what the listener did; an http://
// check names the configured host, whichever address it reached.
TEST(HealthProbe, ProbesOfRealListenersAnswerWithinTheirTimeout)
{
    for (const listener_case& c : listenerCases) {
        SCOPED_TRACE(c.what);
        loopback_listener listener;
        std::string headers = c.status == 302 ? "Location: http://192.0.2.1:1/elsewhere\r\n" : "";
        if (!startLoopbackListener(&listener, c.family, c.mode, httpResponse(c.status, headers))) {
            ADD_FAILURE() << "no listener on this family";
            continue;
        }
        probe_result result;
        ULONGLONG tookMs = 0;
        probe_wait outcome = probeOnce(targetOf(withPort(c.check, listener.port)), &result, &tookMs);
        // A probe that gets no answer may see its own timeout at the moment
        // the wait for it ends: either way it says so.
        if (c.mode == listenerAnswers) {
            EXPECT_EQ(probeAnswered, outcome);
        }
        EXPECT_EQ(c.healthy, result.healthy);
        EXPECT_STREQ(c.detail, result.detail);
        EXPECT_LT(tookMs, (ULONGLONG)generousMs);
        if (c.host != NULL) {
            std::vector<std::string> requests = requestsSeen(&listener);
            ASSERT_EQ(1u, requests.size());
            EXPECT_NE(std::string::npos, requests[0].find(withPort(c.host, listener.port) + "\r\n")) << requests[0];
        }
        stopLoopbackListener(&listener);
    }
}

// localhost's IPv4 address takes connections it never completes; its IPv6
// address on the same port answers. Tried one after the other, the first
// would use up the timeout.
TEST(HealthProbe, AnAddressThatNeverAnswersDoesNotHoldUpTheOthers)
{
    loopback_listener stuck;
    ASSERT_TRUE(startLoopbackListener(&stuck, AF_INET, listenerNeverAccepts));
    loopback_listener live;
    ASSERT_TRUE(startLoopbackListener(&live, AF_INET6, listenerAnswers, httpResponse(200), stuck.port));
    for (const char* check : {"tcp://localhost:%u", "http://localhost:%u/"}) {
        SCOPED_TRACE(check);
        probe_result result;
        ULONGLONG tookMs = 0;
        EXPECT_EQ(probeAnswered, probeOnce(targetOf(withPort(check, stuck.port)), &result, &tookMs));
        EXPECT_TRUE(result.healthy) << result.detail;
    }
    stopLoopbackListener(&live);
    stopLoopbackListener(&stuck);
}

// A server (or whoever holds its port) that asks for Negotiate or NTLM gets
// its 401 back as the answer, never the service account's credentials.
TEST(HealthProbe, NoCredentialsGoToAServerThatAsksForThem)
{
    loopback_listener listener;
    ASSERT_TRUE(startLoopbackListener(&listener, AF_INET, listenerAnswers,
                                      httpResponse(401, "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n")));
    for (const char* check : {"http://127.0.0.1:%u/health", "http://localhost:%u/health"}) {
        SCOPED_TRACE(check);
        probe_result result;
        ULONGLONG tookMs = 0;
        EXPECT_EQ(probeAnswered, probeOnce(targetOf(withPort(check, listener.port)), &result, &tookMs));
        EXPECT_FALSE(result.healthy);
        EXPECT_STREQ("HTTP status 401", result.detail);
    }
    std::vector<std::string> requests = requestsSeen(&listener);
    EXPECT_EQ(2u, requests.size());
    for (const std::string& request : requests) {
        EXPECT_EQ(std::string::npos, lowerText(request).find("\nauthorization:")) << request;
    }
    stopLoopbackListener(&listener);
}

class StandInTest : public testing::Test {
protected:
    void TearDown() override
    {
        resetWin32Calls();
    }
};

// The lookup cannot be interrupted: the probe is not answered by its
// deadline, is left to end alone, and closes what it opened once the
// resolver returns.
TEST_F(StandInTest, AResolverThatNeverAnswersCannotHoldAProbePastItsTimeout)
{
    unsigned long handlesBefore = openHandleCount();
    resolverRelease = CreateEventA(NULL, TRUE, FALSE, NULL);
    lookupsBegun = 0;
    win32.getaddrinfo = resolverThatNeverAnswers;
    for (const char* check : {"tcp://health.invalid:80", "http://health.invalid:80/ready"}) {
        SCOPED_TRACE(check);
        probe_result result;
        ULONGLONG tookMs = 0;
        EXPECT_EQ(probeOverran, probeOnce(targetOf(check), &result, &tookMs));
        EXPECT_FALSE(result.healthy);
        EXPECT_STREQ("no answer within 1 s", result.detail);
        EXPECT_LT(tookMs, (ULONGLONG)generousMs);
    }
    EXPECT_EQ(2, lookupsBegun);
    SetEvent(resolverRelease);
    EXPECT_TRUE(handlesBackTo(handlesBefore + 1));  // the release event
    CloseHandle(resolverRelease);
}

// localhost is this machine on both families without asking a resolver.
TEST_F(StandInTest, LocalhostNeedsNoResolver)
{
    resolverRelease = CreateEventA(NULL, TRUE, TRUE, NULL);
    lookupsBegun = 0;
    win32.getaddrinfo = resolverThatNeverAnswers;
    loopback_listener listener;
    ASSERT_TRUE(startLoopbackListener(&listener, AF_INET, listenerAnswers, httpResponse(200)));
    probe_result result;
    ULONGLONG tookMs = 0;
    EXPECT_EQ(probeAnswered, probeOnce(targetOf(withPort("http://localhost:%u/", listener.port)), &result, &tookMs));
    EXPECT_TRUE(result.healthy);
    EXPECT_EQ(0, lookupsBegun);
    stopLoopbackListener(&listener);
    CloseHandle(resolverRelease);
}

// The stand-in for socket creation: the real call, and whether what it made
// could be inherited by a process launched meanwhile.
volatile LONG socketsMade = 0;
volatile LONG inheritableSockets = 0;

UINT_PTR WINAPI observedWSASocketW(int family, int type, int protocol, struct _WSAPROTOCOL_INFOW* info,
                                   unsigned int group, DWORD flags)
{
    SOCKET made = WSASocketW(family, type, protocol, info, group, flags);
    DWORD handleFlags = 0;
    if (made != INVALID_SOCKET) {
        InterlockedIncrement(&socketsMade);
        if (!GetHandleInformation((HANDLE)made, &handleFlags) || (handleFlags & HANDLE_FLAG_INHERIT) != 0) {
            InterlockedIncrement(&inheritableSockets);
        }
    }
    return made;
}

TEST_F(StandInTest, ProbeSocketsAreNeverInheritable)
{
    socketsMade = 0;
    inheritableSockets = 0;
    win32.WSASocketW = observedWSASocketW;
    loopback_listener listener;
    ASSERT_TRUE(startLoopbackListener(&listener, AF_INET, listenerAnswers, httpResponse(200)));
    for (const char* check : {"tcp://127.0.0.1:%u", "tcp://localhost:%u", "http://localhost:%u/"}) {
        SCOPED_TRACE(check);
        probe_result result;
        ULONGLONG tookMs = 0;
        EXPECT_EQ(probeAnswered, probeOnce(targetOf(withPort(check, listener.port)), &result, &tookMs));
        EXPECT_TRUE(result.healthy) << result.detail;
    }
    EXPECT_EQ(5, socketsMade);  // one for 127.0.0.1, two for each localhost
    EXPECT_EQ(0, inheritableSockets);
    stopLoopbackListener(&listener);
}

// A probe whose thread cannot be made says so and leaves nothing open.
TEST_F(StandInTest, AProbeWithoutItsThreadLeavesNothingOpen)
{
    installWin32Faults();
    unsigned long handlesBefore = openHandleCount();
    armFault(&createThreadFault, 1, 1, ERROR_NOT_ENOUGH_MEMORY);
    probe_target target = targetOf("tcp://127.0.0.1:9");
    EXPECT_EQ(NULL, startProbe(&target, probeTimeoutMs));
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, GetLastError());
    EXPECT_EQ(handlesBefore, openHandleCount());
}

}  // namespace
