// brisel-mcp's --http and its companion options, and serving MCP over HTTP when --http is given.
#include "mcp/http/command_line.h"

#include <utility>

#include "mcp/http/listener.h"
#include "mcp/http/settings.h"

namespace brisel::mcp::http {

struct HttpCommandLine::Options {
  HttpOptions values;
};

HttpCommandLine::HttpCommandLine(CLI::App& app) : options_(std::make_unique<Options>()) {
  HttpOptions& http = options_->values;
  auto* http_option = app.add_option("--http", http.endpoint,
                                     "Serve MCP over HTTP at http://ADDRESS:PORT/mcp instead of standard input and "
                                     "output. ADDRESS defaults to 127.0.0.1; PORT 0 picks a free port")
                          ->option_text("<[ADDRESS:]PORT>");
  app.add_option("--token-file", http.token_file,
                 "File whose first line is the bearer token that HTTP clients must send; only its owner may "
                 "read it (chmod 600). Falls back to BRISEL_MCP_TOKEN")
      ->option_text("<FILE>")
      ->needs(http_option);
  app.add_option("--tls-cert", http.tls_certificate, "PEM certificate chain: serve HTTPS")
      ->option_text("<FILE>")
      ->needs(http_option);
  app.add_option("--tls-key", http.tls_key, "PEM private key of --tls-cert")->option_text("<FILE>")->needs(http_option);
  app.add_flag("--insecure-http", http.insecure_http,
               "Allow a non-loopback address without TLS: the token and the data travel in clear text")
      ->needs(http_option);
  app.add_option("--allow-origin", http.allowed_origins,
                 "A browser origin accepted besides the server's own (repeatable)")
      ->option_text("<ORIGIN>")
      ->needs(http_option);
}

HttpCommandLine::~HttpCommandLine() = default;

bool HttpCommandLine::requested() const { return !options_->values.endpoint.empty(); }

int HttpCommandLine::serve(const Catalogue& catalogue, std::shared_ptr<Engine> engine,
                           std::unique_ptr<WorkerPool> pool) const {
  return serve_http(options_->values, catalogue, std::move(engine), std::move(pool));
}

}  // namespace brisel::mcp::http
