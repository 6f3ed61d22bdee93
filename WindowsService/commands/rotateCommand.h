#pragma once
// -rotate: asks a running service to rotate both of its logs now, through
// its service control 201, as `sc control <name> 201` does.

// 0 when the service took the request (it rotates between two batches of
// output), 1 after the failed call's lines: no such service, not running,
// or no capture running in it.
int rotateServiceLogs();
