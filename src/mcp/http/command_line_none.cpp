// The HTTP command line of a build without the HTTP transport: it adds no options and is never
// requested.
#include "mcp/http/command_line.h"

#include <cstdio>

#include "mcp/exit_status.h"

namespace brisel::mcp::http {

struct HttpCommandLine::Options {};

HttpCommandLine::HttpCommandLine(CLI::App&) {}

HttpCommandLine::~HttpCommandLine() = default;

bool HttpCommandLine::requested() const { return false; }

int HttpCommandLine::serve(const Catalogue&, std::shared_ptr<Engine>, std::unique_ptr<WorkerPool>) const {
  std::fprintf(stderr, "Error: this build of brisel-mcp does not serve HTTP\n");
  return EXIT_USAGE;
}

}  // namespace brisel::mcp::http
