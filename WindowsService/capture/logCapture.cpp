#include "logCapture.h"

#include "platform/eventLog.h"
#include "platform/handles.h"

log_capture logCapture;

// The queues' memory: touched only as far as output fills them.
static char queueBuffers[2][logQueueSize];

log_stream_capture* captureOf(log_stream stream)
{
    return &logCapture.streams[stream];
}

void prepareStream(log_stream_capture* capture)
{
    initLogQueue(&capture->queue, capture->queue.buffer, capture->queue.capacity);
    capture->readEnd.store(readEndInUse, std::memory_order_release);
    capture->inRead.store(0, std::memory_order_release);
    capture->droppedInEpisode.store(0, std::memory_order_release);
    capture->inFlight.store(0, std::memory_order_release);
    ResetEvent(capture->cancel);
}

void discardStream(log_stream_capture* capture)
{
    closeHandle(&capture->pipeRead);
    closeHandle(&capture->pipeWrite);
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
        stream->queue.buffer = queueBuffers[i];
        stream->queue.capacity = logQueueSize;
        if (stream->cancel == NULL) {
            stream->cancel = CreateEventA(NULL, TRUE, FALSE, NULL);
        }
        prepareStream(stream);
    }
    logCapture.serverInput = INVALID_HANDLE_VALUE;
    logCapture.stopping.store(0, std::memory_order_release);
}

// The record is in its start state before main runs.
static const bool captureReady = (resetLogCapture(), true);
