#pragma once
// Noticing a hung server: while it runs, a thread of its own probes it every
// HealthCheckInterval seconds (healthProbe.h); HealthCheckFailures failed
// probes in a row signal a hang to the supervision loop, which restarts the
// server. Off unless the HealthCheck value is set. Probes never block the
// loop or a stop: the loop only starts and stops probing, and waits on the
// hang signal with its other events.

#include <windows.h>

// Reads the settings once per service start. Returns the hang signal (a
// manual-reset event the loop waits on), or INVALID_HANDLE_VALUE when there
// is nothing to probe: no HealthCheck, or one that cannot be used (reported
// once as MSG_HEALTH_CHECK_INVALID; the server runs unprobed).
HANDLE setupHealthCheck();

// The server has signalled its start: probing begins, with a clean count.
void startProbing();

// The server is stopping, ended or restarting: probing pauses, and a result
// that comes in meanwhile is dropped.
void stopProbing();

// The service run is over: the probe thread ends at once (a probe under way
// is called off and left to end alone) and the hang signal is closed.
void endHealthCheck();

// What the last hang looked like, for its event: failures in a row and the
// last probe's detail. Valid after the hang signal.
void describeHang(char* failures, size_t failuresSize, char* detail, size_t detailSize, char* target,
                  size_t targetSize);
