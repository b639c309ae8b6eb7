// Turns a Lua source file into a C++ source that holds its text, as one of two things:
//   embed_chunk [--define NAME=VALUE]... INPUT.lua OUTPUT.cpp luaopen_NAME @CHUNKNAME
//     a module: exports the opener, which runs the chunk on each require;
//   embed_chunk [--define NAME=VALUE]... --chunk INPUT.lua OUTPUT.cpp SYMBOL @CHUNKNAME
//     a chunk for the library's own C++ code to run: defines `const Chunk SYMBOL`, not exported;
//     with --bytecode FILE.luac before --chunk, the chunk carries that compiled form as well.
// Each define replaces every @NAME@ in the text with VALUE (the build's own values, such as the
// version text, which are kept in one place). A first line starting with # (a script's "#!") is
// left out, its line kept empty.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

void replace_all(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

// `const char NAME[]` holding the bytes, with a 0 after them.
void write_bytes(std::ostringstream& out, const char* name, const std::string& bytes) {
  out << "const char " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n ";
    out << ' ' << static_cast<int>(static_cast<signed char>(bytes[i])) << ',';
  }
  out << "\n 0};\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> defines;
  while (argc > 2 && std::strcmp(argv[1], "--define") == 0) {
    const std::string define = argv[2];
    const size_t equals = define.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "embed_chunk: --define wants NAME=VALUE, not %s\n", argv[2]);
      return 2;
    }
    defines.emplace_back("@" + define.substr(0, equals) + "@", define.substr(equals + 1));
    argc -= 2;
    argv += 2;
  }
  std::string bytecode;
  if (argc > 2 && std::strcmp(argv[1], "--bytecode") == 0) {
    std::ifstream compiled(argv[2], std::ios::binary);
    if (!compiled) {
      std::fprintf(stderr, "embed_chunk: cannot read %s\n", argv[2]);
      return 1;
    }
    bytecode.assign(std::istreambuf_iterator<char>(compiled), std::istreambuf_iterator<char>());
    argc -= 2;
    argv += 2;
  }
  const bool chunk_only = argc > 1 && std::strcmp(argv[1], "--chunk") == 0;
  if (chunk_only) {
    --argc;
    ++argv;
  }
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: %s [--define NAME=VALUE]... [--bytecode FILE] [--chunk] input.lua "
                 "output.cpp symbol "
                 "chunkname\n",
                 argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed_chunk: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& [from, to] : defines) replace_all(&text, from, to);
  // A script's "#!" line, which the interpreter skips when it loads a file and the loader of a
  // text does not: an empty line in its place keeps the lines' numbers.
  if (!text.empty() && text[0] == '#') text.erase(0, text.find('\n'));

  std::ostringstream out;
  out << "// Generated from " << argv[1] << "; edit that file instead.\n"
      << "#include \"chunk.hpp\"\n\n"
      << "namespace {\n";
  write_bytes(out, "kText", text);
  if (!bytecode.empty()) write_bytes(out, "kBytecode", bytecode);
  out << "}  // namespace\n\n";
  const std::string compiled = bytecode.empty() ? "nullptr, 0" : "kBytecode, sizeof kBytecode - 1";
  const std::string fields =
      std::string("{kText, sizeof kText - 1, \"") + argv[4] + "\", " + compiled + "}";
  if (chunk_only) {
    out << "extern const Chunk " << argv[3] << " = " << fields << ";\n";
  } else {
    out << "extern \"C\" LUA_MODULE_EXPORT int " << argv[3] << "(lua_State* L) {\n"
        << "  return run_chunk(L, " << fields << ");\n}\n";
  }

  std::ofstream file(argv[2], std::ios::binary);
  file << out.str();
  return file ? 0 : 1;
}
