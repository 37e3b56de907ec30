// The floor: the least a client can do to submit one message. It speaks the
// shortest SMTP dialogue (EHLO, MAIL, RCPT, DATA, QUIT) over one loopback TCP
// connection with TCP_NODELAY and sends data that is already in wire form
// (CR LF line ends, dot-stuffed, ending in ".\r\n") in large writes: sendfile
// for plain TCP, 1 MiB reads and SSL_write calls over TLS.
//
// usage: floor [--tls CAFILE] HOST PORT FROM RCPT... < WIREFILE
// Exit status 0 when the server accepted the data, 1 otherwise.
//
// Built twice: with -DFLOOR_PLAIN_ONLY it does not link OpenSSL at all, since
// merely loading libssl and libcrypto costs a few milliseconds per start.
#define _GNU_SOURCE
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef FLOOR_PLAIN_ONLY
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#else
typedef struct ssl_st SSL;
static void ERR_print_errors_fp(FILE* f) { (void)f; }
static int SSL_write(SSL* s, const void* p, int n) { (void)s, (void)p, (void)n; return -1; }
static int SSL_read(SSL* s, void* p, int n) { (void)s, (void)p, (void)n; return -1; }
#endif

enum { kChunk = 1 << 20 };

typedef struct {
  int fd;
  SSL* ssl;  // NULL for plain TCP
  char buf[4096];
  size_t len;
} Conn;

static void Die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("floor: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  ERR_print_errors_fp(stderr);
  exit(1);
}

static void WriteAll(Conn* c, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w;
    if (c->ssl) {
      w = SSL_write(c->ssl, p, n > kChunk ? kChunk : (int)n);
    } else {
      w = send(c->fd, p, n, MSG_NOSIGNAL);
    }
    if (w <= 0) Die("write failed");
    p += w;
    n -= (size_t)w;
  }
}

static ssize_t ReadSome(Conn* c, char* p, size_t n) {
  return c->ssl ? SSL_read(c->ssl, p, (int)n) : recv(c->fd, p, n, 0);
}

// Reads one reply (all its lines) and fails unless its code starts with
// `want`.
static void Expect(Conn* c, char want) {
  for (int lines = 0; lines < 1000; ++lines) {
    char* eol;
    while ((eol = memchr(c->buf, '\n', c->len)) == NULL) {
      if (c->len == sizeof c->buf) Die("reply line too long");
      ssize_t r = ReadSome(c, c->buf + c->len, sizeof c->buf - c->len);
      if (r <= 0) Die("connection closed while waiting for a reply");
      c->len += (size_t)r;
    }
    size_t line = (size_t)(eol - c->buf) + 1;
    int last = line < 5 || c->buf[3] != '-';
    if (last && c->buf[0] != want) {
      Die("unexpected reply: %.*s", (int)line, c->buf);
    }
    memmove(c->buf, c->buf + line, c->len - line);
    c->len -= line;
    if (last) return;
  }
  Die("reply has too many lines");
}

// Sends the command line `head` `arg` `tail` CR LF and checks its reply.
static void Command(Conn* c, char want, const char* head, const char* arg,
                    const char* tail) {
  char line[1024];
  int n = snprintf(line, sizeof line, "%s%s%s\r\n", head, arg, tail);
  if (n < 0 || (size_t)n >= sizeof line) Die("command too long");
  WriteAll(c, line, (size_t)n);
  Expect(c, want);
}

static int Connect(const char* host, const char* port) {
  struct addrinfo hints = {0}, *res;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (getaddrinfo(host, port, &hints, &res) != 0) Die("bad address %s", host);
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    Die("cannot connect to %s:%s", host, port);
  }
  freeaddrinfo(res);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

#ifndef FLOOR_PLAIN_ONLY
static SSL* StartTls(int fd, const char* host, const char* ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
      !SSL_CTX_load_verify_locations(ctx, ca_file, NULL)) {
    Die("TLS context");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection holds its own reference
  if (!ssl || !SSL_set_fd(ssl, fd) ||
      !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host)) {
    Die("TLS connection");
  }
  if (SSL_connect(ssl) != 1) Die("TLS handshake");
  return ssl;
}
#else
static SSL* StartTls(int fd, const char* host, const char* ca_file) {
  (void)fd, (void)host, (void)ca_file;
  Die("built without TLS");
  return NULL;
}
#endif

static void SendData(Conn* c) {
  if (!c->ssl) {
    struct stat st;
    if (fstat(0, &st) != 0 || !S_ISREG(st.st_mode)) Die("stdin must be a file");
    off_t off = 0;
    while (off < st.st_size) {
      if (sendfile(c->fd, 0, &off, (size_t)(st.st_size - off)) <= 0) Die("sendfile");
    }
    return;
  }
  // One reused buffer rather than a mapping of the whole file, so that the
  // peak RSS stays flat whatever the message size.
  static char buf[kChunk];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) WriteAll(c, buf, (size_t)n);
  if (n < 0) Die("read");
}

int main(int argc, char** argv) {
  int arg = 1;
  const char* ca_file = NULL;
  if (argc > 2 && strcmp(argv[1], "--tls") == 0) {
    ca_file = argv[2];
    arg = 3;
  }
  if (argc - arg < 4) {
    fprintf(stderr, "usage: floor [--tls CAFILE] HOST PORT FROM RCPT... < WIREFILE\n");
    return 2;
  }
  static Conn c;
  c.fd = Connect(argv[arg], argv[arg + 1]);
  if (ca_file) c.ssl = StartTls(c.fd, argv[arg], ca_file);
  Expect(&c, '2');
  Command(&c, '2', "EHLO floor", "", "");
  Command(&c, '2', "MAIL FROM:<", argv[arg + 2], ">");
  for (int i = arg + 3; i < argc; ++i) {
    Command(&c, '2', "RCPT TO:<", argv[i], ">");
  }
  Command(&c, '3', "DATA", "", "");
  SendData(&c);
  Expect(&c, '2');
  Command(&c, '2', "QUIT", "", "");
#ifndef FLOOR_PLAIN_ONLY
  if (c.ssl) SSL_shutdown(c.ssl);
#endif
  return 0;
}
