/* Connects N times to a unix socket it listens on itself, then N times to
 * a TCP socket it listens on at 127.0.0.1, closing each connection at once,
 * and prints the nanoseconds per connect for each:
 *
 *   connloop DIR N      ->  "unix NS\ntcp NS\n"
 *
 * The unix socket is DIR/connloop.sock, so in a worktree it is the
 * command's own server beneath the worktree; a thread accepts and closes. */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static void *acceptor(void *arg) {
  const int s = *(int *)arg;
  for (;;) {
    const int c = accept(s, NULL, NULL);
    if (c >= 0) close(c);
  }
  return NULL;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

static double loop(int family, const struct sockaddr *a, socklen_t len, int n) {
  const double start = now();
  for (int i = 0; i < n; ++i) {
    const int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || connect(c, a, len) != 0) exit(1);
    close(c);
  }
  return (now() - start) / n;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const int n = atoi(argv[2]);
  static int u, t;
  struct sockaddr_un ua = {.sun_family = AF_UNIX};
  snprintf(ua.sun_path, sizeof ua.sun_path, "%s/connloop.sock", argv[1]);
  unlink(ua.sun_path);
  u = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(u, (struct sockaddr *)&ua, sizeof ua) != 0 || listen(u, 4096) != 0) return 1;
  struct sockaddr_in ta = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t tlen = sizeof ta;
  t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(t, (struct sockaddr *)&ta, sizeof ta) != 0 || listen(t, 4096) != 0 ||
      getsockname(t, (struct sockaddr *)&ta, &tlen) != 0)
    return 1;
  pthread_t th;
  pthread_create(&th, NULL, acceptor, &u);
  pthread_create(&th, NULL, acceptor, &t);
  printf("unix %.0f\n", loop(AF_UNIX, (struct sockaddr *)&ua, sizeof ua, n));
  printf("tcp %.0f\n", loop(AF_INET, (struct sockaddr *)&ta, sizeof ta, n));
  unlink(ua.sun_path);
  return 0;
}
