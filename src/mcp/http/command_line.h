// brisel-mcp's --http and the options that go with it.
#pragma once

#include <memory>

#include <CLI/CLI.hpp>

#include "mcp/catalogue.h"
#include "mcp/engine.h"
#include "mcp/worker_pool.h"

namespace brisel::mcp::http {

class HttpCommandLine {
 public:
  /// Adds the options to `app`, which fills them in when it parses.
  explicit HttpCommandLine(CLI::App& app);
  ~HttpCommandLine();
  HttpCommandLine(const HttpCommandLine&) = delete;
  HttpCommandLine& operator=(const HttpCommandLine&) = delete;

  /// True when --http was given.
  bool requested() const;
  /// Serves over HTTP until SIGTERM or SIGINT; the program's exit status.
  int serve(const Catalogue& catalogue, std::shared_ptr<Engine> engine, std::unique_ptr<WorkerPool> pool) const;

 private:
  struct Options;
  std::unique_ptr<Options> options_;
};

}  // namespace brisel::mcp::http
