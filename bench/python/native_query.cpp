// The C++ side of the Python benchmark: the same query_transactions call through the core
// directly, timed in C++, with nothing converted to Python objects.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "core/loader.h"
#include "core/session.h"

namespace py = pybind11;
using namespace brisel;

namespace {

/// Connects, runs the query `repeats` times and returns each run's seconds (rows kept alive
/// until timed, as a caller would use them).
std::vector<double> time_query(const std::string& library, std::int32_t app_type_value, int repeats,
                               std::uint64_t offset, std::uint64_t limit,
                               const std::vector<std::pair<std::optional<std::string>, std::string>>& filters,
                               const std::string& source) {
  py::gil_scoped_release release;
  auto bound = ClientLibrary::load(library);
  if (!bound) throw std::runtime_error(bound.error().message());
  auto session = Session::open(*bound, app_type_value, SessionConfig::with_timeout_seconds(300));
  if (!session) throw std::runtime_error(session.error().message());
  Adapter adapter(std::move(*session), make_system_export_files());
  TransactionQuery query;
  query.offset = offset;
  query.limit = limit;
  for (const auto& [column, text] : filters) query.filters.push_back(RowFilter{column, text});
  query.source = parse_report_source(source);
  std::vector<double> seconds;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto page = adapter.query_transactions(query);
    const auto end = std::chrono::steady_clock::now();
    if (!page) throw std::runtime_error(page.error().message());
    seconds.push_back(std::chrono::duration<double>(end - start).count());
  }
  return seconds;
}

}  // namespace

PYBIND11_MODULE(_brisel_bench, m) {
  m.def("time_query", &time_query, py::arg("library"), py::arg("app_type_value"), py::arg("repeats"), py::arg("offset"),
        py::arg("limit"), py::arg("filters"), py::arg("source"));
}
