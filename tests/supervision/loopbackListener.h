#pragma once
// A loopback listener of a test's own, on a port the system picks, on one
// address family: answers every request with a fixed response (several per
// connection, so that a client that tries again on it is heard), or accepts
// and holds every connection without a word. Records what each request said.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

enum listener_mode { listenerAnswers, listenerSilent };

struct loopback_listener {
    SOCKET socket;
    unsigned short port;
    listener_mode mode;
    std::string response;
    HANDLE stop;
    HANDLE thread;
    CRITICAL_SECTION lock;
    std::vector<std::string> requests;  // each request's head, as it came
    std::vector<SOCKET> held;           // listenerSilent: every accepted connection
};

// Starts listening on 127.0.0.1 (AF_INET) or ::1 (AF_INET6); false when that
// family cannot be bound here.
bool startLoopbackListener(loopback_listener* listener, int family, listener_mode mode,
                           const std::string& response = "");

// Lets the held connections go: clients waiting on them see the end.
void releaseHeldConnections(loopback_listener* listener);

// Ends the listener and closes everything it holds.
void stopLoopbackListener(loopback_listener* listener);

std::vector<std::string> requestsSeen(loopback_listener* listener);

// An HTTP response with the status and extra header lines (each ending in
// CR LF), no body.
std::string httpResponse(int status, const std::string& headers = "");
