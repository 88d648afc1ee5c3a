// Finding the client library and binding its seven entry points.
#include "core/loader.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common/version.h"
#include "core/platform.h"

namespace brisel {
namespace {

constexpr const char* LIBRARY_VARIABLE = "BRISEL_LIBRARY";

// The entry points in the order they are resolved; the first missing one is reported.
struct EntryPoint {
  std::string_view name;
  void (*bind)(ClientLibrary&, void*);
};

template <auto Member>
void bind_member(ClientLibrary& library, void* address) {
  using Pointer = std::remove_reference_t<decltype(library.*Member)>;
  library.*Member = reinterpret_cast<Pointer>(address);
}

constexpr std::array<EntryPoint, 7> ENTRY_POINTS{{
    {"viSelectAppType", &bind_member<&ClientLibrary::viSelectAppType>},
    {"viOpenRM", &bind_member<&ClientLibrary::viOpenRM>},
    {"viCloseRM", &bind_member<&ClientLibrary::viCloseRM>},
    {"viWrite", &bind_member<&ClientLibrary::viWrite>},
    {"viRead", &bind_member<&ClientLibrary::viRead>},
    {"viErrCode", &bind_member<&ClientLibrary::viErrCode>},
    {"viGetCommandResult", &bind_member<&ClientLibrary::viGetCommandResult>},
}};

std::expected<ClientLibrary, CoreError> try_candidate(const std::string& path, platform::LibrarySearch search) {
  auto loaded = platform::load_library(path, search);
  if (!loaded) return std::unexpected(err::LibraryLoad{path, std::move(loaded.error())});
  ClientLibrary library;
  for (const EntryPoint& entry : ENTRY_POINTS) {
    void* address = platform::find_symbol(*loaded, entry.name.data());
    if (address == nullptr) {
      // Nothing of a failed attempt stays loaded.
      platform::unload_library(*loaded);
      return std::unexpected(err::MissingSymbol{path, entry.name});
    }
    entry.bind(library, address);
  }
  // Bound: the handle is dropped on purpose, the library stays loaded for good.
  return library;
}

}  // namespace

std::expected<ClientLibrary, CoreError> ClientLibrary::load(const std::optional<std::string>& library_path) {
  // An explicit path is the only candidate: its result stands, with no fallback.
  using platform::LibrarySearch;
  if (library_path) return try_candidate(*library_path, LibrarySearch::ItsOwnFolder);

  // A path the user gave is searched as a path; only the default name is searched for.
  std::vector<std::pair<std::string, LibrarySearch>> candidates;
  if (auto from_environment = platform::environment(LIBRARY_VARIABLE); from_environment && !from_environment->empty()) {
    candidates.emplace_back(std::move(*from_environment), LibrarySearch::ItsOwnFolder);
  }
  candidates.emplace_back(platform::default_library_name(), LibrarySearch::ProgramAndSystem);
  // A distribution ships the unversioned link of a shared object only with its development
  // files; the run-time package has the name carrying the ABI version.
  if (std::string name = platform::default_library_name(); name.ends_with(".so")) {
    candidates.emplace_back(name + "." + std::string(common::LIBRARY_SOVERSION), LibrarySearch::ProgramAndSystem);
  }

  std::optional<CoreError> first_error;
  for (const auto& [candidate, search] : candidates) {
    auto bound = try_candidate(candidate, search);
    if (bound) return bound;
    if (!first_error) first_error = std::move(bound.error());
  }
  if (!first_error) return std::unexpected(err::LibraryNotFound{});
  return std::unexpected(std::move(*first_error));
}

}  // namespace brisel
