#pragma once
// The supervision loop: launches the server, watches its start and its end,
// restarts it when it ends unexpectedly.

// Supervises one run of the service; the extra arguments go onto the
// server's command line. Returns when the supervision is over, except after
// an unexpected end with NoRestart set, which ends the process with status 1.
void superviseServer(int extraCount, char** extraArgs);
