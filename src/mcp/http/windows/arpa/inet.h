// Winsock in place of the POSIX header on Windows: inet_pton, in_addr, in6_addr, ntohl and the
// IN6_IS_ADDR_* tests. Only Windows builds have this folder on their include path.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
