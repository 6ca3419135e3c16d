/*
 * Reads memory figures from small text files under /proc and turns them into bytes. Reading and
 * parsing are separate, so the parsers work on any text and can be tested without the kernel. A
 * text that cannot be understood gives nullopt rather than a guess, and available_memory_bytes
 * then falls back to sysconf.
 */
#include "platform/memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/unique_fd.hpp"

namespace kiv::platform {

namespace {

// The first `capacity` bytes of a small file the kernel makes (under /proc); none when it cannot be
// opened.
std::optional<std::string> read_kernel_text(const char* path, size_t capacity) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text(capacity, '\0');
  size_t used = 0;
  // One read may return only part of the text, so it goes on until the end, an error or a full
  // buffer; what was read by then is kept.
  while (used < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  return text;
}

}  // namespace

std::optional<uint64_t> parse_mem_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  size_t at = 0;
  while (at < meminfo.size()) {
    size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    // The key must open the line and includes the colon, so "XMemAvailable:" does not match.
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    uint64_t kib = 0;
    auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc() || rest == line.data()) return std::nullopt;
    std::string_view unit(rest, static_cast<size_t>(line.data() + line.size() - rest));
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    // The bound keeps the multiplication from wrapping. "2048 kB" passes and gives 2048 * 1024 =
    // 2097152 bytes.
    if (unit != "kB" || kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_statm_anonymous(std::string_view statm, uint64_t page_size) {
  // size resident shared text lib data dt
  uint64_t fields[3] = {};
  const char* at = statm.data();
  const char* end = statm.data() + statm.size();
  for (uint64_t& field : fields) {
    while (at < end && *at == ' ') ++at;
    auto [rest, ec] = std::from_chars(at, end, field);
    // A missing field, a word or a number too large for 64 bits ends here.
    if (ec != std::errc() || rest == at) return std::nullopt;
    at = rest;
  }
  const uint64_t resident = fields[1], shared = fields[2];
  // The order matters: the subtraction would wrap if shared were larger, and the division needs a
  // page size other than zero.
  if (shared > resident || page_size == 0 || resident - shared > UINT64_MAX / page_size) return std::nullopt;
  // With "10693 2539 1460" and pages of 4096 bytes this is 1079 * 4096 = 4419584.
  return (resident - shared) * page_size;
}

std::optional<uint64_t> anonymous_resident_bytes() {
  const std::optional<std::string> text = read_kernel_text("/proc/self/statm", 256);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (!text || page_size <= 0) return std::nullopt;
  return parse_statm_anonymous(*text, static_cast<uint64_t>(page_size));
}

std::optional<uint64_t> available_memory_bytes() {
  if (const std::optional<std::string> text = read_kernel_text("/proc/meminfo", 8192))
    if (auto bytes = parse_mem_available(*text)) return bytes;
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace kiv::platform
