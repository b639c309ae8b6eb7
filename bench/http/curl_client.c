/* The libcurl client of the HTTP benchmarks: one easy handle, connection reuse forbidden, so
 * every request opens a connection of its own as ours does; or, with "reuse", its connection
 * kept from request to request.
 *   curl_client URL COUNT [reuse]   COUNT GETs of URL, the bodies counted and dropped
 * With CAFILE in the environment, https servers are verified against that CA (bench/https).
 * Prints "seconds bytes". */
#include <curl/curl.h>

#include "peer.h"

static size_t count_body(char* data, size_t size, size_t n, void* total) {
  (void)data;
  *(unsigned long long*)total += size * n;
  return size * n;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s URL COUNT\n", argv[0]);
    return 2;
  }
  long count = atol(argv[2]);
  unsigned long long total = 0;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
  if (!(argc > 3 && strcmp(argv[3], "reuse") == 0)) {
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &total);
  const char* ca = getenv("CAFILE");
  if (ca) curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
  double start = now_seconds();
  for (long i = 0; i < count; i++) {
    CURLcode result = curl_easy_perform(easy);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (result != CURLE_OK || code != 200) {
      fprintf(stderr, "request %ld: %s, status %ld\n", i, curl_easy_strerror(result), code);
      return 1;
    }
  }
  printf("%.6f %llu\n", now_seconds() - start, total);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return 0;
}
