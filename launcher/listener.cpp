// -listen: a stand-in for the server's own port, for the controller's health
// checks. Answers each connection on 127.0.0.1 with one HTTP status line and
// closes it. Two hangs: the port closed, so nothing is accepted (a server
// that has gone), or connections accepted and held without a word (the usual
// hang of a Java server: the acceptor lives while every worker is stuck).
#include <winsock2.h>

#include "launcher.h"

#include <string.h>

static const DWORD pollMs = 50;

enum listener_state { listenerAnswering, listenerClosed, listenerSilent };

// Connections a silent listener holds; beyond them it lets the oldest go.
enum { maxHeldConnections = 64 };

static listener_state stateAt(const launcher_options* options, ULONGLONG sinceStartMs)
{
    if (options->recoverAfterMs != 0 && sinceStartMs >= options->recoverAfterMs) {
        return listenerAnswering;
    }
    if (options->hangAfterMs != 0 && sinceStartMs >= options->hangAfterMs) {
        return listenerClosed;
    }
    if (options->silentAfterMs != 0 && sinceStartMs >= options->silentAfterMs) {
        return listenerSilent;
    }
    return listenerAnswering;
}

static SOCKET openListener(DWORD port)
{
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    BOOL reuse = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, (const char*)&reuse, sizeof reuse);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (const sockaddr*)&address, sizeof address) != 0 || listen(listener, 16) != 0) {
        reportFailure("bind", "127.0.0.1", (DWORD)WSAGetLastError());
        closesocket(listener);
        return INVALID_SOCKET;
    }
    return listener;
}

// Reads the request (as much as comes within a second) and answers it.
static void answer(SOCKET connection, DWORD status)
{
    DWORD timeoutMs = 1000;
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeoutMs, sizeof timeoutMs);
    char request[4096];
    int got = 0;
    while (got < (int)sizeof request - 1) {
        int n = recv(connection, request + got, (int)sizeof request - 1 - got, 0);
        if (n <= 0) {
            break;
        }
        got += n;
        request[got] = '\0';
        if (strstr(request, "\r\n\r\n") != NULL) {
            break;
        }
    }
    char response[128];
    formatText(response, sizeof response, "HTTP/1.0 %lu Sample\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
               (unsigned long)status);
    send(connection, response, (int)strlen(response), 0);
    shutdown(connection, SD_SEND);
    closesocket(connection);
}

// Lets every held connection go: the clients waiting on them see the end.
static void releaseHeld(SOCKET* held, int* heldCount)
{
    for (int i = 0; i < *heldCount; i++) {
        closesocket(held[i]);
    }
    *heldCount = 0;
}

static DWORD WINAPI listenerThread(LPVOID parameter)
{
    const launcher_options* options = (const launcher_options*)parameter;
    nameThread("listener");
    ULONGLONG started = GetTickCount64();
    SOCKET listener = INVALID_SOCKET;
    SOCKET held[maxHeldConnections];
    int heldCount = 0;
    for (;;) {
        listener_state state = stateAt(options, GetTickCount64() - started);
        if (state != listenerSilent) {
            releaseHeld(held, &heldCount);
        }
        if (state == listenerClosed) {
            if (listener != INVALID_SOCKET) {
                closesocket(listener);
                listener = INVALID_SOCKET;
            }
            Sleep(pollMs);
            continue;
        }
        if (listener == INVALID_SOCKET) {
            listener = openListener(options->listenPort);
            if (listener == INVALID_SOCKET) {
                Sleep(pollMs);
                continue;
            }
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        timeval limit = {0, (long)pollMs * 1000};
        if (select(0, &readable, NULL, NULL, &limit) <= 0) {
            continue;
        }
        SOCKET connection = accept(listener, NULL, NULL);
        if (connection == INVALID_SOCKET) {
            continue;
        }
        if (state == listenerAnswering) {
            answer(connection, options->httpStatus);
            continue;
        }
        if (heldCount == maxHeldConnections) {
            closesocket(held[0]);
            memmove(held, held + 1, (maxHeldConnections - 1) * sizeof(held[0]));
            heldCount--;
        }
        held[heldCount++] = connection;
    }
}

bool startListener(const launcher_options* options)
{
    WSADATA data;
    int error = WSAStartup(MAKEWORD(2, 2), &data);
    if (error != 0) {
        reportFailure("WSAStartup", "-listen", (DWORD)error);
        return false;
    }
    HANDLE thread = CreateThread(NULL, 0, listenerThread, (LPVOID)options, 0, NULL);
    if (thread == NULL) {
        reportFailure("CreateThread", "-listen", GetLastError());
        return false;
    }
    // The thread runs until the process ends.
    CloseHandle(thread);
    return true;
}
