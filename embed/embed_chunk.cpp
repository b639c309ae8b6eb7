// Turns a Lua source file into a C++ source that holds its text, as one of two things:
//   embed_chunk INPUT.lua OUTPUT.cpp luaopen_NAME @CHUNKNAME
//     a module: exports the opener, which runs the chunk on each require;
//   embed_chunk --chunk INPUT.lua OUTPUT.cpp SYMBOL @CHUNKNAME
//     a chunk for the library's own C++ code to run: defines `const Chunk SYMBOL`, not exported.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  const bool chunk_only = argc > 1 && std::strcmp(argv[1], "--chunk") == 0;
  if (chunk_only) {
    --argc;
    ++argv;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s [--chunk] input.lua output.cpp symbol chunkname\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed_chunk: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::ostringstream out;
  out << "// Generated from " << argv[1] << "; edit that file instead.\n"
      << "#include \"chunk.hpp\"\n\n"
      << "namespace {\nconst char kText[] = {";
  for (size_t i = 0; i < text.size(); ++i) {
    if (i % 16 == 0) out << "\n ";
    out << ' ' << static_cast<int>(static_cast<signed char>(text[i])) << ',';
  }
  out << "\n 0};\n}  // namespace\n\n";
  if (chunk_only) {
    out << "extern const Chunk " << argv[3] << " = {kText, sizeof kText - 1, \"" << argv[4]
        << "\"};\n";
  } else {
    out << "extern \"C\" LUA_MODULE_EXPORT int " << argv[3] << "(lua_State* L) {\n"
        << "  return run_chunk(L, {kText, sizeof kText - 1, \"" << argv[4] << "\"});\n}\n";
  }

  std::ofstream file(argv[2], std::ios::binary);
  file << out.str();
  return file ? 0 : 1;
}
