#include "loopbackListener.h"

#include <string.h>

namespace {

const DWORD pollMs = 50;

// Reads requests from one connection and answers each, until the client
// closes it or is silent for a while.
void answerConnection(loopback_listener* listener, SOCKET connection)
{
    DWORD timeoutMs = 2000;
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeoutMs, sizeof(timeoutMs));
    std::string pending;
    char buffer[4096];
    for (;;) {
        int got = recv(connection, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            break;
        }
        pending.append(buffer, (size_t)got);
        size_t end = pending.find("\r\n\r\n");
        while (end != std::string::npos) {
            EnterCriticalSection(&listener->lock);
            listener->requests.push_back(pending.substr(0, end + 4));
            LeaveCriticalSection(&listener->lock);
            pending.erase(0, end + 4);
            send(connection, listener->response.data(), (int)listener->response.size(), 0);
            end = pending.find("\r\n\r\n");
        }
    }
    closesocket(connection);
}

DWORD WINAPI listenerThread(LPVOID parameter)
{
    loopback_listener* listener = (loopback_listener*)parameter;
    if (listener->mode == listenerNeverAccepts) {
        WaitForSingleObject(listener->stop, INFINITE);
        return 0;
    }
    while (WaitForSingleObject(listener->stop, 0) == WAIT_TIMEOUT) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener->socket, &readable);
        timeval limit = {0, (long)pollMs * 1000};
        if (select(0, &readable, NULL, NULL, &limit) <= 0) {
            continue;
        }
        SOCKET connection = accept(listener->socket, NULL, NULL);
        if (connection == INVALID_SOCKET) {
            continue;
        }
        if (listener->mode == listenerAnswers) {
            answerConnection(listener, connection);
            continue;
        }
        EnterCriticalSection(&listener->lock);
        listener->held.push_back(connection);
        LeaveCriticalSection(&listener->lock);
    }
    return 0;
}

// Takes the one place in the queue of a listener that never accepts.
bool fillQueue(loopback_listener* listener, const sockaddr* address, int length)
{
    SOCKET filler = socket(address->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (filler == INVALID_SOCKET) {
        return false;
    }
    listener->held.push_back(filler);
    return connect(filler, address, length) == 0;
}

}  // namespace

bool startLoopbackListener(loopback_listener* listener, int family, listener_mode mode, const std::string& response,
                           unsigned short port)
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    InitializeCriticalSection(&listener->lock);
    listener->mode = mode;
    listener->response = response;
    listener->stop = NULL;
    listener->thread = NULL;
    listener->socket = socket(family, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage address;
    memset(&address, 0, sizeof(address));
    int length = 0;
    if (family == AF_INET) {
        sockaddr_in* v4 = (sockaddr_in*)&address;
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(port);
        length = sizeof(*v4);
    } else {
        sockaddr_in6* v6 = (sockaddr_in6*)&address;
        v6->sin6_family = AF_INET6;
        v6->sin6_addr.s6_addr[15] = 1;
        v6->sin6_port = htons(port);
        length = sizeof(*v6);
    }
    // A queue of one (the filler's) for a listener that never accepts.
    int backlog = mode == listenerNeverAccepts ? 0 : 16;
    if (listener->socket == INVALID_SOCKET || bind(listener->socket, (sockaddr*)&address, length) != 0 ||
        listen(listener->socket, backlog) != 0 || getsockname(listener->socket, (sockaddr*)&address, &length) != 0 ||
        (mode == listenerNeverAccepts && !fillQueue(listener, (sockaddr*)&address, length))) {
        stopLoopbackListener(listener);
        return false;
    }
    // The port sits at the same place in both families' records.
    listener->port = ntohs(((sockaddr_in*)&address)->sin_port);
    listener->stop = CreateEventA(NULL, TRUE, FALSE, NULL);
    listener->thread = CreateThread(NULL, 0, listenerThread, listener, 0, NULL);
    return listener->thread != NULL;
}

void releaseHeldConnections(loopback_listener* listener)
{
    EnterCriticalSection(&listener->lock);
    for (SOCKET connection : listener->held) {
        closesocket(connection);
    }
    listener->held.clear();
    LeaveCriticalSection(&listener->lock);
}

void stopLoopbackListener(loopback_listener* listener)
{
    if (listener->thread != NULL) {
        SetEvent(listener->stop);
        WaitForSingleObject(listener->thread, INFINITE);
        CloseHandle(listener->thread);
        listener->thread = NULL;
    }
    if (listener->stop != NULL) {
        CloseHandle(listener->stop);
        listener->stop = NULL;
    }
    releaseHeldConnections(listener);
    if (listener->socket != INVALID_SOCKET) {
        closesocket(listener->socket);
        listener->socket = INVALID_SOCKET;
    }
    DeleteCriticalSection(&listener->lock);
    WSACleanup();
}

std::vector<std::string> requestsSeen(loopback_listener* listener)
{
    EnterCriticalSection(&listener->lock);
    std::vector<std::string> copy = listener->requests;
    LeaveCriticalSection(&listener->lock);
    return copy;
}

std::string httpResponse(int status, const std::string& headers)
{
    return "HTTP/1.1 " + std::to_string(status) + " Test\r\n" + headers + "Content-Length: 0\r\n\r\n";
}
