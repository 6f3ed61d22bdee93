#include "logCapture.h"

#include "platform/eventLog.h"
#include "platform/handles.h"

log_capture logCapture;

// Where a queue's address space cannot be had (it is reserved once, at
// program start, so only a process short of it meets this), a small queue
// still serves: the server is held back sooner, nothing is lost.
static const DWORD fallbackQueueSize = 64 * 1024;
static char fallbackQueues[2][fallbackQueueSize];

log_stream_capture* captureOf(log_stream stream)
{
    return &logCapture.streams[stream];
}

void prepareStream(log_stream_capture* capture)
{
    resetLogQueue(&capture->queue);
    capture->readEnd.store(readEndInUse, std::memory_order_release);
    capture->inRead.store(0, std::memory_order_release);
    capture->droppedInEpisode.store(0, std::memory_order_release);
    capture->inFlight.store(0, std::memory_order_release);
    capture->stampedCommitted.store(0, std::memory_order_release);
    ResetEvent(capture->cancel);
}

void discardStream(log_stream_capture* capture)
{
    closeHandle(&capture->pipeRead);
    closeHandle(&capture->pipeWrite);
    if (serviceContext.consoleMode) {
        capture->pipeWrite = inheritableCopy(
            GetStdHandle(capture == captureOf(stdoutStream) ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE));
        if (isOpenHandle(capture->pipeWrite)) {
            return;
        }
    }
    // Inheritable, as the pipe's write end was; should even NUL fail, the
    // server gets no handle for the stream, and its writes fail at once.
    SECURITY_ATTRIBUTES security = {sizeof(security), NULL, TRUE};
    capture->pipeWrite = heldHandle(CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
}

void resetLogCapture()
{
    const DWORD openFailedEvents[2] = {MSG_STDOUT_LOG_NOT_OPENED, MSG_STDERR_LOG_NOT_OPENED};
    for (int i = 0; i < 2; i++) {
        log_stream_capture* stream = &logCapture.streams[i];
        stream->logPath[0] = '\0';
        stream->openFailedEvent = openFailedEvents[i];
        stream->pipeRead = INVALID_HANDLE_VALUE;
        stream->pipeWrite = INVALID_HANDLE_VALUE;
        stream->reader = INVALID_HANDLE_VALUE;
        stream->writer = INVALID_HANDLE_VALUE;
        if (stream->queue.memory.base == NULL && !initReservedLogQueue(&stream->queue, logQueueSize)) {
            initLogQueue(&stream->queue, fallbackQueues[i], fallbackQueueSize);
        }
        if (stream->cancel == NULL) {
            stream->cancel = CreateEventA(NULL, TRUE, FALSE, NULL);
        }
        prepareStream(stream);
    }
    logCapture.serverInput = INVALID_HANDLE_VALUE;
    logCapture.toConsole = false;
    logCapture.stopping.store(0, std::memory_order_release);
}

// The record is in its start state before main runs.
static const bool captureReady = (resetLogCapture(), true);
