// Winsock first: windows.h must not pull in the old winsock.h before it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <winhttp.h>

#include "healthProbe.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "platform/eventLog.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"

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

// A probe tries at most this many addresses of a name, IPv4 ones first.
static const int maxProbeAddresses = 16;

// Our own deadline passed (WinHTTP's timeouts are mapped to it too): the
// probe did not answer in time, whatever step it was at.
static const DWORD probeDeadlinePassed = WAIT_TIMEOUT;

struct probe_addresses {
    int count;
    SOCKADDR_STORAGE address[maxProbeAddresses];
    int length[maxProbeAddresses];
};

DWORD msUntil(ULONGLONG deadline)
{
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
        return 0;
    }
    return deadline - now < INFINITE ? (DWORD)(deadline - now) : INFINITE - 1;
}

void probeFailed(probe_result* result, DWORD error)
{
    result->healthy = false;
    // WinHTTP's codes (12001 and up) have no system text.
    if (!systemErrorText(error, result->detail, sizeof(result->detail))) {
        formatText(result->detail, sizeof(result->detail), "error %lu", (unsigned long)error);
    }
}

void probeUnanswered(probe_result* result, ULONGLONG timeoutMs)
{
    result->healthy = false;
    // In seconds, as HealthCheckTimeout gives it; a part of one counts whole.
    formatText(result->detail, sizeof(result->detail), "no answer within %llu s",
               (unsigned long long)((timeoutMs + 999) / 1000));
}

static void addAddress(probe_addresses* found, const void* address, size_t length)
{
    if (found->count < maxProbeAddresses && length <= sizeof(found->address[0])) {
        memcpy(&found->address[found->count], address, length);
        found->length[found->count] = (int)length;
        found->count++;
    }
}

// The addresses to try, IPv4 ones first. localhost is this machine on both
// families, whatever a hosts file or a name server says (Wine's resolver,
// for one, gives only 127.0.0.1); other names go to the resolver, which a
// probe cannot interrupt. 0 or the lookup's error.
static DWORD findAddresses(const probe_target* target, probe_addresses* found)
{
    found->count = 0;
    if (_stricmp(target->host, "localhost") == 0) {
        sockaddr_in loopback;
        ZeroMemory(&loopback, sizeof(loopback));
        loopback.sin_family = AF_INET;
        loopback.sin_port = htons(target->port);
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 loopback6;
        ZeroMemory(&loopback6, sizeof(loopback6));
        loopback6.sin6_family = AF_INET6;
        loopback6.sin6_port = htons(target->port);
        loopback6.sin6_addr.s6_addr[15] = 1;
        addAddress(found, &loopback, sizeof(loopback));
        addAddress(found, &loopback6, sizeof(loopback6));
        return 0;
    }
    char portText[8];
    formatText(portText, sizeof(portText), "%u", (unsigned)target->port);
    ADDRINFOA hints;
    ZeroMemory(&hints, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOA* addresses = NULL;
    int error = win32.getaddrinfo(target->host, portText, &hints, &addresses);
    if (error != 0) {
        return (DWORD)error;
    }
    const int families[] = {AF_INET, AF_INET6};
    for (int family : families) {
        for (ADDRINFOA* address = addresses; address != NULL; address = address->ai_next) {
            if (address->ai_family == family) {
                addAddress(found, address->ai_addr, address->ai_addrlen);
            }
        }
    }
    freeaddrinfo(addresses);
    return found->count > 0 ? 0 : (DWORD)WSAHOST_NOT_FOUND;
}

// The connects of one probe, one to each address, all under way at once.
struct probe_connects {
    int count;
    SOCKET sockets[maxProbeAddresses];  // INVALID_SOCKET once a connect has failed
    DWORD errors[maxProbeAddresses];    // 0 connected, WSAEWOULDBLOCK under way, else why it failed
};

// A connect that failed gives its socket back at once.
static void dropFailedConnect(probe_connects* connects, int i)
{
    if (connects->errors[i] != 0 && connects->errors[i] != WSAEWOULDBLOCK) {
        closesocket(connects->sockets[i]);
        connects->sockets[i] = INVALID_SOCKET;
    }
}

// Starts a connect to every address; ready is set whenever one of them
// connects or fails.
static void startConnects(const probe_addresses* addresses, WSAEVENT ready, probe_connects* connects)
{
    connects->count = addresses->count;
    for (int i = 0; i < addresses->count; i++) {
        const sockaddr* address = (const sockaddr*)&addresses->address[i];
        // Never inheritable: a server launched meanwhile must not hold the
        // probe's connection open.
        connects->sockets[i] = (SOCKET)win32.WSASocketW(address->sa_family, SOCK_STREAM, IPPROTO_TCP, NULL, 0,
                                                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (connects->sockets[i] == INVALID_SOCKET) {
            connects->errors[i] = (DWORD)WSAGetLastError();
            continue;
        }
        // The event select makes the socket non-blocking; a connect may
        // still succeed at once (loopback under Wine).
        if (WSAEventSelect(connects->sockets[i], ready, FD_CONNECT) != 0) {
            connects->errors[i] = (DWORD)WSAGetLastError();
        } else if (connect(connects->sockets[i], address, addresses->length[i]) == 0) {
            connects->errors[i] = 0;
        } else {
            connects->errors[i] = (DWORD)WSAGetLastError();
        }
        dropFailedConnect(connects, i);
    }
}

// After ready was set: what each connect under way has come to.
static void takeConnectResults(probe_connects* connects)
{
    for (int i = 0; i < connects->count; i++) {
        WSANETWORKEVENTS events;
        if (connects->sockets[i] == INVALID_SOCKET || connects->errors[i] == 0) {
            continue;
        }
        if (WSAEnumNetworkEvents(connects->sockets[i], NULL, &events) != 0) {
            connects->errors[i] = (DWORD)WSAGetLastError();
        } else if ((events.lNetworkEvents & FD_CONNECT) != 0) {
            connects->errors[i] = (DWORD)events.iErrorCode[FD_CONNECT_BIT];
        }
        dropFailedConnect(connects, i);
    }
}

// The first address in order that has connected, or -1; *underWay says
// whether a connect has not failed yet.
static int firstConnected(const probe_connects* connects, bool* underWay)
{
    *underWay = false;
    for (int i = 0; i < connects->count; i++) {
        if (connects->sockets[i] != INVALID_SOCKET) {
            *underWay = true;
            if (connects->errors[i] == 0) {
                return i;
            }
        }
    }
    return -1;
}

// Connects to every address at once, so that one that never answers cannot
// use up the time of the others. The first to accept is the one (of two at
// the same moment, the earlier in order): its index, or -1 with the error:
// the first address's own when none accepts, probeDeadlinePassed, or
// ERROR_CANCELLED once cancel is set.
static int connectFirst(const probe_addresses* addresses, ULONGLONG deadline, HANDLE cancel, DWORD* error)
{
    probe_connects connects;
    int winner = -1;
    *error = 0;
    // One event for all of them: whichever socket connects or fails sets it.
    WSAEVENT ready = WSACreateEvent();
    if (ready == WSA_INVALID_EVENT) {
        *error = (DWORD)WSAGetLastError();
        return -1;
    }
    startConnects(addresses, ready, &connects);
    for (;;) {
        bool underWay = false;
        winner = firstConnected(&connects, &underWay);
        if (winner >= 0) {
            break;
        }
        if (!underWay) {
            *error = addresses->count > 0 ? connects.errors[0] : (DWORD)WSAHOST_NOT_FOUND;
            break;
        }
        DWORD left = msUntil(deadline);
        if (left == 0) {
            *error = probeDeadlinePassed;
            break;
        }
        HANDLE waits[2] = {ready, cancel};
        DWORD woke = WaitForMultipleObjects(cancel != NULL ? 2 : 1, waits, FALSE, left);
        if (woke == WAIT_OBJECT_0 + 1) {
            *error = ERROR_CANCELLED;
            break;
        }
        if (woke == WAIT_TIMEOUT) {
            continue;
        }
        if (woke != WAIT_OBJECT_0) {
            *error = GetLastError();
            break;
        }
        WSAResetEvent(ready);
        takeConnectResults(&connects);
    }
    // Only which address answered is kept: an http:// check connects again
    // through WinHTTP.
    for (int i = 0; i < connects.count; i++) {
        if (connects.sockets[i] != INVALID_SOCKET) {
            closesocket(connects.sockets[i]);
        }
    }
    WSACloseEvent(ready);
    return winner;
}

// What WinHTTP is given of one request: the server as the address reached
// (an IPv6 one in brackets, as a URL writes it), the Host header naming the
// configured host, and the path.
struct request_names {
    WCHAR server[INET6_ADDRSTRLEN + 18];
    WCHAR hostHeader[contextStringSize + 16];
    WCHAR path[contextStringSize];
};

// The names of a request to address: 0 or the error.
static DWORD nameRequest(const probe_target* target, const SOCKADDR_STORAGE* address, int addressLength,
                         request_names* names)
{
    char numeric[INET6_ADDRSTRLEN + 16];
    char server[sizeof(numeric) + 2];
    char host[contextStringSize + 16];
    bool v6Address = address->ss_family == AF_INET6;
    bool v6Host = strchr(target->host, ':') != NULL;
    DWORD error = (DWORD)getnameinfo((const sockaddr*)address, addressLength, numeric, sizeof(numeric), NULL, 0,
                                     NI_NUMERICHOST);
    if (error != 0) {
        return error;
    }
    // The server sees the name it was configured under.
    if (!formatText(server, sizeof(server), v6Address ? "[%s]" : "%s", numeric) ||
        !formatText(host, sizeof(host), v6Host ? "Host: [%s]:%u" : "Host: %s:%u", target->host,
                    (unsigned)target->port)) {
        return ERROR_BUFFER_OVERFLOW;
    }
    if (MultiByteToWideChar(CP_ACP, 0, server, -1, names->server, (int)(sizeof(names->server) / sizeof(WCHAR))) ==
            0 ||
        MultiByteToWideChar(CP_ACP, 0, host, -1, names->hostHeader,
                            (int)(sizeof(names->hostHeader) / sizeof(WCHAR))) == 0 ||
        MultiByteToWideChar(CP_ACP, 0, target->path, -1, names->path, contextStringSize) == 0) {
        return GetLastError();
    }
    return 0;
}

// GETs the path from address, naming the configured host in the request,
// and takes the status: healthy from 200 to 399. Nothing past the status
// line and headers is read. 0, probeDeadlinePassed, or the failed call's
// error.
static DWORD requestStatus(const probe_target* target, const SOCKADDR_STORAGE* address, int addressLength,
                           ULONGLONG deadline, probe_result* result)
{
    request_names names;
    HINTERNET session = NULL;
    HINTERNET connection = NULL;
    HINTERNET request = NULL;
    DWORD status = 0;
    DWORD size = sizeof(status);
    // Never the service account's credentials, whatever the server asks
    // for, and never a redirect: a 401 or a 3xx is the answer. The
    // connection is not kept for a next request: nothing of a probe
    // outlives it.
    DWORD logonPolicy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    DWORD disabled = WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
    // What is left of the deadline, as WinHTTP's int timeouts take it.
    DWORD left = msUntil(deadline);
    int leftMs = left == 0 ? 1 : left > (DWORD)INT_MAX ? INT_MAX : (int)left;
    DWORD responseMs = (DWORD)leftMs;
    DWORD error = nameRequest(target, address, addressLength, &names);
    if (error != 0) {
        goto cleanup;
    }
    session = WinHttpOpen(L"orvasvc-health-check", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
    connection = session != NULL ? WinHttpConnect(session, names.server, target->port, 0) : NULL;
    request = connection != NULL ? WinHttpOpenRequest(connection, L"GET", names.path, NULL, WINHTTP_NO_REFERER,
                                                      WINHTTP_DEFAULT_ACCEPT_TYPES, 0)
                                 : NULL;
    if (request == NULL ||
        !WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logonPolicy, sizeof(logonPolicy)) ||
        !WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled)) ||
        !WinHttpSetTimeouts(request, leftMs, leftMs, leftMs, leftMs) ||
        !WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseMs, sizeof(responseMs)) ||
        !WinHttpAddRequestHeaders(request, names.hostHeader, (DWORD)-1,
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE) ||
        !WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, NULL) ||
        !WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        error = GetLastError();
        // Its timeouts are ours (Wine's WinHTTP ends them with WSAETIMEDOUT).
        if (error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT) {
            error = probeDeadlinePassed;
        }
        goto cleanup;
    }
    result->healthy = status >= 200 && status <= 399;
    formatText(result->detail, sizeof(result->detail), "HTTP status %lu", (unsigned long)status);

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
    return error;
}

// Whether the probe should go on to its next step: 0, probeDeadlinePassed,
// or ERROR_CANCELLED once nobody waits for it any more.
static DWORD stillDue(ULONGLONG deadline, HANDLE cancel)
{
    if (msUntil(deadline) == 0) {
        return probeDeadlinePassed;
    }
    return cancel != NULL && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0 ? ERROR_CANCELLED : 0;
}

void runProbe(const probe_target* target, ULONGLONG timeoutMs, HANDLE cancel, probe_result* result)
{
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    result->healthy = false;
    result->detail[0] = '\0';
    probe_addresses addresses;
    int chosen = 0;
    WSADATA data;
    // Winsock per probe: a probe left to end alone keeps it as long as it runs.
    DWORD error = (DWORD)WSAStartup(MAKEWORD(2, 2), &data);
    if (error != 0) {
        probeFailed(result, error);
        return;
    }
    error = findAddresses(target, &addresses);
    error = error != 0 ? error : stillDue(deadline, cancel);
    // WinHTTP tries a single address itself; of several, the one that
    // accepts first.
    if (error == 0 && (target->scheme == probeTcp || addresses.count > 1)) {
        chosen = connectFirst(&addresses, deadline, cancel, &error);
    }
    if (error == 0 && target->scheme == probeHttp) {
        error = stillDue(deadline, cancel);
        if (error == 0) {
            error = requestStatus(target, &addresses.address[chosen], addresses.length[chosen], deadline, result);
        }
    } else if (error == 0) {
        result->healthy = true;
    }
    WSACleanup();
    if (error == probeDeadlinePassed) {
        probeUnanswered(result, timeoutMs);
    } else if (error != 0) {
        probeFailed(result, error);
    }
}
