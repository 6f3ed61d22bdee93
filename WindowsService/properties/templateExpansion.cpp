/*
 * Expands {name} placeholders by repeated replacement: each pass finds the first one, builds a new
 * working copy with the value in its place, and scans again from the start until none is left. An
 * ordinary name's value is itself expanded before it goes in, so resolve and expand call each
 * other, and a chain of names on the stack catches a name that leads back to itself. One run
 * record carries the tables, the placeholder count and the failure flag through all levels, so a
 * failure at any depth turns the whole result null.
 */
#include "templateExpansion.h"

#include <string.h>

#include "templateExpansionWith.h"

namespace {

const int notSpecial = -1;
// These two values are also indexes into specialNames, so the order there must match them.
const int serverRootDir = 0;
const int serverNameValue = 1;
const char* const specialNames[] = {"orva.server.rootdir", "orva.server.name"};

// The names whose values are being expanded, innermost first. Meeting one of
// them again would repeat the same lookup for ever.
struct nameChain {
    const char* name;
    const nameChain* outer;
};

// Shared by all nested levels of one lookup. The failure flag is needed because a null from
// resolve can also mean that the name simply has no value.
struct expansionRun {
    orva_request* request;
    const propertyTable* primary;
    const propertyTable* fallback;
    bool serverVariant;
    const propertyTable* serverRoots;
    const char* serverName;
    int placeholders; // resolved so far in the whole lookup
    bool failed;      // the whole lookup gives null
};

// Where the text put in for a special placeholder lies in the working copy,
// while the scan is still inside it. A special placeholder found wholly
// inside text that the same special value brought in would bring itself back
// on every pass.
struct insertedRegion {
    int special;
    size_t start;
    size_t end;
};

} // namespace

static char* expand(expansionRun* run, const char* text, const nameChain* chain, int depth);

// Returns the raw, unexpanded value. When there is no fall-back table, a primary value of
// "{default}" is returned as it stands, and expand then treats it as a placeholder named default.
static const char* lookUp(const expansionRun* run, const char* name)
{
    const char* value = findProperty(run->primary, name);
    if (value != nullptr && run->fallback != nullptr && strcmp(value, "{default}") == 0) {
        return findProperty(run->fallback, name);
    }
    if (value == nullptr) {
        value = findProperty(run->fallback, name);
    }
    return value;
}

static bool isUnderExpansion(const nameChain* chain, const char* name)
{
    for (; chain != nullptr; chain = chain->outer) {
        if (strcmp(chain->name, name) == 0) {
            return true;
        }
    }
    return false;
}

static int specialOf(const char* name)
{
    for (int i = 0; i < 2; ++i) {
        if (strcmp(name, specialNames[i]) == 0) {
            return i;
        }
    }
    return notSpecial;
}

// getProperty's lookup: the name's value, expanded; null when there is none
// or when the run failed.
static char* resolve(expansionRun* run, const char* name, const nameChain* chain, int depth)
{
    const char* value = lookUp(run, name);
    if (value == nullptr) {
        return nullptr;
    }
    // A name without a value has already returned, so only real values count as nesting. Depths 0
    // to 255 pass; a lookup at depth 256 fails the run.
    if (depth >= expansionNestingLimit) {
        run->request->logError(run->request, "template expansion: {%s} nests deeper than %d lookups", name,
                               expansionNestingLimit);
        run->failed = true;
        return nullptr;
    }
    // The link lives in this stack frame, and its name may point into the caller's working copy.
    // Both stay valid because expand returns before either is released.
    nameChain link = {name, chain};
    return expand(run, value, &link, depth + 1);
}

// Frees what one level of expand holds and marks the run failed. Callers further out see the flag
// and do the same with their own copies.
static char* giveUp(expansionRun* run, char* work, char* resolved)
{
    orva_request* request = run->request;
    if (resolved != nullptr) {
        request->scratchFree(request, resolved);
    }
    request->scratchFree(request, work);
    run->failed = true;
    return nullptr;
}

static char* expand(expansionRun* run, const char* text, const nameChain* chain, int depth)
{
    orva_request* request = run->request;
    char* work = request->scratchDup(request, text);
    if (work == nullptr) {
        request->logError(request, "template expansion: out of memory");
        run->failed = true;
        return nullptr;
    }
    insertedRegion regions[2];
    int regionCount = 0;
    size_t open;
    size_t close;
    while (findPlaceholder(work, &open, &close)) {
        // The count belongs to the run, not to this level. It also ends loops the name chain
        // cannot see, since inserted text can join with what follows: with a = "{", the text
        // "{a}b}" becomes "{b}", a new placeholder.
        if (++run->placeholders > expansionPlaceholderLimit) {
            request->logError(request, "template expansion: more than %d placeholders", expansionPlaceholderLimit);
            return giveUp(run, work, nullptr);
        }
        // Overwriting the braces cuts the copy into three strings: prefix, name and rest. The name
        // stays inside work, so work must not be freed while name is in use.
        work[open] = '\0';
        work[close] = '\0';
        const char* name = work + open + 1;
        const char* rest = work + close + 1;

        // Regions the scan has left, or that this placeholder reaches out
        // of, no longer hold it.
        while (regionCount > 0 && regions[regionCount - 1].end <= close) {
            --regionCount;
        }
        // In the server variant these names hide table entries of the same name; otherwise they
        // are looked up like any other name.
        int special = run->serverVariant ? specialOf(name) : notSpecial;
        bool cycle = false;
        const char* value = nullptr;
        char* resolved = nullptr;
        if (special != notSpecial) {
            for (int i = 0; i < regionCount; ++i) {
                cycle = cycle || regions[i].special == special;
            }
            if (!cycle && special == serverNameValue) {
                value = run->serverName;
            } else if (!cycle && special == serverRootDir && run->serverName != nullptr) {
                value = findProperty(run->serverRoots, run->serverName);
            }
        } else if (isUnderExpansion(chain, name)) {
            cycle = true;
        } else {
            resolved = resolve(run, name, chain, depth);
            // Checked before the null value is used: without a failure, null means no value and
            // the placeholder is merely dropped.
            if (run->failed) {
                return giveUp(run, work, nullptr);
            }
            value = resolved;
        }
        if (cycle) {
            request->logError(request, "template expansion: {%s} refers back to itself; left empty", name);
        }

        size_t valueLength = value == nullptr ? 0 : strlen(value);
        size_t restLength = strlen(rest);
        // Both braces and the name disappear. For "a{x}b" with the value "123", open is 1 and the
        // rest is one byte, so the total is 1 + 3 + 1 = 5.
        size_t total = open + valueLength + restLength;
        if (total > (size_t)expansionLengthLimit) {
            request->logError(request, "template expansion: text longer than %d bytes", expansionLengthLimit);
            return giveUp(run, work, resolved);
        }
        // The length check above keeps total + 1 well within int32_t.
        char* next = (char*)request->scratchAlloc(request, (int32_t)(total + 1));
        if (next == nullptr) {
            request->logError(request, "template expansion: out of memory");
            return giveUp(run, work, resolved);
        }
        memcpy(next, work, open);
        if (valueLength > 0) {
            memcpy(next + open, value, valueLength);
        }
        // The extra byte carries over the terminator.
        memcpy(next + open + valueLength, rest, restLength + 1);

        size_t removed = close - open + 1;
        // The regions left all end beyond the closing brace, so the subtraction cannot wrap. If
        // "a{x}b" was inserted at 0, its region ends at 5; replacing {x} by "yy" gives 5 - 3 + 2 =
        // 4, the length of "ayyb".
        for (int i = 0; i < regionCount; ++i) {
            regions[i].end = regions[i].end - removed + valueLength;
        }
        // Regions left hold this placeholder and none is of the same special
        // name, so at most one is left here.
        if (special != notSpecial && valueLength > 0 && regionCount < 2) {
            regions[regionCount].special = special;
            regions[regionCount].start = open;
            regions[regionCount].end = open + valueLength;
            ++regionCount;
        }

        if (resolved != nullptr) {
            request->scratchFree(request, resolved);
        }
        // Released only now, because name, rest and the prefix all point into the old copy.
        request->scratchFree(request, work);
        work = next;
    }
    return work;
}

bool findPlaceholder(const char* text, size_t* openAt, size_t* closeAt)
{
    const char* open = strchr(text, '{');
    if (open == nullptr) {
        return false;
    }
    // Searching after the opening brace skips any earlier "}". If none follows the first "{", no
    // later "{" can have one either, so the text holds no placeholder.
    const char* close = strchr(open + 1, '}');
    if (close == nullptr) {
        return false;
    }
    if (openAt != nullptr) {
        *openAt = (size_t)(open - text);
    }
    if (closeAt != nullptr) {
        *closeAt = (size_t)(close - text);
    }
    return true;
}

char* getPropertyWith(orva_request* request, const propertyTable* primary, const propertyTable* fallback,
                      const char* name)
{
    expansionRun run = {request, primary, fallback, false, nullptr, nullptr, 0, false};
    return resolve(&run, name, nullptr, 0);
}

char* expandTemplateWith(orva_request* request, const char* text, const propertyTable* primary,
                         const propertyTable* fallback)
{
    // There is no enclosing name, so the chain starts empty. Null from expand means failure here;
    // a missing value only leaves a gap.
    expansionRun run = {request, primary, fallback, false, nullptr, nullptr, 0, false};
    return expand(&run, text, nullptr, 0);
}

char* getServerPropertyWith(orva_request* request, const propertyTable* primary, const propertyTable* fallback,
                            const propertyTable* serverRoots, const char* name, const char* serverName)
{
    // The requested name itself goes straight to the tables; special names are recognised only as
    // placeholders inside the values.
    expansionRun run = {request, primary, fallback, true, serverRoots, serverName, 0, false};
    return resolve(&run, name, nullptr, 0);
}

char* expandServerTemplateWith(orva_request* request, const char* text, const propertyTable* primary,
                               const propertyTable* fallback, const propertyTable* serverRoots,
                               const char* serverName)
{
    expansionRun run = {request, primary, fallback, true, serverRoots, serverName, 0, false};
    return expand(&run, text, nullptr, 0);
}

char* getProperty(const propertyTable* primary, const propertyTable* fallback, const char* name)
{
    orva_request request;
    initRequest(&request);
    return getPropertyWith(&request, primary, fallback, name);
}

char* expandTemplate(const char* text, const propertyTable* primary, const propertyTable* fallback)
{
    // The record may end with this call, since the result is memory from defaultAlloc that the
    // caller owns.
    orva_request request;
    initRequest(&request);
    return expandTemplateWith(&request, text, primary, fallback);
}

char* getServerProperty(const propertyTable* primary, const propertyTable* fallback,
                        const propertyTable* serverRoots, const char* name, const char* serverName)
{
    orva_request request;
    initRequest(&request);
    return getServerPropertyWith(&request, primary, fallback, serverRoots, name, serverName);
}

char* expandServerTemplate(const char* text, const propertyTable* primary, const propertyTable* fallback,
                           const propertyTable* serverRoots, const char* serverName)
{
    orva_request request;
    initRequest(&request);
    return expandServerTemplateWith(&request, text, primary, fallback, serverRoots, serverName);
}
