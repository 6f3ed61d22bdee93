// factsbench.exe: what publishing and reading the service's facts costs,
// for scripts/bench-query.sh. It publishes under a services key of its own
// (made here, under the name given, and removed afterwards).
//
//   factsbench publish <name> <count>   <count> changes of a fact, each
//                                       published: the median microseconds
//                                       per change
//   factsbench read <name> <count>      <count> whole reads of the facts:
//                                       the median microseconds per read

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "facts/serviceFacts.h"
#include "platform/serviceContext.h"

namespace {

double nowUs()
{
    static LARGE_INTEGER frequency = {};
    if (frequency.QuadPart == 0) {
        QueryPerformanceFrequency(&frequency);
    }
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart * 1e6 / (double)frequency.QuadPart;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: factsbench publish|read <name> <count>\n");
        return 1;
    }
    int count = atoi(argv[3]);
    strncpy(serviceContext.serviceName, argv[2], sizeof(serviceContext.serviceName) - 1);
    serviceContext.consoleMode = 0;
    beginServiceFacts();
    factLogPaths("C:\\bench\\out.log", "C:\\bench\\err.log");
    factServerLaunched(1234);
    std::vector<double> times;
    for (int i = 0; i < count; i++) {
        double began = nowUs();
        if (strcmp(argv[1], "publish") == 0) {
            // A failing probe: the count changes each time, so each call
            // publishes.
            factHealthResult(false, (DWORD)i + 1, "connection refused");
        } else {
            service_facts facts;
            if (!readServiceFacts(&facts)) {
                fprintf(stderr, "factsbench: read failed (error %lu)\n", (unsigned long)GetLastError());
                return 1;
            }
        }
        times.push_back(nowUs() - began);
    }
    endServiceFacts();
    char path[MAX_PATH];
    snprintf(path, sizeof(path), "SYSTEM\\CurrentControlSet\\Services\\%s", argv[2]);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
    printf("%.1f\n", median(times));
    return 0;
}
