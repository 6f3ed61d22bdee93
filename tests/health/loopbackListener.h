#pragma once
// A loopback listener of a test's own, on one address family: answers every
// request with a fixed response (several per connection, so that a client
// that tries again on it is heard), accepts and holds every connection
// without a word, or accepts nothing with its queue full, so that a connect
// never completes (where the system drops what a full queue cannot take, as
// Linux under Wine does; Windows refuses it). Records what each request said.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

enum listener_mode { listenerAnswers, listenerSilent, listenerNeverAccepts };

struct loopback_listener {
    SOCKET socket;
    unsigned short port;
    listener_mode mode;
    std::string response;
    HANDLE stop;
    HANDLE thread;
    CRITICAL_SECTION lock;
    std::vector<std::string> requests;  // each request's head, as it came
    std::vector<SOCKET> held;           // listenerSilent: every accepted connection;
                                        // listenerNeverAccepts: the one that fills the queue
};

// Starts listening on 127.0.0.1 (AF_INET) or ::1 (AF_INET6), on the port
// (0: one the system picks); false when that cannot be bound here.
bool startLoopbackListener(loopback_listener* listener, int family, listener_mode mode,
                           const std::string& response = "", unsigned short port = 0);

// Lets the held connections go: clients waiting on them see the end.
void releaseHeldConnections(loopback_listener* listener);

// Ends the listener and closes everything it holds.
void stopLoopbackListener(loopback_listener* listener);

std::vector<std::string> requestsSeen(loopback_listener* listener);

// An HTTP response with the status and extra header lines (each ending in
// CR LF), no body.
std::string httpResponse(int status, const std::string& headers = "");
