// UTF-8 validation over an export-sized text beside ICU's converter and a plain byte scan.
#include <benchmark/benchmark.h>

#include <unicode/ustring.h>

#include <algorithm>
#include <string>

#include "core/text.h"

namespace brisel {
namespace {

// About 17 MiB of report-like cells, mostly ASCII with a few accented letters.
const std::string& export_text() {
  static const std::string text = [] {
    const std::string row = "Sample=\"12345\",Time=\"1.234 us\",Addr=\"0x50\",Data=\"caf\xC3\xA9 0x1F\"\r\n";
    std::string out;
    out.reserve(17u << 20);
    while (out.size() < (17u << 20)) out += row;
    return out;
  }();
  return text;
}

void BM_ValidateUtf8(benchmark::State& state) {
  const std::string& text = export_text();
  for (auto _ : state) benchmark::DoNotOptimize(text::validate_utf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateUtf8);

// ICU's strict conversion reports invalid input too, but also converts it.
void BM_IcuFromUtf8(benchmark::State& state) {
  const std::string& text = export_text();
  std::u16string buffer(text.size(), u'\0');
  for (auto _ : state) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strFromUTF8(reinterpret_cast<UChar*>(buffer.data()), static_cast<std::int32_t>(buffer.size()), &length,
                  text.data(), static_cast<std::int32_t>(text.size()), &status);
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IcuFromUtf8);

// The floor: touching every byte once.
void BM_ByteScanFloor(benchmark::State& state) {
  const std::string& text = export_text();
  for (auto _ : state) benchmark::DoNotOptimize(std::count(text.begin(), text.end(), '\xFF'));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ByteScanFloor);

}  // namespace
}  // namespace brisel

BENCHMARK_MAIN();
