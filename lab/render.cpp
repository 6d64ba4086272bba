// Rendering a job's first page with Ghostscript.
#include "render.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

// Turns a print job held in memory into a PNG of its first page by running `gs` as a child
// process, and reads PNG dimensions back. renderFirstPage hands the child one temporary file with
// the job and a second as its log, waits for it to end, then needs both a zero exit status and a
// readable PNG header before it reports a page. Its early returns set a status and a message in
// the result. Both temporary files last until the function returns.
extern char** environ;

namespace lab {

// lab/data/testpage.ps, built in (the build writes testpage_data.cpp).
extern const unsigned char kTestPageBytes[];
extern const size_t kTestPageSize;

namespace {

// A temporary file holding the bytes given, removed when done.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    std::error_code error;
    // An absolute name, which Ghostscript cannot take for an option.
    std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    if (error) directory = "/tmp";
    std::string pattern =
        (std::filesystem::absolute(directory, error) / "vodevuza-job-XXXXXX").string();
    // mkstemp replaces the X's in place, so it needs a writable buffer that ends in a null byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return;
    // Set before writing, so that the destructor unlinks the file even when a write below fails;
    // after a failed mkstemp the path stays empty and nothing is unlinked.
    path_ = name.data();
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // After a short write && skips this close and the next line does it, so the descriptor is
    // closed once either way. A failing close counts as failure, since a write error may be
    // reported only then.
    ok_ = done == bytes.size() && ::close(fd) == 0;
    if (done != bytes.size()) ::close(fd);
  }
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// Ghostscript reads '%' in an output file name as a page-number format.
std::string escapePercent(const std::string& path) {
  // Example: "page%d.png" becomes "page%%d.png", which stands for the literal name.
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// What Ghostscript said that matters: its error line and its last line,
// printable characters only (its error report quotes the job's bytes).
std::string summaryOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    for (char& c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7F) c = '?';
    }
    if (!line.empty()) lines.push_back(line);
  }
  std::string out;
  for (const std::string& text : lines) {
    if (text.find("Error") == std::string::npos) continue;
    out = "  gs: " + text.substr(0, 200);
    break;
  }
  // Both lines are cut to 200 characters before comparing, so an error line that is also the last
  // is given once. With no "Error" line the last one stands alone; an empty log gives an empty
  // string.
  if (!lines.empty() && (out.empty() || out != "  gs: " + lines.back().substr(0, 200)))
    out += (out.empty() ? "" : "\n") + ("  gs: " + lines.back().substr(0, 200));
  return out;
}

uint32_t bigEndian32(const unsigned char* p) {
  // Widening first keeps the shift by 24 out of signed int. Example: 00 00 02 64 gives 0x264, or
  // 612.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

// Needs just 24 bytes: signature at 0, chunk length at 8, "IHDR" at 12, width at 16, height at 20.
// A shorter file fails the read; the image data is not looked at.
std::optional<std::pair<uint32_t, uint32_t>> pngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[24];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::memcmp(head, kSignature, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0)
    return std::nullopt;
  return std::make_pair(bigEndian32(head + 16), bigEndian32(head + 20));
}

RenderResult renderFirstPage(const std::vector<uint8_t>& job, const std::string& png, int dpi) {
  RenderResult result;
  if (job.empty()) {
    result.status = 1;
    result.message = "the printer received nothing to render";
    return result;
  }
  TempFile input(job);
  TempFile log({});
  if (!input.ok() || !log.ok()) {
    result.status = 2;
    result.message =
        "cannot write a temporary file for Ghostscript: " + std::string(std::strerror(errno));
    return result;
  }
  // An old page must not pass for the new one.
  std::error_code ignored;
  std::filesystem::remove(png, ignored);

  const std::vector<std::string> args = {
      "gs",
      "-q",
      "-dSAFER",
      "-dBATCH",
      "-dNOPAUSE",
      "-sDEVICE=png16m",
      "-r" + std::to_string(dpi),
      "-dFirstPage=1",
      "-dLastPage=1",
      "-sOutputFile=" + escapePercent(png),
      input.path(),
  };
  std::vector<char*> argv;
  // The pointers borrow from args, which must stay unchanged until the spawn call has returned.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Ghostscript reads nothing from standard input; what it says goes to a
  // log, shown when it fails (its standard output is not ours: --json).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.path().c_str(),
                                   O_WRONLY | O_APPEND, 0);
  // The child applies these actions in order: standard output must already be the log when
  // standard error is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  // The error number is the return value, so the tests below use spawned and not errno.
  const int spawned = posix_spawnp(&pid, "gs", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.status = 2;
    result.message = spawned == ENOENT
                         ? "Ghostscript (gs) is not installed; install the 'ghostscript' package "
                           "to render the page"
                         : "cannot run Ghostscript (gs): " + std::string(std::strerror(spawned));
    return result;
  }
  int wait = 0;
  // A signal handled in this process can interrupt the wait; EINTR means wait again, not that the
  // child is lost.
  while (waitpid(pid, &wait, 0) < 0) {
    if (errno != EINTR) {
      result.status = 1;
      result.message = "lost Ghostscript: " + std::string(std::strerror(errno));
      return result;
    }
  }
  if (!WIFEXITED(wait) || WEXITSTATUS(wait) != 0) {
    result.status = 1;
    result.message = WIFEXITED(wait) ? "Ghostscript could not render the job (exit status " +
                                           std::to_string(WEXITSTATUS(wait)) +
                                           "); is it PostScript or PDF?"
                                     : "Ghostscript stopped on a signal";
    const std::string said = summaryOf(log.path());
    if (!said.empty()) result.message += "\n" + said;
    return result;
  }
  // A zero exit status does not prove that a page was written, so the PNG itself decides.
  auto size = pngSize(png);
  if (!size) {
    result.status = 1;
    result.message = "Ghostscript wrote no page to " + png + "; is the job PostScript or PDF?";
    return result;
  }
  result.width = size->first;
  result.height = size->second;
  result.message = png + " (" + std::to_string(result.width) + " x " +
                   std::to_string(result.height) + " pixels at " + std::to_string(dpi) + " dpi)";
  return result;
}

// Built from the embedded bytes on the first call; the reference stays valid for later callers.
const std::vector<uint8_t>& testPage() {
  static const std::vector<uint8_t> page(kTestPageBytes, kTestPageBytes + kTestPageSize);
  return page;
}

}  // namespace lab
