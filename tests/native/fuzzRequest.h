#pragma once
// A request record for the fuzzers: formats every message (so the sanitizers
// see each argument read) without printing it, counts blocks in and out, and
// can refuse one chosen allocation.

#include <stddef.h>
#include <stdint.h>

#include "propertyTable.h"

struct fuzzRequest {
    orva_request request; // first, so a callback finds the rest
    long attempts;
    long failAt; // the allocation (from 1) that gives null; 0 for none
    long live;   // blocks given out and not yet released
};

void initFuzzRequest(fuzzRequest* fuzz, long failAt);

// Stops the run, so that libFuzzer keeps the input, when a check fails.
void fuzzCheck(bool holds, const char* what);

// A fresh zero-terminated copy of bytes, for the library's text arguments.
char* terminatedCopy(const uint8_t* data, size_t size);
