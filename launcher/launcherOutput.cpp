#include "launcher.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

bool writeToStdHandle(DWORD stdHandle, const char* data, DWORD size)
{
    HANDLE handle = GetStdHandle(stdHandle);
    if (handle == NULL || handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, data, size, &written, NULL) || written == 0) {
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

void complain(const char* format, ...)
{
    char message[1024] = "orva: ";
    size_t used = strlen(message);
    va_list args;
    va_start(args, format);
    int written = vsnprintf(message + used, sizeof message - used - 1, format, args);
    va_end(args);
    if (written < 0) {
        message[used] = '\0';
    }
    // A message that does not fit is shown cut: it is only a diagnostic.
    used = strlen(message);
    message[used++] = '\n';
    writeToStdHandle(STD_ERROR_HANDLE, message, (DWORD)used);
}

void reportFailure(const char* call, const char* subject, DWORD error)
{
    complain("%s failed for \"%s\" with error %lu", call, subject, (unsigned long)error);
}

static const char* streamName(DWORD stdHandle)
{
    return stdHandle == STD_OUTPUT_HANDLE ? "standard output" : "standard error";
}

// Lines of 64 bytes: the line number in eight digits from 00000000, a space,
// 54 letters a to z repeating (the first of them replaced by -tag), a line
// feed. The last line is cut to make n. -pace pauses after each write;
// -timewrites puts the longest write into the record file.
static bool writeNumberedLines(const launcher_options* options, DWORD stdHandle, unsigned long long bytes)
{
    enum { lineSize = 64, linesPerWrite = 64 };
    char filler[] = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzab";
    if (options->lineTag != NULL) {
        memcpy(filler, options->lineTag, strlen(options->lineTag));
    }
    char block[lineSize * linesPerWrite];
    unsigned long long line = 0;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    LONGLONG longest = 0;
    while (bytes > 0) {
        // Every write ends at a line end (or the cut last line): nothing is held back.
        DWORD used = 0;
        while (used < sizeof block && bytes > 0) {
            char text[lineSize + 1];
            if (!formatText(text, sizeof text, "%08lu %s\n", (unsigned long)line, filler)) {
                return false;
            }
            DWORD size = bytes < lineSize ? (DWORD)bytes : (DWORD)lineSize;
            memcpy(block + used, text, size);
            used += size;
            bytes -= size;
            line++;
        }
        LARGE_INTEGER before;
        LARGE_INTEGER after;
        QueryPerformanceCounter(&before);
        if (!writeToStdHandle(stdHandle, block, used)) {
            return false;
        }
        QueryPerformanceCounter(&after);
        longest = after.QuadPart - before.QuadPart > longest ? after.QuadPart - before.QuadPart : longest;
        if (options->paceMs > 0) {
            Sleep(options->paceMs);
        }
    }
    if (options->timeWrites && options->recordFile != NULL) {
        char record[128];
        formatText(record, sizeof record, "writes %lu %s %llu\n", (unsigned long)GetCurrentProcessId(),
                   stdHandle == STD_OUTPUT_HANDLE ? "out" : "err",
                   (unsigned long long)(longest * 1000 / frequency.QuadPart));
        appendRecordText(options->recordFile, record);
    }
    return true;
}

// Text and line break go out in one write, so the line is never split.
static bool writeTextLine(DWORD stdHandle, const char* text)
{
    static char line[32 * 1024 + 2];
    if (!formatText(line, sizeof line, "%s\n", text)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return writeToStdHandle(stdHandle, line, (DWORD)strlen(line));
}

// One numbered output of -together, with the options it is written under.
struct together_output {
    const launcher_options* options;
    const launcher_output* output;
};

static DWORD WINAPI writeNumberedOutput(LPVOID parameter)
{
    const together_output* together = (const together_output*)parameter;
    const launcher_output* output = together->output;
    return writeNumberedLines(together->options, output->stdHandle, output->bytes) ? 0 : GetLastError();
}

// -together: every numbered output on a thread of its own, all at once, so
// both streams are written at the same moment. Waits for all of them.
static void writeNumberedOutputsTogether(const launcher_options* options)
{
    HANDLE threads[maxOutputs];
    together_output outputs[maxOutputs];
    int started = 0;
    for (int i = 0; i < options->outputCount; i++) {
        const launcher_output* output = &options->outputs[i];
        if (output->kind != OUTPUT_BYTES) {
            continue;
        }
        outputs[started].options = options;
        outputs[started].output = output;
        HANDLE thread = CreateThread(NULL, 0, writeNumberedOutput, &outputs[started], 0, NULL);
        if (thread == NULL) {
            reportFailure("CreateThread", streamName(output->stdHandle), GetLastError());
            continue;
        }
        threads[started++] = thread;
    }
    for (int i = 0; i < started; i++) {
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
    }
}

// "NAME=value", or "NAME is not set".
static bool writeVariableLine(DWORD stdHandle, const char* name)
{
    static char value[32768];
    DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    static char text[sizeof value + 256];
    bool fits = length > 0 && length < sizeof value ? formatText(text, sizeof text, "%s=%s", name, value)
                                                    : formatText(text, sizeof text, "%s is not set", name);
    if (!fits) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return writeTextLine(stdHandle, text);
}

void writeOutputs(const launcher_options* options)
{
    // -waitfor: a test lets several servers begin writing at one moment.
    while (options->gateFile != NULL && GetFileAttributesA(options->gateFile) == INVALID_FILE_ATTRIBUTES) {
        Sleep(50);
    }
    if (options->together) {
        writeNumberedOutputsTogether(options);
    }
    for (int i = 0; i < options->outputCount; i++) {
        const launcher_output* output = &options->outputs[i];
        if (options->together && output->kind == OUTPUT_BYTES) {
            continue;
        }
        bool written = false;
        switch (output->kind) {
        case OUTPUT_TEXT:
            written = writeTextLine(output->stdHandle, output->text);
            break;
        case OUTPUT_BYTES:
            written = writeNumberedLines(options, output->stdHandle, output->bytes);
            break;
        case OUTPUT_VARIABLE:
            written = writeVariableLine(output->stdHandle, output->text);
            break;
        case OUTPUT_SPACE:
            written = writeToStdHandle(output->stdHandle, " ", 1);
            break;
        }
        if (!written) {
            DWORD error = GetLastError();
            if (output->stdHandle == STD_OUTPUT_HANDLE) {
                reportFailure("WriteFile", streamName(output->stdHandle), error);
            }
            // A failed standard error has nowhere to be reported.
        }
    }
}
