// Times the C++ lexer or preprocessor (default or standard mode) over one file, in process:
//   idl_lexbench lex FILE | idl_lexbench pre|pre-standard FILE [INCDIR...]
// Prints "SECONDS COUNT" (tokens for lex, output bytes for pre).
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "lexer.hpp"
#include "preprocessor.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s lex|pre|pre-standard FILE [INCDIR...]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  timespec t0, t1;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
  size_t count = 0;
  if (std::strcmp(argv[1], "lex") == 0) {
    orrery::Lexer lexer(text);
    int token;
    while ((token = lexer.next()) >= 0) ++count;
    if (token == orrery::kTokenError) {
      std::fprintf(stderr, "%s\n", lexer.error_message().c_str());
      return 1;
    }
  } else {
    orrery::PreprocessOptions options;
    options.standard = std::strcmp(argv[1], "pre-standard") == 0;
    for (int i = 3; i < argc; ++i) options.incpath.push_back(argv[i]);
    std::string out, error;
    if (!orrery::preprocess(text, options, out, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    count = out.size();
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
  std::printf("%.6f %zu\n", (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9, count);
  return 0;
}
