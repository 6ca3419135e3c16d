// Prints the o200k_base token count of files, one line per file: "<count>\t<path>".
// With --records, a file is a list of records separated by U+001E and each record gets its own
// line "<count>\t<path>#<index>", so many small texts can be checked from one file.
// With --ids, each line also carries the token ids, separated by spaces.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "context/budget/token_count.hpp"

namespace {

void print(std::string_view text, const std::string& label, bool ids) {
  std::printf("%llu\t%s", static_cast<unsigned long long>(kiv::context::budget::count_tokens(text)),
              label.c_str());
  if (ids) {
    for (auto id : kiv::context::budget::encode_ordinary(text)) std::printf(" %u", id);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool records = false;
  bool ids = false;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--records") {
      records = true;
      continue;
    }
    if (arg == "--ids") {
      ids = true;
      continue;
    }
    std::ifstream in(arg, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kiv_token_count: cannot read %s\n", arg.c_str());
      status = 1;
      continue;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!records) {
      print(text, arg, ids);
      continue;
    }
    std::size_t start = 0;
    for (std::size_t index = 0;; ++index) {
      const std::size_t end = text.find('\x1e', start);
      print(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start),
            arg + "#" + std::to_string(index), ids);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return status;
}
