#pragma once
// The capture of the server's output: the two log paths, the two pipes and,
// in service mode, the two log writer threads; and how the pipes reach the
// processes the service launches.

#include <windows.h>

// Resolves both log paths (SystemOut / SystemErr, or the templates under
// {orva.rootdir}\logs) into the capture's record (logCapture.h), creates the
// pipes and, in service mode, starts each stream's reader and writer; in
// console mode, with LogTimestamp or OutputTriggers set, each stream's
// reader and a writer into the console. reportFailures: raise
// MSG_LOG_WRITER_NOT_STARTED for a thread that cannot be created.
void setupLogs(bool reportFailures);

// Fills both streams' pipe handles: write ends inheritable, read ends not. A
// pipe that cannot be made is reported (CreatePipe, DuplicateHandle), and
// its stream gets the NUL device as its write end and no read end.
void createLogPipes();

// Called by launchServer on a zeroed record (cb set) before CreateProcessA
// with handle inheritance. In service mode the child writes into the pipes:
// STARTF_USESTDHANDLES with the two write ends and the NUL device as its
// standard input. In console mode the record is left alone, so the child
// keeps the console, unless its output goes through the pipes to the
// console: then it gets the write ends and the console's input.
void fillServerStartupInfo(STARTUPINFOA* startupInfo);
