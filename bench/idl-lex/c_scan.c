/* The reference for the lexer's speed: one pass over the text that finds the same token
 * boundaries (identifiers, numbers, quoted literals, comments, punctuation) and counts them,
 * without values, keywords or line markers. Prints "SECONDS COUNT". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* text = malloc((size_t)n + 1);
  if (!text || fread(text, 1, (size_t)n, f) != (size_t)n) return 1;
  fclose(f);
  struct timespec t0, t1;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
  const unsigned char *p = text, *end = text + n;
  unsigned long count = 0;
  while (p < end) {
    unsigned char c = *p;
    if (c == '\n' || c == ' ' || c == '\t' || c == '\r') {
      ++p;
      continue;
    }
    if (c == '/' && p + 1 < end && p[1] == '/') {
      const unsigned char* eol = memchr(p, '\n', (size_t)(end - p));
      p = eol ? eol : end;
      continue;
    }
    if (c == '/' && p + 1 < end && p[1] == '*') {
      p += 2;
      while (p + 1 < end && !(p[0] == '*' && p[1] == '/')) ++p;
      p += 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      ++p;
      while (p < end && *p != c) p += *p == '\\' ? 2 : 1;
      ++p;
    } else if (word(c)) {
      while (p < end && word(*p)) ++p;
    } else {
      ++p;
    }
    ++count;
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
  printf("%.6f %lu\n", (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9, count);
  free(text);
  return 0;
}
