// HealthCheck values as the probe takes them, and a probe of a port nobody
// listens on.

#include <string>

#include <gtest/gtest.h>

#include "healthProbe.h"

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
        runProbe(&target, 2000, &result);
        EXPECT_FALSE(result.healthy);
        EXPECT_NE('\0', result.detail[0]);
        EXPECT_LT(GetTickCount() - began, 10000u);
    }
}

}  // namespace
