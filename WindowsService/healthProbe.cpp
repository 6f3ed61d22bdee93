// Winsock first: windows.h must not pull in the old winsock.h before it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <winhttp.h>

#include "healthProbe.h"

#include <stdlib.h>
#include <string.h>

#include "eventLog.h"
#include "textBuffers.h"

// Copies length bytes of text into a field of size bytes; false when they do
// not fit.
static bool copyPart(char* field, size_t size, const char* text, size_t length)
{
    if (length >= size) {
        field[0] = '\0';
        return false;
    }
    memcpy(field, text, length);
    field[length] = '\0';
    return true;
}

bool parseProbeTarget(const char* value, probe_target* target, const char** reason)
{
    ZeroMemory(target, sizeof(*target));
    const char* rest = NULL;
    if (_strnicmp(value, "tcp://", 6) == 0) {
        target->scheme = probeTcp;
        rest = value + 6;
    } else if (_strnicmp(value, "http://", 7) == 0) {
        target->scheme = probeHttp;
        rest = value + 7;
    } else {
        *reason = "the scheme is neither tcp:// nor http://";
        return false;
    }
    const char* slash = strchr(rest, '/');
    size_t authority = slash != NULL ? (size_t)(slash - rest) : strlen(rest);
    if (target->scheme == probeTcp && slash != NULL) {
        *reason = "a tcp:// check takes no path";
        return false;
    }
    // The port follows the last colon; a host given as [v6 address] keeps its colons.
    const char* colon = NULL;
    for (const char* p = rest; p < rest + authority; p++) {
        if (*p == ':') {
            colon = p;
        } else if (*p == ']') {
            colon = NULL;
        }
    }
    if (colon == NULL || colon + 1 == rest + authority) {
        *reason = "there is no port";
        return false;
    }
    long port = 0;
    for (const char* p = colon + 1; p < rest + authority; p++) {
        if (*p < '0' || *p > '9' || port > 65535) {
            *reason = "the port is not a number from 1 to 65535";
            return false;
        }
        port = port * 10 + (*p - '0');
    }
    if (port < 1 || port > 65535) {
        *reason = "the port is not a number from 1 to 65535";
        return false;
    }
    target->port = (unsigned short)port;
    const char* host = rest;
    size_t hostLength = (size_t)(colon - rest);
    if (hostLength >= 2 && host[0] == '[' && host[hostLength - 1] == ']') {
        host++;
        hostLength -= 2;
    }
    if (hostLength == 0) {
        *reason = "there is no host";
        return false;
    }
    if (!copyPart(target->host, sizeof(target->host), host, hostLength) ||
        !copyPart(target->path, sizeof(target->path), slash != NULL ? slash : "/", slash != NULL ? strlen(slash) : 1)) {
        *reason = "it is too long";
        return false;
    }
    return true;
}

static void failedWith(probe_result* result, DWORD error)
{
    result->healthy = false;
    // WinHTTP's codes (12001 and up) have no system text.
    if (!systemErrorText(error, result->detail, sizeof(result->detail))) {
        formatText(result->detail, sizeof(result->detail), "error %lu", (unsigned long)error);
    }
}

// Healthy when a connection is accepted within the timeout.
static void probeTcpPort(const probe_target* target, DWORD timeoutMs, probe_result* result)
{
    // Once per process; a second startup only counts up, which is harmless.
    static LONG started = 0;
    if (InterlockedCompareExchange(&started, 1, 0) == 0) {
        WSADATA data;
        int error = WSAStartup(MAKEWORD(2, 2), &data);
        if (error != 0) {
            InterlockedExchange(&started, 0);
            failedWith(result, (DWORD)error);
            return;
        }
    }
    char portText[8];
    formatText(portText, sizeof(portText), "%u", (unsigned)target->port);
    ADDRINFOA hints;
    ZeroMemory(&hints, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOA* addresses = NULL;
    SOCKET probe = INVALID_SOCKET;
    DWORD error = (DWORD)getaddrinfo(target->host, portText, &hints, &addresses);
    if (error != 0) {
        failedWith(result, error);
        return;
    }
    error = WSAECONNREFUSED;
    for (ADDRINFOA* address = addresses; address != NULL; address = address->ai_next) {
        probe = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (probe == INVALID_SOCKET) {
            error = (DWORD)WSAGetLastError();
            continue;
        }
        // Non-blocking, so the connect is bounded by the timeout.
        u_long nonBlocking = 1;
        ioctlsocket(probe, FIONBIO, &nonBlocking);
        if (connect(probe, address->ai_addr, (int)address->ai_addrlen) == 0) {
            error = 0;
            break;
        }
        error = (DWORD)WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            fd_set writable;
            fd_set failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(probe, &writable);
            FD_SET(probe, &failed);
            timeval limit = {(long)(timeoutMs / 1000), (long)(timeoutMs % 1000) * 1000};
            int ready = select(0, NULL, &writable, &failed, &limit);
            if (ready > 0 && FD_ISSET(probe, &writable)) {
                error = 0;
                break;
            }
            int socketError = 0;
            int length = sizeof(socketError);
            getsockopt(probe, SOL_SOCKET, SO_ERROR, (char*)&socketError, &length);
            error = ready == 0 ? WSAETIMEDOUT : socketError != 0 ? (DWORD)socketError : WSAECONNREFUSED;
        }
        closesocket(probe);
        probe = INVALID_SOCKET;
    }
    freeaddrinfo(addresses);
    if (probe != INVALID_SOCKET) {
        closesocket(probe);
    }
    if (error != 0) {
        failedWith(result, error);
        return;
    }
    result->healthy = true;
    result->detail[0] = '\0';
}

// Healthy on a status from 200 to 399. Redirects are not followed: a 3xx is
// an answer, and following it could probe another server.
static void probeHttpUrl(const probe_target* target, DWORD timeoutMs, probe_result* result)
{
    WCHAR host[contextStringSize];
    WCHAR path[contextStringSize];
    HINTERNET session = NULL;
    HINTERNET connection = NULL;
    HINTERNET request = NULL;
    DWORD status = 0;
    DWORD size = sizeof(status);
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    DWORD error = ERROR_SUCCESS;
    if (MultiByteToWideChar(CP_ACP, 0, target->host, -1, host, contextStringSize) == 0 ||
        MultiByteToWideChar(CP_ACP, 0, target->path, -1, path, contextStringSize) == 0) {
        error = GetLastError();
        goto cleanup;
    }
    session = WinHttpOpen(L"orvasvc-health-check", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == NULL || !WinHttpSetTimeouts(session, (int)timeoutMs, (int)timeoutMs, (int)timeoutMs,
                                                (int)timeoutMs)) {
        error = GetLastError();
        goto cleanup;
    }
    connection = WinHttpConnect(session, host, target->port, 0);
    if (connection == NULL) {
        error = GetLastError();
        goto cleanup;
    }
    request = WinHttpOpenRequest(connection, L"GET", path, NULL, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (request == NULL ||
        !WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof(noRedirects)) ||
        !WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, NULL) ||
        !WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        error = GetLastError();
        goto cleanup;
    }

cleanup:
    if (request != NULL) {
        WinHttpCloseHandle(request);
    }
    if (connection != NULL) {
        WinHttpCloseHandle(connection);
    }
    if (session != NULL) {
        WinHttpCloseHandle(session);
    }
    if (error != ERROR_SUCCESS) {
        failedWith(result, error);
        return;
    }
    result->healthy = status >= 200 && status <= 399;
    formatText(result->detail, sizeof(result->detail), "HTTP status %lu", (unsigned long)status);
}

void runProbe(const probe_target* target, DWORD timeoutMs, probe_result* result)
{
    result->healthy = false;
    result->detail[0] = '\0';
    if (target->scheme == probeTcp) {
        probeTcpPort(target, timeoutMs, result);
    } else {
        probeHttpUrl(target, timeoutMs, result);
    }
}
