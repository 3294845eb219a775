// Build-time tool. Two modes:
//   ovra_embed SYMBOL INPUT OUTPUT
//     a C++ source that holds one file's bytes as a string_view;
//   ovra_embed --page SYMBOL OUTPUT ROOT FILE...
//     a C++ source that holds each FILE (under ROOT) Brotli-compressed, as an
//     ovra::shell::PageAssets table keyed by its path below ROOT ("/index.html").
#include <brotli/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool read_all(const char* path, std::string& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "ovra_embed: cannot read %s\n", path);
    return false;
  }
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void append_array(std::string& out, const std::string& name, const std::string& data) {
  static const char* digits = "0123456789abcdef";
  out += "const unsigned char " + name + "[] = {";
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (i % 24 == 0) out += "\n";
    out += "0x";
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ',';
  }
  out += "0};\n";
}

// A C++ string literal for a path: printable ASCII as is, the rest escaped.
std::string literal(const std::string& text) {
  std::string out(1, '"');
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 32 && c < 127 && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

// Leaves a file that holds these bytes already as it is, so that what is
// compiled from it is not rebuilt.
bool write_all(const char* path, const std::string& out) {
  std::string old;
  if (std::ifstream in(path, std::ios::binary); in) {
    old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (old == out) return true;
  }
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o << out;
  return static_cast<bool>(o);
}

int embed_file(const char* symbol, const char* input, const char* output) {
  std::string data;
  if (!read_all(input, data)) return 1;
  std::string out;
  out.reserve(data.size() * 5 + 512);
  out += "// Generated from ";
  out += input;
  out += "; do not edit.\n#include <string_view>\nnamespace ovra::embedded {\nnamespace {\n";
  append_array(out, "bytes", data);
  out += "}\nextern const std::string_view ";
  out += symbol;
  out += ";\nconst std::string_view ";
  out += symbol;
  out += "{reinterpret_cast<const char*>(bytes), " + std::to_string(data.size()) + "};\n}\n";
  return write_all(output, out) ? 0 : 1;
}

int embed_page(const char* symbol, const char* output, const std::filesystem::path& root,
               const std::vector<std::filesystem::path>& files) {
  std::string out = "// Generated from the page files; do not edit.\n#include \"shell/assets.h\"\n";
  out += "namespace ovra::embedded {\nnamespace {\n";
  std::string table;
  std::size_t index = 0;
  for (const auto& file : files) {
    std::string data;
    if (!read_all(file.c_str(), data)) return 1;
    std::string packed(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    std::size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &packed_size,
                               reinterpret_cast<uint8_t*>(packed.data()))) {
      std::fprintf(stderr, "ovra_embed: cannot compress %s\n", file.c_str());
      return 1;
    }
    packed.resize(packed_size);
    const std::string name = "asset" + std::to_string(index++);
    append_array(out, name, packed);
    std::string path = "/";
    path += std::filesystem::relative(file, root).generic_string();
    table += "    {";
    table += literal(path);
    table += ", {reinterpret_cast<const char*>(";
    table += name;
    table += "), ";
    table += std::to_string(packed.size());
    table += "}, ";
    table += std::to_string(data.size());
    table += "},\n";
  }
  out += "const ovra::shell::PageAsset items[] = {\n" + table;
  if (files.empty()) out += "    {{}, {}, 0},\n";
  out += "};\n}\nextern const ovra::shell::PageAssets ";
  out += symbol;
  out += ";\nconst ovra::shell::PageAssets ";
  out += symbol;
  out += "{items, " + std::to_string(files.size()) + "};\n}\n";
  return write_all(output, out) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--page") {
    std::vector<std::filesystem::path> files(argv + 5, argv + argc);
    return embed_page(argv[2], argv[3], argv[4], files);
  }
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: ovra_embed SYMBOL INPUT OUTPUT\n       ovra_embed --page SYMBOL OUTPUT ROOT FILE...\n");
    return 2;
  }
  return embed_file(argv[1], argv[2], argv[3]);
}
