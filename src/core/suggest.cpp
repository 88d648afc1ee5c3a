// Suggestions for mistyped names.
#include "core/suggest.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace brisel {
namespace {

// Edits (insertions, removals, replacements) that turn `a` into `b`, "_" and "-" being one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const auto same = [](char x, char y) { return x == y || ((x == '_' || x == '-') && (y == '_' || y == '-')); };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> nearest_names(std::string_view typed, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  if (typed.empty()) return found;
  for (const auto& name : names) {
    if (name.starts_with(typed)) found.push_back(name);
  }
  if (!found.empty()) return found;

  const std::string* within = nullptr;
  for (const auto& name : names) {
    const bool begins = typed.size() > name.size() && typed.starts_with(name) &&
                        (typed[name.size()] == '-' || typed[name.size()] == '_');
    if (begins && (!within || name.size() > within->size())) within = &name;
  }
  if (within) return {*within};

  std::size_t best = SIZE_MAX;
  for (const auto& name : names) {
    const std::size_t distance = edit_distance(typed, name);
    if (distance < best) found.clear();
    if (distance <= best) found.push_back(name);
    best = std::min(best, distance);
  }
  if (best > std::max<std::size_t>(2, typed.size() / 3)) found.clear();
  return found;
}

std::string did_you_mean(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += i == 0 ? "; did you mean '" : " or '";
    text += names[i];
    text += "'";
  }
  if (!text.empty()) text += "?";
  return text;
}

}  // namespace brisel
