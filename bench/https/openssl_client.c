/* The C OpenSSL reference client of the https benchmarks: blocking sockets, one request per
 * connection, a full handshake each time (a fresh SSL per connection, nothing resumed), the
 * chain and the name verified against the CA in SSL_CERT_FILE, OpenSSL's default settings
 * (with GROUPS in the environment, those key-exchange groups instead).
 *   openssl_client small PORT PATH COUNT   COUNT GETs, each on a new connection
 *   openssl_client large PORT PATH         one GET, the body read in 64 KiB steps and dropped
 * Prints "seconds bytes". */
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "peer.h"

enum { kBlock = 65536 };

static void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  ERR_print_errors_fp(stderr);
  exit(1);
}

/* Reads one response to the end of the connection; returns the length of its body. */
static unsigned long long read_response(SSL* ssl) {
  static char block[kBlock];
  size_t have = 0;
  const char* end = NULL;
  while (!end) {
    int n = SSL_read(ssl, block + have, (int)(sizeof block - 1 - have));
    if (n <= 0) fail("early close");
    have += (size_t)n;
    block[have] = '\0';
    end = strstr(block, "\r\n\r\n");
  }
  if (strncmp(block, "HTTP/1.1 200", 12) != 0) fail("status");
  const char* length_field = strstr(block, "Content-Length: ");
  const unsigned long long length = length_field ? strtoull(length_field + 16, NULL, 10) : 0;
  unsigned long long body = have - (size_t)(end + 4 - block);
  int n;
  while ((n = SSL_read(ssl, block, sizeof block)) > 0) body += (unsigned long long)n;
  if (length_field && length != body) fail("length");
  return body;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s small|large PORT PATH [COUNT]\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[2]);
  const char* path = argv[3];
  long count = argc > 4 ? atol(argv[4]) : 1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || SSL_CTX_set_default_verify_paths(ctx) != 1) fail("context");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  const char* groups = getenv("GROUPS");
  if (groups && SSL_CTX_set1_groups_list(ctx, groups) != 1) fail("groups");
  char request[512];
  int length =
      snprintf(request, sizeof request,
               "GET %s HTTP/1.1\r\nHost: localhost:%d\r\nConnection: close\r\n\r\n", path, port);
  unsigned long long total = 0;
  double start = now_seconds();
  for (long i = 0; i < count; i++) {
    int fd = connect_loopback(port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) != 1) fail("handshake");
    if (SSL_write(ssl, request, length) != length) fail("write");
    total += read_response(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }
  printf("%.6f %llu\n", now_seconds() - start, total);
  SSL_CTX_free(ctx);
  return 0;
}
