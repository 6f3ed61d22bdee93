#pragma once
// -query <service> [-json]: one look at a service for people and scripts:
// the manager's state and codes, and the running service's own facts
// (facts/serviceFacts.h), as text or as one JSON object. Any user may ask.

// The exit codes, fixed: scripts branch on them.
enum query_result {
    queryRunning = 0,
    queryStartPending = 1,
    queryStopPending = 2,
    queryStopped = 3,
    queryNotInstalled = 4,
    queryNotAsked = 5,     // the state could not be asked (access denied, or another failure)
    queryOtherState = 6    // paused, pause or continue pending
};

int queryService(bool json);
