// logbench.exe: the measuring end of scripts/bench-logs.sh.
//   logbench run DIR MIB BLOCK_KIB [ROTATION_MIB]
//     prints the durable limit of DIR's disk, the captured throughput of the
//     controller's log writers, their ratio, and how fast a server writes
//     with its output captured and with it going to NUL.
//   logbench write BYTES BLOCK_BYTES [PACE_MS]
//     the server: writes BYTES to its standard output as fast as it can (or
//     one write every PACE_MS), BLOCK_BYTES a write, and exits with its
//     writing time in milliseconds.
//   logbench memory DIR TRICKLE_MIB PACE_MS BURST_MIB
//     the controller's private memory while a server writes TRICKLE_MIB in
//     4 KiB writes every PACE_MS, then BURST_MIB as fast as it can, and once
//     the burst is written.
//   logbench burst DIR MIB
//     a burst of MIB MiB from the sample launcher into a log rotating every
//     200 KB, with LogCompress off and on: the captured throughput and the
//     server's longest write of each.
//   logbench lines DIR MIB BLOCK_KIB
//     the captured throughput and CPU per captured GB with LogTimestamp off
//     and on, and with none and 20 output triggers (that never match, so
//     every line is looked at by each), side by side, with their ratios.
//   logbench hold DIR KIND SECONDS
//     the sample launcher, paced at 4 KiB every 10 ms, writes for SECONDS
//     and 10 s more into a log in DIR that is held for SECONDS from its first
//     line on; prints the server's longest write and run time, and the bytes
//     the events report lost against those missing from the log. KIND:
//       lock       a reader locks every byte of the log (LockFileEx)
//       lockfault  every write to the log is refused for a lock, as Windows
//                  refuses a write into a locked range (through the fault
//                  seam: Wine does not)
//       diskfull   DIR's disk is full (DIR on a small disk of its own; the
//                  bench fills it and makes room after SECONDS)
//       diskfault  every write to the log fails with ERROR_DISK_FULL
#include <windows.h>

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "multiString.h"
#include "testFiles.h"
#include "testService.h"
#include "capture/logCapture.h"
#include "capture/logCompression.h"
#include "capture/logPathLock.h"
#include "capture/logPipeReader.h"
#include "capture/logRetention.h"
#include "capture/logSetup.h"
#include "capture/logWriter.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"

namespace {

const int repetitions = 5;

double seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return (double)(to.QuadPart - from.QuadPart) / (double)frequency.QuadPart;
}

LARGE_INTEGER now()
{
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return value;
}

double megabytesPerSecond(ULONGLONG bytes, double elapsed)
{
    return elapsed > 0 ? (double)bytes / 1e6 / elapsed : 0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<char> pattern(size_t size)
{
    std::vector<char> block(size);
    for (size_t i = 0; i < size; i++) {
        block[i] = (i % 64 == 63) ? '\n' : (char)('a' + i % 26);
    }
    return block;
}

int writeMode(ULONGLONG bytes, DWORD blockSize, DWORD paceMs)
{
    std::vector<char> block = pattern(blockSize);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    LARGE_INTEGER start = now();
    ULONGLONG left = bytes;
    while (left > 0) {
        DWORD piece = left < blockSize ? (DWORD)left : blockSize;
        DWORD written = 0;
        if (!WriteFile(out, block.data(), piece, &written, NULL) || written == 0) {
            return -1;
        }
        left -= written;
        if (paceMs > 0) {
            Sleep(paceMs);
        }
    }
    return (int)(seconds(start, now()) * 1000 + 0.5);
}

// The same bytes written straight to a file of the same disk, as the
// capture writes them: in batches of batchBytes, each appended through an
// open of its own and flushed (0: one open, flushed once at the end).
double durableLimit(const std::string& dir, ULONGLONG bytes, DWORD batchBytes)
{
    std::string path = dir + "\\durable.bin";
    std::vector<char> block = pattern(1 << 20);
    DeleteFileA(path.c_str());
    LARGE_INTEGER start = now();
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD inBatch = 0;
    for (ULONGLONG left = bytes; left > 0;) {
        if (file == INVALID_HANDLE_VALUE) {
            file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, NULL);
            if (file == INVALID_HANDLE_VALUE) {
                return 0;
            }
        }
        DWORD piece = left < block.size() ? (DWORD)left : (DWORD)block.size();
        DWORD written = 0;
        WriteFile(file, block.data(), piece, &written, NULL);
        left -= piece;
        inBatch += piece;
        if (batchBytes > 0 && (inBatch >= batchBytes || left == 0)) {
            FlushFileBuffers(file);
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
            inBatch = 0;
        }
    }
    if (file != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(file);
        CloseHandle(file);
    }
    double elapsed = seconds(start, now());
    DeleteFileA(path.c_str());
    return megabytesPerSecond(bytes, elapsed);
}

struct server_run {
    bool ok;
    double elapsed;   // launch to every byte in the log (or to the server's end)
    DWORD writingMs;  // the server's own writing time
    double stopSeconds;  // from the server's end until stopLogWriters returned
};

// Standard output and error of the startup record on one handle, no input.
void outputTo(HANDLE handle, STARTUPINFOA* startup)
{
    startup->dwFlags = STARTF_USESTDHANDLES;
    startup->hStdInput = INVALID_HANDLE_VALUE;
    startup->hStdOutput = handle;
    startup->hStdError = handle;
}

// The full path of a program beside this one.
std::string besideThis(const char* name)
{
    char program[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, program, sizeof program);
    std::string path(program, length);
    return path.substr(0, path.find_last_of('\\') + 1) + name;
}

// Starts program with the command line and the startup record's handles.
bool startProgram(const std::string& program, std::string commandLine, STARTUPINFOA* startup,
                  PROCESS_INFORMATION* process)
{
    if (!CreateProcessA(program.c_str(), &commandLine[0], NULL, NULL, TRUE, 0, NULL, NULL, startup, process)) {
        fprintf(stderr, "CreateProcessA failed: %lu\n", GetLastError());
        return false;
    }
    CloseHandle(process->hThread);
    return true;
}

// Starts "logbench write" (this program) with the startup record's handles.
bool startWriter(ULONGLONG bytes, DWORD blockSize, STARTUPINFOA* startup, PROCESS_INFORMATION* process,
                 DWORD paceMs = 0)
{
    char commandLine[512];
    formatText(commandLine, sizeof commandLine, "logbench.exe write %llu %lu %lu", (unsigned long long)bytes,
               (unsigned long)blockSize, (unsigned long)paceMs);
    return startProgram(besideThis("logbench.exe"), commandLine, startup, process);
}

// The sample launcher with commandLine, its output captured as the
// service captures its server's: setupLogs, then the startup record.
bool startCapturedLauncher(const char* commandLine, PROCESS_INFORMATION* process)
{
    setupLogs(true);
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    fillServerStartupInfo(&startup);
    return startProgram(besideThis("orva.exe"), commandLine, &startup, process);
}

// Runs "logbench write" with the startup record the controller gives its
// server (captured) or with standard output on NUL.
server_run runServer(ULONGLONG bytes, DWORD blockSize, bool captured)
{
    server_run result = {false, 0, 0, 0};
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
    HANDLE nul = INVALID_HANDLE_VALUE;
    if (captured) {
        fillServerStartupInfo(&startup);
    } else {
        nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                          NULL);
        outputTo(nul, &startup);
    }
    PROCESS_INFORMATION process;
    LARGE_INTEGER start = now();
    if (!startWriter(bytes, blockSize, &startup, &process)) {
        if (nul != INVALID_HANDLE_VALUE) {
            CloseHandle(nul);
        }
        return result;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (captured) {
        LARGE_INTEGER ended = now();
        stopLogWriters(15000);
        result.stopSeconds = seconds(ended, now());
    }
    result.elapsed = seconds(start, now());
    result.writingMs = code;
    result.ok = code != (DWORD)-1;
    if (nul != INVALID_HANDLE_VALUE) {
        CloseHandle(nul);
    }
    return result;
}

struct drain_state {
    HANDLE pipe;
    ULONGLONG bytes;
};

DWORD WINAPI drainPipe(LPVOID parameter)
{
    drain_state* state = (drain_state*)parameter;
    std::vector<char> buffer(logReadSize);
    DWORD got = 0;
    while (ReadFile(state->pipe, buffer.data(), (DWORD)buffer.size(), &got, NULL) && got > 0) {
        state->bytes += got;
    }
    return 0;
}

// What Wine's pipe carries at all: the same server, pipe size and read size
// as the capture's, read by a thread that drops the bytes; timed as the
// capture is, from the launch until the server has ended and every byte
// has been taken (a process is seen to end a while after it closed its
// pipe).
double pipeCeiling(ULONGLONG bytes, DWORD blockSize)
{
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
    HANDLE readEnd = INVALID_HANDLE_VALUE;
    HANDLE writeEnd = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, logPipeSize)) {
        return 0;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    drain_state state = {readEnd, 0};
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    outputTo(writeEnd, &startup);
    PROCESS_INFORMATION process;
    LARGE_INTEGER start = now();
    HANDLE reader = CreateThread(NULL, 0, drainPipe, &state, 0, NULL);
    bool launched = startWriter(bytes, blockSize, &startup, &process);
    CloseHandle(writeEnd);
    if (launched) {
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hProcess);
    }
    WaitForSingleObject(reader, INFINITE);
    double elapsed = seconds(start, now());
    CloseHandle(reader);
    CloseHandle(readEnd);
    return launched && state.bytes == bytes ? megabytesPerSecond(bytes, elapsed) : 0;
}

void closeWriterThreads()
{
    for (log_stream stream : {stdoutStream, stderrStream}) {
        for (HANDLE* thread : {&captureOf(stream)->reader, &captureOf(stream)->writer}) {
            if (*thread != NULL && *thread != INVALID_HANDLE_VALUE) {
                WaitForSingleObject(*thread, INFINITE);
                CloseHandle(*thread);
            }
            *thread = INVALID_HANDLE_VALUE;
        }
    }
}

// Deletes the log and its numbered files; returns the bytes they held.
ULONGLONG collectLogs(const std::string& dir)
{
    ULONGLONG total = 0;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "\\out*.log").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string path = dir + "\\" + found.cFileName;
            total += fileSize(path);
            DeleteFileA(path.c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    return total;
}

// User and kernel time of this process so far, in seconds.
double processCpuSeconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return 0;
    }
    ULONGLONG ticks = (((ULONGLONG)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime) +
                      (((ULONGLONG)user.dwHighDateTime << 32) | user.dwLowDateTime);
    return ticks / 1e7;
}

// CPU the captured runs cost this process (the controller's side), and the
// bytes they captured.
double captureCpuSeconds = 0;
ULONGLONG capturedBytes = 0;

// Where the writers' time goes, through the fault seam: the log files'
// opens, writes and flushes, their counts and their wall time; the longest
// stretch of output written and not yet flushed, in bytes and in time from
// its first write to the flush; and the CPU of the readers and writers.
struct capture_profile {
    SRWLOCK lock;
    ULONGLONG opens, writes, flushes, writtenBytes;
    double openSeconds, writeSeconds, flushSeconds;
    ULONGLONG unflushedBytes, longestUnflushedBytes;
    LARGE_INTEGER firstUnflushed;
    double longestUnflushedSeconds;
    double readerCpu, writerCpu;
};
capture_profile profile = {SRWLOCK_INIT, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0};

HANDLE WINAPI profiledCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE model)
{
    LARGE_INTEGER start = now();
    HANDLE file = CreateFileA(path, access, share, security, disposition, flags, model);
    double spent = seconds(start, now());
    AcquireSRWLockExclusive(&profile.lock);
    profile.opens++;
    profile.openSeconds += spent;
    ReleaseSRWLockExclusive(&profile.lock);
    return file;
}

BOOL WINAPI profiledWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    LARGE_INTEGER start = now();
    BOOL done = WriteFile(file, data, size, written, overlapped);
    double spent = seconds(start, now());
    AcquireSRWLockExclusive(&profile.lock);
    profile.writes++;
    profile.writeSeconds += spent;
    if (done) {
        if (profile.unflushedBytes == 0) {
            profile.firstUnflushed = start;
        }
        profile.writtenBytes += *written;
        profile.unflushedBytes += *written;
    }
    ReleaseSRWLockExclusive(&profile.lock);
    return done;
}

BOOL WINAPI profiledFlushFileBuffers(HANDLE file)
{
    LARGE_INTEGER start = now();
    BOOL done = FlushFileBuffers(file);
    LARGE_INTEGER end = now();
    AcquireSRWLockExclusive(&profile.lock);
    profile.flushes++;
    profile.flushSeconds += seconds(start, end);
    if (done && profile.unflushedBytes > 0) {
        profile.longestUnflushedBytes = std::max(profile.longestUnflushedBytes, profile.unflushedBytes);
        profile.longestUnflushedSeconds = std::max(profile.longestUnflushedSeconds, seconds(profile.firstUnflushed, end));
        profile.unflushedBytes = 0;
    }
    ReleaseSRWLockExclusive(&profile.lock);
    return done;
}

double threadCpu(HANDLE thread)
{
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(thread, &created, &ended, &kernel, &user)) {
        return 0;
    }
    ULONGLONG k = ((ULONGLONG)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime;
    ULONGLONG u = ((ULONGLONG)user.dwHighDateTime << 32) | user.dwLowDateTime;
    return (double)(k + u) / 1e7;
}

// The capture's threads, started through the fault seam, add their own CPU
// time as they end (Wine tells a thread's times only to the thread itself).
struct profiled_thread {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

DWORD WINAPI runProfiled(LPVOID parameter)
{
    profiled_thread thread = *(profiled_thread*)parameter;
    delete (profiled_thread*)parameter;
    DWORD code = thread.routine(thread.parameter);
    double cpu = threadCpu(GetCurrentThread());
    AcquireSRWLockExclusive(&profile.lock);
    if (thread.routine == runLogWriter) {
        profile.writerCpu += cpu;
    } else if (thread.routine == runPipeReader) {
        profile.readerCpu += cpu;
    }
    ReleaseSRWLockExclusive(&profile.lock);
    return code;
}

HANDLE WINAPI profiledCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE routine,
                                   LPVOID parameter, DWORD flags, LPDWORD id)
{
    profiled_thread* thread = new profiled_thread{routine, parameter};
    HANDLE handle = CreateThread(security, stack, runProfiled, thread, flags, id);
    if (handle == NULL) {
        delete thread;
    }
    return handle;
}

void printProfile(ULONGLONG bytes)
{
    double gb = bytes / 1e9;
    printf("  where the controller's time goes, per captured GB:\n");
    printf("    reader threads' CPU %.2f s, writer threads' CPU %.2f s\n", profile.readerCpu / gb,
           profile.writerCpu / gb);
    printf("    opens of the log: %.0f, %.3f s; writes: %.0f (%.0f KiB each), %.3f s; flushes: %.0f, %.3f s\n",
           profile.opens / gb, profile.openSeconds / gb, profile.writes / gb,
           profile.writes > 0 ? profile.writtenBytes / 1024.0 / profile.writes : 0, profile.writeSeconds / gb,
           profile.flushes / gb, profile.flushSeconds / gb);
    printf("  longest unflushed stretch: %.1f MiB, %.0f ms from its first write to its flush\n",
           profile.longestUnflushedBytes / 1048576.0, profile.longestUnflushedSeconds * 1000);
}

// One captured run: setupLogs as the service does, the server, the stop.
server_run capturedRun(const std::string& dir, ULONGLONG bytes, DWORD blockSize, bool* complete)
{
    win32.CreateFileA = profiledCreateFileA;
    win32.WriteFile = profiledWriteFile;
    win32.FlushFileBuffers = profiledFlushFileBuffers;
    win32.CreateThread = profiledCreateThread;
    double cpuBefore = processCpuSeconds();
    setupLogs(true);
    server_run run = runServer(bytes, blockSize, true);
    captureCpuSeconds += processCpuSeconds() - cpuBefore;
    capturedBytes += bytes;
    closeWriterThreads();
    resetWin32Calls();
    ULONGLONG logged = collectLogs(dir);
    *complete = logged == bytes;
    if (!*complete) {
        fprintf(stderr, "logged %llu of %llu bytes\n", (unsigned long long)logged, (unsigned long long)bytes);
    }
    return run;
}

// The service of this run: its key (removed with the object), both logs in dir.
bool openBenchService(const std::string& dir, const test_service_key& key)
{
    CreateDirectoryA(dir.c_str(), NULL);
    copyText(serviceContext.serviceName, sizeof serviceContext.serviceName, key.name.c_str());
    copyText(serviceContext.serverName, sizeof serviceContext.serverName, "bench");
    GetModuleFileNameA(NULL, serviceContext.modulePath, sizeof serviceContext.modulePath);
    if (!key.putText("SystemOut", dir + "\\out.log") || !key.putText("SystemErr", dir + "\\err.log")) {
        fprintf(stderr, "cannot write the settings of %s\n", key.path.c_str());
        return false;
    }
    return true;
}

// The same, with the log's limit above the mib MiB a run writes: no
// rotation in the main figures.
bool openUnrotatedBenchService(const std::string& dir, const test_service_key& key, ULONGLONG mib)
{
    return openBenchService(dir, key) && key.putText("LogFileSize", std::to_string(mib * 1024 + 1024));
}

int runMode(const std::string& dir, ULONGLONG mib, DWORD blockKib, ULONGLONG rotationMib)
{
    ULONGLONG bytes = mib << 20;
    DWORD blockSize = blockKib << 10;
    test_service_key key("OrvaLogBench");
    if (!openUnrotatedBenchService(dir, key, mib)) {
        return 1;
    }

    printf("Log capture, %llu MiB written by the server in writes of %lu KiB (median of %d runs)\n",
           (unsigned long long)mib, (unsigned long)blockKib, repetitions);
    printf("  pipe %lu KiB, reads of up to %lu KiB, queue %lu MiB per stream\n", (unsigned long)(logPipeSize >> 10),
           (unsigned long)(logReadSize >> 10), (unsigned long)(logQueueSize >> 20));
    std::vector<double> durable, durableBatches, durableWindows, captured, serverCaptured, serverNul, ceiling, stops;
    bool complete = true;
    for (int i = 0; i < repetitions; i++) {
        durable.push_back(durableLimit(dir, bytes, 0));
        durableBatches.push_back(durableLimit(dir, bytes, 1 << 20));
        durableWindows.push_back(durableLimit(dir, bytes, logWindowBytes));
        ceiling.push_back(pipeCeiling(bytes, blockSize));
        bool runComplete = false;
        server_run run = capturedRun(dir, bytes, blockSize, &runComplete);
        complete = complete && run.ok && runComplete;
        captured.push_back(megabytesPerSecond(bytes, run.elapsed));
        stops.push_back(run.stopSeconds * 1000);
        serverCaptured.push_back(megabytesPerSecond(bytes, run.writingMs / 1000.0));
        server_run plain = runServer(bytes, blockSize, false);
        serverNul.push_back(megabytesPerSecond(bytes, plain.writingMs / 1000.0));
    }
    double limit = median(durable);
    double capture = median(captured);
    double batches = median(durableBatches);
    double windows = median(durableWindows);
    printf("  the same bytes straight to the disk, flushed once:         %8.1f MB/s\n", limit);
    printf("    an open and a flush every MiB (the capture's old batches): %6.1f MB/s\n", batches);
    printf("    an open and a flush every %lu MiB (the durability window): %5.1f MB/s\n",
           (unsigned long)(logWindowBytes >> 20), windows);
    printf("  captured throughput (launch to every byte in the log):     %8.1f MB/s\n", capture);
    printf("  ratio captured / durable (flushed once, every MiB, window): %5.2f, %.2f, %.2f\n",
           limit > 0 ? capture / limit : 0, batches > 0 ? capture / batches : 0, windows > 0 ? capture / windows : 0);
    double pipe = median(ceiling);
    printf("  bare pipe (same server, pipe and reads, the bytes dropped): %7.1f MB/s\n", pipe);
    printf("  ratio captured / bare pipe:                                %8.2f\n", pipe > 0 ? capture / pipe : 0);
    printf("  server writing with its output captured:                   %8.1f MB/s\n", median(serverCaptured));
    printf("  server writing to NUL:                                     %8.1f MB/s\n", median(serverNul));
    printf("  the server's end to the capture's (what was left queued):  %8.0f ms\n", median(stops));
    if (!complete) {
        printf("  INCOMPLETE: a log did not hold every byte\n");
    }
    printProfile(capturedBytes);

    if (rotationMib > 0) {
        ULONGLONG rotationBytes = rotationMib << 20;
        key.remove("LogFileSize");  // the minimum, 200 KB
        bool rotationComplete = false;
        server_run run = capturedRun(dir, rotationBytes, blockSize, &rotationComplete);
        printf("  captured throughput rotating at LogFileSize 200 (%llu MiB): %7.1f MB/s%s\n",
               (unsigned long long)rotationMib, megabytesPerSecond(rotationBytes, run.elapsed),
               rotationComplete ? "" : "  INCOMPLETE");
    }

    PROCESS_MEMORY_COUNTERS memory;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) {
        printf("  controller side peak working set:                          %8.1f MB\n",
               memory.PeakWorkingSetSize / 1e6);
    }
    printf("  controller side CPU per captured GB (user and kernel):     %8.2f s\n",
           capturedBytes > 0 ? captureCpuSeconds / (capturedBytes / 1e9) : 0);
    RemoveDirectoryA(dir.c_str());
    return complete ? 0 : 1;
}

// The capture with the line scanner: stamps off and on, no output triggers
// and 20 of them, each a median of runs, interleaved so that the machine's
// state weighs on each alike.
int linesMode(const std::string& dir, ULONGLONG mib, DWORD blockKib)
{
    ULONGLONG bytes = mib << 20;
    DWORD blockSize = blockKib << 10;
    test_service_key key("OrvaLogBench");
    if (!openBenchService(dir, key)) {
        return 1;
    }
    // Stamps make the log larger: no rotation either way.
    key.putText("LogFileSize", std::to_string(mib * 1024 * 2 + 1024));
    std::vector<std::string> neverMatching;
    for (int i = 0; i < 20; i++) {
        neverMatching.push_back("any|NoSuchText" + std::to_string(i) + ": never written|event,dump|60");
    }
    std::string rules = multiString(neverMatching);
    struct variant {
        const char* name;
        DWORD stamps;
        bool triggers;
    };
    const variant variants[] = {
        {"stamps off, no triggers", 0, false},
        {"stamps on (local time)", 1, false},
        {"stamps off, 20 triggers", 0, true},
        {"stamps on, 20 triggers", 1, true},
    };
    const int count = 4;
    std::vector<double> throughput[count];
    std::vector<double> cpuPerGb[count];
    bool complete = true;
    printf("Line scanner, %llu MiB of 64-byte lines in writes of %lu KiB (median of %d runs)\n",
           (unsigned long long)mib, (unsigned long)blockKib, repetitions);
    for (int run = 0; run < repetitions; run++) {
        for (int v = 0; v < count; v++) {
            key.putDword("LogTimestamp", variants[v].stamps);
            if (variants[v].triggers) {
                RegSetKeyValueA(HKEY_LOCAL_MACHINE, key.path.c_str(), "OutputTriggers", REG_MULTI_SZ, rules.data(),
                                (DWORD)rules.size());
            } else {
                key.remove("OutputTriggers");
            }
            double cpuBefore = processCpuSeconds();
            setupLogs(true);
            server_run result = runServer(bytes, blockSize, true);
            double cpu = processCpuSeconds() - cpuBefore;
            closeWriterThreads();
            ULONGLONG logged = collectLogs(dir);
            // A local stamp is 24 bytes, one per 64-byte line.
            ULONGLONG expected = bytes + (variants[v].stamps != 0 ? (bytes + 63) / 64 * 24 : 0);
            if (!result.ok || logged != expected) {
                fprintf(stderr, "%s: logged %llu of %llu bytes\n", variants[v].name, (unsigned long long)logged,
                        (unsigned long long)expected);
                complete = false;
            }
            throughput[v].push_back(megabytesPerSecond(bytes, result.elapsed));
            cpuPerGb[v].push_back(cpu / (bytes / 1e9));
        }
    }
    for (int v = 0; v < count; v++) {
        printf("  %-26s %8.1f MB/s  %6.2f s CPU per captured GB  ratio to the first %5.2f\n", variants[v].name,
               median(throughput[v]), median(cpuPerGb[v]), median(throughput[v]) / median(throughput[0]));
    }
    if (!complete) {
        printf("  INCOMPLETE: a log did not hold what was written\n");
    }
    RemoveDirectoryA(dir.c_str());
    return complete ? 0 : 1;
}

// What the hold does to the log's writes through the fault seam: refused
// with this error while it is set.
volatile LONG writesRefused = 0;
DWORD refusalError = ERROR_SUCCESS;

BOOL WINAPI refusingWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (writesRefused != 0 && GetFileType(file) == FILE_TYPE_DISK) {
        *written = 0;
        SetLastError(refusalError);
        return FALSE;
    }
    return WriteFile(file, data, size, written, overlapped);
}

// The bytes the events say were dropped: the totals of the episodes.
volatile LONG64 reportedLost = 0;

void countReportedLoss(WORD, DWORD eventId, WORD count, const char* const* strings)
{
    if ((eventId == MSG_LOG_WRITTEN_AGAIN || eventId == MSG_LOG_CLOSED_FAILING) && count >= 2) {
        InterlockedExchangeAdd64(&reportedLost, (LONG64)_strtoui64(strings[1], NULL, 10));
    }
}

// Fills the disk of dir; returns the filler's path.
std::string fillDisk(const std::string& dir)
{
    std::string filler = dir + "\\filler";
    HANDLE file = CreateFileA(filler.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    std::vector<char> block(1 << 20);
    for (DWORD size = (DWORD)block.size(); size > 0 && file != INVALID_HANDLE_VALUE; size /= 2) {
        DWORD written = 0;
        while (WriteFile(file, block.data(), size, &written, NULL) && written == size) {
        }
    }
    CloseHandle(file);
    return filler;
}

// The server's longest write, from the "writes" line of its record.
long longestWriteMs(const std::string& record)
{
    std::string text = readFile(record);
    size_t at = text.find("writes ");
    if (at == std::string::npos) {
        return -1;
    }
    at = text.find(" out ", at);
    return at == std::string::npos ? -1 : strtol(text.c_str() + at + 5, NULL, 10);
}

int holdMode(const std::string& dir, const std::string& kind, DWORD holdSeconds)
{
    test_service_key key("OrvaLogBench");
    if (!openBenchService(dir, key)) {
        return 1;
    }
    key.putText("LogFileSize", "4000000");
    eventObserver = countReportedLoss;
    std::string log = dir + "\\out.log";
    std::string record = dir + "\\record.txt";
    DeleteFileA(log.c_str());
    DeleteFileA(record.c_str());
    const DWORD paceMs = 10;
    ULONGLONG bytes = 4096ULL * ((holdSeconds + 10) * 1000 / paceMs);
    char commandLine[1024];
    formatText(commandLine, sizeof commandLine, "orva.exe -pace %lu -timewrites -record %s -outbytes %llu -exitafterstart 0",
               (unsigned long)paceMs, record.c_str(), (unsigned long long)bytes);

    PROCESS_INFORMATION process;
    LARGE_INTEGER start = now();
    if (!startCapturedLauncher(commandLine, &process)) {
        return 1;
    }
    while (fileSize(log) == 0) {
        Sleep(10);
    }
    if (kind == "lock") {
        HANDLE file = CreateFileA(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  NULL, OPEN_EXISTING, 0, NULL);
        OVERLAPPED whole;
        ZeroMemory(&whole, sizeof whole);
        LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole);
        Sleep(holdSeconds * 1000);
        UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
        CloseHandle(file);
    } else if (kind == "diskfull") {
        std::string filler = fillDisk(dir);
        Sleep(holdSeconds * 1000);
        DeleteFileA(filler.c_str());
    } else {
        refusalError = kind == "lockfault" ? ERROR_LOCK_VIOLATION : ERROR_DISK_FULL;
        win32.WriteFile = refusingWriteFile;
        InterlockedExchange(&writesRefused, 1);
        Sleep(holdSeconds * 1000);
        InterlockedExchange(&writesRefused, 0);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    double serverSeconds = seconds(start, now());
    CloseHandle(process.hProcess);
    stopLogWriters(15000);
    closeWriterThreads();
    resetWin32Calls();
    eventObserver = NULL;

    ULONGLONG logged = fileSize(log);
    printf("Log held for %lu s (%s), the server paced at 4 KiB every %lu ms for %lu s\n", (unsigned long)holdSeconds,
           kind.c_str(), (unsigned long)paceMs, (unsigned long)(holdSeconds + 10));
    printf("  server's longest write:                                    %8ld ms\n", longestWriteMs(record));
    printf("  server's run, launch to end:                               %8.1f s\n", serverSeconds);
    printf("  bytes missing from the log / reported lost:       %10llu / %llu\n",
           (unsigned long long)(bytes - logged), (unsigned long long)reportedLost);
    DeleteFileA(log.c_str());
    DeleteFileA(record.c_str());
    DeleteFileA((dir + "\\err.log").c_str());
    RemoveDirectoryA(dir.c_str());
    return 0;
}

// This process's private bytes, in MB. Wine 8 leaves PrivateUsage at 0 and
// gives the resident anonymous memory of its Linux process (what grows as
// private pages are touched) as PagefileUsage.
double privateMegabytes()
{
    PROCESS_MEMORY_COUNTERS_EX memory;
    ZeroMemory(&memory, sizeof memory);
    GetProcessMemoryInfo(GetCurrentProcess(), (PROCESS_MEMORY_COUNTERS*)&memory, sizeof memory);
    return (memory.PrivateUsage > 0 ? memory.PrivateUsage : memory.PagefileUsage) / 1e6;
}

// One server run into the capture started already, its output paced; prints
// the private bytes every stepBytes of the log, and returns the largest seen.
double watchedServer(const std::string& log, ULONGLONG before, ULONGLONG bytes, DWORD blockSize, DWORD paceMs,
                     ULONGLONG stepBytes)
{
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    fillServerStartupInfo(&startup);
    PROCESS_INFORMATION process;
    if (!startWriter(bytes, blockSize, &startup, &process, paceMs)) {
        return 0;
    }
    CloseHandle(process.hProcess);
    double largest = 0;
    ULONGLONG nextStep = stepBytes;
    LARGE_INTEGER start = now();
    for (;;) {
        ULONGLONG logged = fileSize(log) - before;
        double privateNow = privateMegabytes();
        largest = std::max(largest, privateNow);
        if (logged >= nextStep || logged >= bytes) {
            printf("    %7.1f MiB logged, %6.1f s: private %6.1f MB\n", logged / 1048576.0, seconds(start, now()),
                   privateNow);
            nextStep = (logged / stepBytes + 1) * stepBytes;
        }
        if (logged >= bytes) {
            return largest;
        }
        Sleep(paceMs > 0 ? 50 : 5);
    }
}

// The controller's private memory over a trickle of trickleMib in 4 KiB
// writes every paceMs (the bytes of an hour at 4 KB/s, in less time: what
// grows with the bytes shows as it would), then over a burst of burstMib and
// once it has drained.
int memoryMode(const std::string& dir, ULONGLONG trickleMib, DWORD paceMs, ULONGLONG burstMib)
{
    test_service_key key("OrvaLogBench");
    if (!openBenchService(dir, key)) {
        return 1;
    }
    key.putText("LogFileSize", std::to_string((trickleMib + burstMib) * 1024 + 1024));
    std::string log = dir + "\\out.log";
    DeleteFileA(log.c_str());
    printf("Controller's private memory (queue %lu MiB per stream)\n", (unsigned long)(logQueueSize >> 20));
    printf("  before the capture starts:                                 %8.1f MB\n", privateMegabytes());
    setupLogs(true);
    Sleep(200);
    printf("  capture started, nothing written yet:                      %8.1f MB\n", privateMegabytes());
    printf("  trickle: %llu MiB in 4 KiB writes every %lu ms (%.0f min of output at 4 KB/s)\n",
           (unsigned long long)trickleMib, (unsigned long)paceMs, (trickleMib << 20) / 4000.0 / 60);
    double trickleLargest = watchedServer(log, 0, trickleMib << 20, 4096, paceMs, 2 << 20);
    printf("  largest during the trickle:                                %8.1f MB\n", trickleLargest);
    printf("  burst: %llu MiB as fast as the server can write\n", (unsigned long long)burstMib);
    double burstLargest = watchedServer(log, fileSize(log), burstMib << 20, 64 << 10, 0, 16 << 20);
    printf("  largest during the burst:                                  %8.1f MB\n", burstLargest);
    Sleep(500);
    printf("  the burst written, 0.5 s later:                            %8.1f MB\n", privateMegabytes());
    stopLogWriters(15000);
    closeWriterThreads();
    printf("  capture stopped:                                           %8.1f MB\n", privateMegabytes());
    DeleteFileA(log.c_str());
    DeleteFileA((dir + "\\err.log").c_str());
    RemoveDirectoryA(dir.c_str());
    return 0;
}

// The bytes of the log and its rotated files in dir, a .gz counted by the
// size its trailer gives (files of this bench stay far below 4 GiB); deletes
// them, and what an interrupted compression left.
ULONGLONG collectArchivedLogs(const std::string& dir)
{
    ULONGLONG total = 0;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "\\out*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    do {
        std::string name = found.cFileName;
        std::string path = dir + "\\" + name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
            HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
            unsigned char trailer[4] = {0, 0, 0, 0};
            DWORD got = 0;
            if (file != INVALID_HANDLE_VALUE && SetFilePointer(file, -4, NULL, FILE_END) != INVALID_SET_FILE_POINTER &&
                ReadFile(file, trailer, 4, &got, NULL) && got == 4) {
                total += trailer[0] | trailer[1] << 8 | trailer[2] << 16 | (ULONGLONG)trailer[3] << 24;
            }
            if (file != INVALID_HANDLE_VALUE) {
                CloseHandle(file);
            }
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
            total += fileSize(path);
        }
        DeleteFileA(path.c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return total;
}

// A burst of mib MiB from the sample launcher, in writes of 4 KiB as fast as
// it can, into a log rotating at the minimum LogFileSize (a rotation every
// 200 KB), with LogCompress off and on: the captured throughput and the
// server's longest write, medians of the repetitions, taken in turns.
int burstMode(const std::string& dir, unsigned mib)
{
    test_service_key key("OrvaLogBench");
    if (!openBenchService(dir, key)) {
        return 1;
    }
    ULONGLONG bytes = (ULONGLONG)mib << 20;
    std::string record = dir + "\\record.txt";
    std::vector<double> throughput[2];
    std::vector<double> longest[2];
    bool complete = true;
    for (int i = 0; i < repetitions; i++) {
        for (int compress = 0; compress < 2; compress++) {
            key.putText("LogCompress", compress ? "1" : "0");
            DeleteFileA(record.c_str());
            char commandLine[1024];
            formatText(commandLine, sizeof commandLine, "orva.exe -timewrites -record %s -outbytes %llu -exitafterstart 0",
                       record.c_str(), (unsigned long long)bytes);
            PROCESS_INFORMATION process;
            LARGE_INTEGER start = now();
            if (!startCapturedLauncher(commandLine, &process)) {
                return 1;
            }
            WaitForSingleObject(process.hProcess, INFINITE);
            CloseHandle(process.hProcess);
            stopLogWriters(15000);
            double elapsed = seconds(start, now());
            closeWriterThreads();
            throughput[compress].push_back(megabytesPerSecond(bytes, elapsed));
            longest[compress].push_back((double)longestWriteMs(record));
            ULONGLONG logged = collectArchivedLogs(dir);
            if (logged != bytes) {
                fprintf(stderr, "logged %llu of %llu bytes (LogCompress %d)\n", (unsigned long long)logged,
                        (unsigned long long)bytes, compress);
                complete = false;
            }
            DeleteFileA((dir + "\\err.log").c_str());
        }
    }
    DeleteFileA(record.c_str());
    RemoveDirectoryA(dir.c_str());
    printf("Burst of %u MiB in writes of 4 KiB, rotating every 200 KB (median of %d runs, off and on in turns)\n", mib,
           repetitions);
    printf("  LogCompress 0: captured %8.1f MB/s, server's longest write %4.0f ms\n", median(throughput[0]),
           median(longest[0]));
    printf("  LogCompress 1: captured %8.1f MB/s, server's longest write %4.0f ms\n", median(throughput[1]),
           median(longest[1]));
    printf("  on / off: throughput %.2f, longest write %.2f\n",
           median(throughput[0]) > 0 ? median(throughput[1]) / median(throughput[0]) : 0,
           median(longest[0]) > 0 ? median(longest[1]) / median(longest[0]) : 0);
    if (!complete) {
        printf("  INCOMPLETE: the logs did not hold every byte\n");
    }
    return complete ? 0 : 1;
}

}  // namespace

bool writeWhole(const std::string& path, const std::string& text)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    bool ok = file != INVALID_HANDLE_VALUE && WriteFile(file, text.data(), (DWORD)text.size(), &written, NULL) &&
              written == text.size();
    CloseHandle(file);
    return ok;
}

// A Java server's log: time-stamped lines of a few levels and loggers, and
// now and then an exception with its stack trace.
std::string javaLikeLog(size_t size)
{
    static const char* const loggers[] = {"com.orva.web.RequestHandler", "com.orva.db.ConnectionPool",
                                          "org.apache.catalina.core.StandardWrapperValve", "com.orva.cache.Region"};
    static const char* const levels[] = {"INFO", "DEBUG", "WARN", "INFO"};
    std::string text;
    unsigned long line = 0;
    char buffer[512];
    while (text.size() < size) {
        unsigned long ms = line * 37;
        snprintf(buffer, sizeof buffer, "2024-03-10 %02lu:%02lu:%02lu.%03lu [http-nio-8080-exec-%lu] %-5s %s - request %lu "
                 "served in %lu ms for session %08lx\n", (ms / 3600000) % 24, (ms / 60000) % 60, (ms / 1000) % 60,
                 ms % 1000, line % 200, levels[line % 4], loggers[(line / 3) % 4], line, (line * 7919) % 997,
                 (unsigned long)(line * 2654435761u));
        text += buffer;
        if (line % 50 == 49) {
            text += "java.sql.SQLTransientConnectionException: pool exhausted after 30000 ms\n";
            for (int frame = 0; frame < 12; frame++) {
                snprintf(buffer, sizeof buffer, "\tat %s.method%d(%s.java:%d)\n", loggers[frame % 4], frame,
                         strrchr(loggers[frame % 4], '.') + 1, 100 + frame * 17);
                text += buffer;
            }
        }
        line++;
    }
    text.resize(size);
    return text;
}

double threadCpuSeconds()
{
    return threadCpu(GetCurrentThread());
}

// Compression of a Java-like log of mib MiB (ratio, CPU per GB), and a
// pruning round over 1000 rotated files.
int archiveMode(const std::string& dir, unsigned mib)
{
    CreateDirectoryA(dir.c_str(), NULL);
    std::string plain = dir + "\\java-out1.log";
    std::string text = javaLikeLog((size_t)mib << 20);
    if (!writeWhole(plain, text)) {
        return 1;
    }
    double cpu = threadCpuSeconds();
    LARGE_INTEGER start = now();
    compression_result result;
    compressLogFile(plain.c_str(), NULL, &result);
    double wall = seconds(start, now());
    cpu = threadCpuSeconds() - cpu;
    if (result.outcome != compressionDone) {
        printf("compression failed: %s %lu\n", result.failedCall, (unsigned long)result.error);
        return 1;
    }
    printf("  compression of a Java-like log (%u MiB): ratio %.1f : 1 (%llu bytes)\n", mib,
           (double)result.plainBytes / (double)result.compressedBytes, (unsigned long long)result.compressedBytes);
    printf("  compression CPU per GB: %.2f s (wall %.2f s per GB)\n", cpu / (result.plainBytes / 1e9),
           wall / (result.plainBytes / 1e9));
    DeleteFileA((plain + ".gz").c_str());

    // 1000 rotated files of 4 KiB, 500 of them a month old.
    copyText(serviceContext.serviceName, sizeof serviceContext.serviceName, "OrvaLogBench");
    std::string logPath = dir + "\\java-out.log";
    std::string block(4096, 'x');
    FILETIME old;
    GetSystemTimeAsFileTime(&old);
    ULONGLONG month = ((ULONGLONG)old.dwHighDateTime << 32 | old.dwLowDateTime) - 30ULL * 24 * 3600 * 10000000;
    old.dwLowDateTime = (DWORD)month;
    old.dwHighDateTime = (DWORD)(month >> 32);
    for (int i = 1; i <= 1000; i++) {
        std::string name = dir + "\\java-out" + std::to_string(i) + ".log";
        writeWhole(name, block);
        if (i <= 500) {
            HANDLE file = CreateFileA(name.c_str(), FILE_WRITE_ATTRIBUTES, 7, NULL, OPEN_EXISTING, 0, NULL);
            SetFileTime(file, NULL, NULL, &old);
            CloseHandle(file);
        }
    }
    log_path_lock lock;
    clearLogPathLock(&lock);
    const char* failedCall = NULL;
    openLogPathLock(&lock, logPath.c_str(), &failedCall);
    const char* live[1] = {logPath.c_str()};
    FILETIME nowTime;
    GetSystemTimeAsFileTime(&nowTime);
    ULONGLONG utc = (ULONGLONG)nowTime.dwHighDateTime << 32 | nowTime.dwLowDateTime;
    pruning_round round;
    start = now();
    pruneRotatedLogs(logPath.c_str(), &lock, {7, 0}, utc, live, 1, &round);
    double deleting = seconds(start, now());
    start = now();
    pruneRotatedLogs(logPath.c_str(), &lock, {7, 0}, utc, live, 1, &round);
    double listing = seconds(start, now());
    printf("  pruning round over 1000 rotated files, deleting 500 by age: %.0f ms; the next round (500 files, "
           "none due): %.0f ms\n", deleting * 1000, listing * 1000);
    closeLogPathLock(&lock);
    for (int i = 1; i <= 1000; i++) {
        DeleteFileA((dir + "\\java-out" + std::to_string(i) + ".log").c_str());
    }
    return 0;
}

// The bare pipe and the capture, one after the other, runs times each, a
// line before and after each run ("PHASE pipe" or "PHASE capture", then
// "END <MB/s>"), flushed at once: scripts/bench-capture-cpu.sh watches these
// lines and charges the CPU every process takes meanwhile (the server, the
// capturing side, Wine's server) to the phase.
int cpuMode(const std::string& dir, ULONGLONG mib, DWORD blockKib, int runs)
{
    ULONGLONG bytes = mib << 20;
    DWORD blockSize = blockKib << 10;
    test_service_key key("OrvaLogBench");
    if (!openUnrotatedBenchService(dir, key, mib)) {
        return 1;
    }
    bool complete = true;
    for (int i = 0; i < runs; i++) {
        for (int capture = 0; capture < 2; capture++) {
            Sleep(500);
            printf("PHASE %s\n", capture ? "capture" : "pipe");
            fflush(stdout);
            if (capture) {
                setupLogs(true);
                server_run run = runServer(bytes, blockSize, true);
                printf("END %.1f\n", megabytesPerSecond(bytes, run.elapsed));
                fflush(stdout);
                closeWriterThreads();
                complete = complete && run.ok && collectLogs(dir) == bytes;
            } else {
                printf("END %.1f\n", pipeCeiling(bytes, blockSize));
                fflush(stdout);
            }
        }
    }
    RemoveDirectoryA(dir.c_str());
    return complete ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc == 6 && strcmp(argv[1], "cpu") == 0) {
        return cpuMode(argv[2], _strtoui64(argv[3], NULL, 10), strtoul(argv[4], NULL, 10), atoi(argv[5]));
    }
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "write") == 0) {
        return writeMode(_strtoui64(argv[2], NULL, 10), strtoul(argv[3], NULL, 10),
                         argc == 5 ? strtoul(argv[4], NULL, 10) : 0);
    }
    if (argc == 6 && strcmp(argv[1], "memory") == 0) {
        return memoryMode(argv[2], _strtoui64(argv[3], NULL, 10), strtoul(argv[4], NULL, 10),
                          _strtoui64(argv[5], NULL, 10));
    }
    if ((argc == 5 || argc == 6) && strcmp(argv[1], "run") == 0) {
        return runMode(argv[2], _strtoui64(argv[3], NULL, 10), strtoul(argv[4], NULL, 10),
                       argc == 6 ? _strtoui64(argv[5], NULL, 10) : 0);
    }
    if (argc == 5 && strcmp(argv[1], "lines") == 0) {
        return linesMode(argv[2], _strtoui64(argv[3], NULL, 10), strtoul(argv[4], NULL, 10));
    }
    if (argc == 4 && strcmp(argv[1], "archive") == 0) {
        return archiveMode(argv[2], (unsigned)atoi(argv[3]));
    }
    if (argc == 4 && strcmp(argv[1], "burst") == 0) {
        return burstMode(argv[2], (unsigned)atoi(argv[3]));
    }
    if (argc == 5 && strcmp(argv[1], "hold") == 0) {
        return holdMode(argv[2], argv[3], strtoul(argv[4], NULL, 10));
    }
    fprintf(stderr,
            "usage: logbench run DIR MIB BLOCK_KIB [ROTATION_MIB] | logbench write BYTES BLOCK_BYTES [PACE_MS] | "
            "logbench lines DIR MIB BLOCK_KIB | logbench memory DIR TRICKLE_MIB PACE_MS BURST_MIB | logbench burst DIR MIB | "
            "logbench hold DIR lock|lockfault|diskfull|diskfault SECONDS | logbench cpu DIR MIB BLOCK_KIB RUNS\n");
    return 2;
}
