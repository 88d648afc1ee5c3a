# What the HTTP transport needs on Windows: Winsock for Asio and for the address checks, and
# the system libraries static OpenSSL calls (certificate store, user and registry functions).
# The address checks include <arpa/inet.h>; on Windows a header of that name in
# src/mcp/http/windows/ brings Winsock's declarations instead.
target_include_directories(brisel_mcp_http_routing PUBLIC ${PROJECT_SOURCE_DIR}/src/mcp/http/windows)
# Windows 10 and later: Asio and Winsock pick their interfaces by this.
foreach(target brisel_mcp_http_routing brisel_mcp_http)
  target_compile_definitions(${target} PRIVATE _WIN32_WINNT=0x0A00)
endforeach()
target_link_libraries(brisel_mcp_http_routing PUBLIC ws2_32)
target_link_libraries(brisel_mcp_http PUBLIC mswsock crypt32 user32 advapi32 bcrypt)
