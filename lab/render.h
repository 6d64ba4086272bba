// print --render PNG: what the printer received, handed to Ghostscript, and
// its first page written as a PNG, so that a PostScript or PDF job can be
// looked at as the page the printer would print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lab {

inline constexpr int kDefaultRenderDpi = 72;

struct RenderResult {
  // 0: the PNG was written; 1: Ghostscript could not render the job;
  // 2: Ghostscript is not installed, or the files could not be written.
  int status = 0;
  std::string message;  // what went wrong, or where the page is
  uint32_t width = 0;   // pixels, from the PNG's header
  uint32_t height = 0;
};

// Runs Ghostscript (`gs` on the PATH) on `job` with an argument vector, no
// shell: the job goes to it through a temporary file.
RenderResult renderFirstPage(const std::vector<uint8_t>& job, const std::string& png, int dpi);

// The width and height in a PNG file's header; nullopt when the file is no
// PNG.
std::optional<std::pair<uint32_t, uint32_t>> pngSize(const std::string& path);

// The PostScript test page shipped with the lab (lab/data/testpage.ps).
const std::vector<uint8_t>& testPage();

}  // namespace lab
