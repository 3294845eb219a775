// Build-time tool: writes a C++ source that holds one file's bytes as a string_view.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ovra_embed SYMBOL INPUT OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "ovra_embed: cannot read %s\n", argv[2]);
    return 1;
  }
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string out;
  out.reserve(data.size() * 5 + 512);
  out += "// Generated from ";
  out += argv[2];
  out += "; do not edit.\n#include <string_view>\nnamespace ovra::embedded {\nnamespace {\nconst unsigned char bytes[] = {";
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (i % 24 == 0) out += "\n";
    out += "0x";
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ',';
  }
  out += "0};\n}\nextern const std::string_view ";
  out += argv[1];
  out += ";\nconst std::string_view ";
  out += argv[1];
  out += "{reinterpret_cast<const char*>(bytes), " + std::to_string(data.size()) + "};\n}\n";
  std::ofstream o(argv[3], std::ios::binary | std::ios::trunc);
  o << out;
  return o ? 0 : 1;
}
