// The BSD socket names that the shared tests use, from Winsock (whose start-up the HTTP test
// server's library performs).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0  // Winsock handles are not inherited unless asked
#endif
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Winsock raises no signal on a closed peer
#endif
