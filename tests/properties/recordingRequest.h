#pragma once
// A request record for tests: counts what the library allocates and releases
// through each pair of callbacks, checks that every release matches a live
// block, can refuse the Nth allocation, and keeps the logged messages.

#include <set>
#include <string>
#include <vector>

#include "propertyTable.h"

struct memoryLedger {
    int tableAllocations = 0;
    int tableReleases = 0;
    int scratchAllocations = 0;
    int scratchReleases = 0;
    int attempts = 0;       // allocation calls, refused ones included
    int failAt = 0;         // the attempt (from 1) that gives null; 0 for none
    bool failFromThen = false; // every attempt from failAt on gives null
    int strayReleases = 0;  // releases of blocks that were not live
    std::set<const void*> live;
    const void* lastTableRelease = nullptr;
    std::vector<std::string> errors;
    std::vector<std::string> traces;
};

// The record comes first, so a callback finds the ledger from the record
// pointer it is given.
struct ledgeredRequest {
    orva_request request;
    memoryLedger* ledger;
};

class recordingRequest {
public:
    recordingRequest();
    recordingRequest(const recordingRequest&) = delete;
    recordingRequest& operator=(const recordingRequest&) = delete;

    orva_request* get() { return &record.request; }
    memoryLedger& ledger() { return books; }

private:
    ledgeredRequest record;
    memoryLedger books;
};

// readProperties through the record, failing the test when it gives null.
propertyTable* tableFromText(orva_request* request, const char* text);
