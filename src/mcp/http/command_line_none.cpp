#include "mcp/http/command_line.h"

#include <cstdio>

namespace brisel::mcp::http {

struct HttpCommandLine::Options {};

HttpCommandLine::HttpCommandLine(CLI::App&) {}

HttpCommandLine::~HttpCommandLine() = default;

bool HttpCommandLine::requested() const { return false; }

int HttpCommandLine::serve(const Catalogue&, std::shared_ptr<Engine>, std::unique_ptr<WorkerPool>) const {
  std::fprintf(stderr, "Error: this build of brisel-mcp does not serve HTTP\n");
  return 2;
}

}  // namespace brisel::mcp::http
