#pragma once
// The sample server launcher: stands in for the real Orva launcher. The
// service controller runs a start instance (the server) and, to stop it, a
// stop instance; options of its own make it misbehave on purpose.

#include <windows.h>

#include "platform/textBuffers.h"

enum launcher_output_kind { OUTPUT_TEXT, OUTPUT_BYTES, OUTPUT_SPACE, OUTPUT_VARIABLE };

// One "after start" write, kept in command-line order.
struct launcher_output {
    launcher_output_kind kind;
    DWORD stdHandle;             // STD_OUTPUT_HANDLE or STD_ERROR_HANDLE
    const char* text;            // OUTPUT_TEXT; the variable's name for OUTPUT_VARIABLE
    unsigned long long bytes;    // OUTPUT_BYTES
};

enum { maxOutputs = 64, maxRecordedVariables = 16, maxLineTag = 54 };

// Options as given on the command line; strings point into argv.
struct launcher_options {
    bool stop;
    bool noSignal;
    bool ignoreStop;
    bool sleepForever;
    bool noHangup;               // -nohup: console control events are not ours
    bool together;               // -together: the numbered outputs at once, one thread each
    bool timeWrites;             // -timewrites: record the longest write of each numbered output
    const char* lineTag;         // -tag: starts the letters of each numbered line
    const char* gateFile;        // -waitfor: the after-start writes wait until it exists
    const char* instance;        // null: derived from the current directory
    const char* recordFile;
    const char* startEventName;  // the value of -ntservice
    const char* onceMarker;
    const char* grandchildPidFile;
    DWORD startDelayMs;
    DWORD runMs;
    DWORD stopLingerMs;
    DWORD dumpDelayMs;           // -dumpdelay: Ctrl+Break's dump comes this late
    bool exitBeforeStart;
    DWORD exitBeforeStartCode;
    bool exitAfterStart;
    DWORD exitAfterStartCode;
    DWORD stopExitCode;
    DWORD paceMs;                // -pace: pause after each write of numbered lines
    launcher_output outputs[maxOutputs];
    int outputCount;
    const char* recordedVariables[maxRecordedVariables];  // -env: written to the record file
    int recordedVariableCount;
    // -listen: a port on 127.0.0.1 answered with an HTTP status from the
    // start on; not answered from -hangafter ms after the start (the port
    // closed) or from -silentafter ms (connections accepted and held, nothing
    // sent) until -recoverafter ms (0: never, for each).
    // -writehandle: a handle value the controller held when it launched us;
    // we write one line into whatever it names here (nothing, we hope).
    bool writeHandle;
    unsigned long long writeHandleValue;
    DWORD listenPort;
    DWORD httpStatus;
    DWORD hangAfterMs;
    DWORD silentAfterMs;
    DWORD recoverAfterMs;
    // -growkb, -growhandles: every -growms ms from the start, this much
    // more private memory and this many more handles (a leak).
    DWORD growKb;
    DWORD growHandles;
    DWORD growMs;
};

// Fills options from argv; unknown tokens are skipped. False (with a message
// on standard error) for a known option with a missing or malformed value.
bool parseOptions(int argc, char** argv, launcher_options* options);

// Writes "orva: <message>" and a line break to standard error.
void complain(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Says on standard error which call failed, on what, with the system error code.
void reportFailure(const char* call, const char* subject, DWORD error);

// Writes the whole block to a standard handle; false when a write fails.
bool writeToStdHandle(DWORD stdHandle, const char* data, DWORD size);

// Performs the "after start" writes in order.
void writeOutputs(const launcher_options* options);

// Appends text to the record file in one write; false (reported) when it
// cannot.
bool appendRecordText(const char* path, const char* text);

// Appends "start|stop <pid> <current directory> <command line>" to the file,
// then "env <pid> <name> <value>" for each -env name (value "<unset>" when
// the variable is not set), all in one write.
bool appendRecord(const char* path, const launcher_options* options);

// True when a -once misbehaviour is due now: no marker given, or this call
// created the marker file. A marker that exists means behave.
bool claimMisbehaviour(const char* onceMarker);

// Starts "<own name> -sleepforever" and writes its process id to pidFile.
bool startGrandchild(const char* pidFile);

// The named stop event of an instance: "OrvaSample-Stop-<instance>".
bool makeStopEventName(const char* instance, char* name, size_t size);

// Starts the -listen thread; false (reported) when it cannot be started.
bool startListener(const launcher_options* options);

// Starts the -growkb / -growhandles thread; false (reported) when it cannot
// be started.
bool startGrower(const launcher_options* options);

// Names the calling thread in the thread dumps (up to 16 names; more go
// unnamed).
void nameThread(const char* name);

// Ctrl+Break writes a thread dump to standard output, as a Java server
// does, whether it comes from a console or from the controller; with -nohup
// Ctrl+C is ignored. False (reported) when the handler cannot be installed.
bool installControlHandler(const launcher_options* options);

int runStartInstance(const launcher_options* options);
int runStopInstance(const launcher_options* options);
