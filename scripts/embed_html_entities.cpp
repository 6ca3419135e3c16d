// Build tool: turns the pinned HTML5 named character reference map (name -> text, JSON) into a
// sorted C++ table that the Markdown parser searches by name.
//   embed_html_entities <entities.json> <out.cpp>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_html_entities <entities.json> <out.cpp>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  nlohmann::json map = nlohmann::json::parse(in, nullptr, false);
  if (!map.is_object() || map.size() < 2000) {
    std::cerr << "embed_html_entities: " << argv[1] << " is not the HTML5 entity map\n";
    return 1;
  }
  std::map<std::string, std::string> sorted;  // byte order, which the lookup's binary search uses
  for (const auto& [name, text] : map.items()) sorted[name] = text.get<std::string>();
  std::ofstream out(argv[2]);
  out << "// Generated at build time from the pinned HTML5 entity map. Do not edit.\n"
         "#include \"source/markdown/html_entities.hpp\"\n\n"
         "namespace kiv::source::markdown {\n\nconst HtmlEntity kHtmlEntities[] = {\n";
  for (const auto& [name, text] : sorted) {
    out << "    {\"" << name << "\", \"";
    for (unsigned char c : text) {
      static const char* hex = "0123456789abcdef";
      out << "\\x" << hex[c >> 4] << hex[c & 15];
    }
    out << "\"},\n";
  }
  out << "};\nconst std::size_t kHtmlEntitiesSize = " << sorted.size()
      << ";\n\n}  // namespace kiv::source::markdown\n";
  return out.good() ? 0 : 1;
}
