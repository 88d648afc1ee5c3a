// Draws a capture's waveform area as an image file.
#pragma once

#include <filesystem>

#include "sim/capture.h"
#include "sim/status_codes.h"

namespace brisel::sim {

/// Draws the traces of `capture` (derived from its report rows; annotation rows as markers)
/// and saves them in the format the extension names. An extension with no image writer is
/// InputParameterInvalid; a file that cannot be written is FileAccessError.
Status save_waveform_image(const Capture& capture, const std::filesystem::path& path);

}  // namespace brisel::sim
