#pragma once
// One health probe of the server from outside: a TCP connection accepted
// (tcp://HOST:PORT) or an HTTP status from 200 to 399
// (http://HOST:PORT/PATH), all of it within one deadline. Knows nothing of
// threads or the supervision.

#include <windows.h>

#include "platform/serviceContext.h"

enum probe_scheme { probeTcp, probeHttp };

// A parsed HealthCheck value. The texts are cut out of the value whole;
// nothing longer than its field is accepted.
struct probe_target {
    probe_scheme scheme;
    char host[contextStringSize];
    unsigned short port;
    char path[contextStringSize];  // HTTP only, "/" when the value has none
};

// Parses a HealthCheck value. False with a short reason (for the event) when
// it cannot be used: an unknown scheme, no host, no port, a port out of
// 1..65535, a part too long.
bool parseProbeTarget(const char* value, probe_target* target, const char** reason);

// What one probe found: healthy, or why not. The detail is the system's text
// for a failed call, "HTTP status N", or "no answer within N s".
struct probe_result {
    bool healthy;
    char detail[256];
};

// Runs one probe: name lookup (none for localhost, which is 127.0.0.1 and
// then ::1), connects to every address at once (IPv4 first), and for http://
// the request and its status line, all within timeoutMs from now. Its own
// waits end early once cancel (a manual-reset event, or null) is set; a
// lookup or a WinHTTP call under way is not interrupted, so a caller that
// must not wait longer holds the probe to its deadline from outside
// (probeWorker.h).
void runProbe(const probe_target* target, ULONGLONG timeoutMs, HANDLE cancel, probe_result* result);

// A failed probe, in the system's words for error.
void probeFailed(probe_result* result, DWORD error);

// A failed probe that did not answer in time: "no answer within N s".
void probeUnanswered(probe_result* result, ULONGLONG timeoutMs);

// Milliseconds from now until deadline (a GetTickCount64 time), as a wait
// takes them: 0 once it has passed, never INFINITE.
DWORD msUntil(ULONGLONG deadline);
