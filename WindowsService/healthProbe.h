#pragma once
// One health probe of the server from outside: a TCP connection accepted
// (tcp://HOST:PORT) or an HTTP status from 200 to 399
// (http://HOST:PORT/PATH), each bounded by a timeout. Knows nothing of
// threads or the supervision.

#include <windows.h>

#include "serviceContext.h"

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
// for a failed call, or "HTTP status N".
struct probe_result {
    bool healthy;
    char detail[256];
};

// Runs one probe, bounded by timeoutMs for each of its steps (name lookup,
// connect, request, response).
void runProbe(const probe_target* target, DWORD timeoutMs, probe_result* result);
