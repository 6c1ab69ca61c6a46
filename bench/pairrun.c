/* Paired, interleaved timing of a few commands.
 *
 *   pairrun MAX_ROUNDS SECONDS WARMUP LABEL ARG... ';' LABEL ARG... ...
 *
 * Each round runs every command once, in an order shuffled anew for the
 * round, so that no command always runs right after another or always
 * first. A command's time in a round is divided by the first command's
 * time in the same round, and the median of these ratios is reported with
 * a 95% confidence interval: pairing cancels most of the drift that other
 * load on the machine causes between rounds. Rounds stop at MAX_ROUNDS or
 * once SECONDS have passed, whichever comes first.
 *
 * Two clocks are kept: wall time from start to reaping, which is what a
 * caller waits, and CPU time (user + system, the command and every
 * descendant it reaped, from wait4), which does not count time spent
 * waiting for a CPU that other work holds and so is far less noisy on a
 * busy machine.
 *
 * Commands run with standard output and error on /dev/null; one that exits
 * with any status but 0 stops the run, so a failing command cannot pass
 * for a fast one. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { kMaxCmds = 8 };

struct cmd {
  const char *label;
  char **argv;
  double *wall, *cpu; /* seconds, one per measured round */
};

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static double seconds(struct timeval tv) {
  return (double)tv.tv_sec + (double)tv.tv_usec * 1e-6;
}

static void run_once(const struct cmd *c, const posix_spawn_file_actions_t *fa,
                     double *wall, double *cpu) {
  const double start = now();
  pid_t pid;
  const int err = posix_spawnp(&pid, c->argv[0], fa, NULL, c->argv, environ);
  if (err != 0) {
    fprintf(stderr, "pairrun: cannot start %s: %s\n", c->label, strerror(err));
    exit(2);
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) {
    perror("pairrun: wait4");
    exit(2);
  }
  *wall = now() - start;
  *cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "pairrun: %s failed (wait status %d)\n", c->label, status);
    exit(2);
  }
}

static int cmp_double(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

/* Median of n values and the order statistics that bound a 95% confidence
 * interval for it (normal approximation to the binomial); sorts in place. */
static void median_ci(double *v, int n, double *med, double *lo, double *hi) {
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  const double half = 0.98 * sqrt((double)n);
  int l = (int)floor(n / 2.0 - half), h = (int)ceil(n / 2.0 + half);
  if (l < 0) l = 0;
  if (h > n - 1) h = n - 1;
  *med = v[n / 2];
  *lo = v[l];
  *hi = v[h];
}

static void report(double *times, double *ratio, int n) {
  double med, lo, hi, tmed, tlo, thi;
  median_ci(ratio, n, &med, &lo, &hi);
  median_ci(times, n, &tmed, &tlo, &thi);
  printf(" %9.1f %7.3f [%5.3f,%5.3f]", tmed * 1e6, med, lo, hi);
}

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr,
            "usage: pairrun MAX_ROUNDS SECONDS WARMUP LABEL ARG... ';' ...\n");
    return 2;
  }
  const int max_rounds = atoi(argv[1]), warmup = atoi(argv[3]);
  const double budget = atof(argv[2]);
  if (max_rounds < 1 || warmup < 0 || budget <= 0) return 2;

  struct cmd cmds[kMaxCmds];
  int n = 0;
  for (int i = 4; i < argc;) {
    if (n == kMaxCmds || i + 1 >= argc) return 2;
    cmds[n].label = argv[i];
    cmds[n].argv = &argv[i + 1];
    int j = i + 1;
    while (j < argc && strcmp(argv[j], ";") != 0) ++j;
    if (j == i + 1) return 2;
    if (j < argc) argv[j] = NULL; /* ends this command's argv */
    cmds[n].wall = calloc((size_t)max_rounds, sizeof(double));
    cmds[n].cpu = calloc((size_t)max_rounds, sizeof(double));
    ++n;
    i = j + 1;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  srand(12345);
  int order[kMaxCmds];
  for (int k = 0; k < n; ++k) order[k] = k;
  int rounds = 0;
  double started = 0;
  for (int r = -warmup; r < max_rounds; ++r) {
    if (r == 0) started = now();
    if (r > 0 && now() - started > budget) break;
    for (int k = n - 1; k > 0; --k) { /* Fisher-Yates */
      const int s = rand() % (k + 1), t = order[k];
      order[k] = order[s];
      order[s] = t;
    }
    for (int k = 0; k < n; ++k) {
      double wall, cpu;
      run_once(&cmds[order[k]], &fa, &wall, &cpu);
      if (r >= 0) {
        cmds[order[k]].wall[r] = wall;
        cmds[order[k]].cpu[r] = cpu;
      }
    }
    if (r >= 0) rounds = r + 1;
  }

  printf("%d rounds; ratio = command / %s, median [95%% CI]\n", rounds,
         cmds[0].label);
  printf("%-15s %9s %21s %9s %21s\n", "command", "wall us", "wall ratio",
         "cpu us", "cpu ratio");
  double *ratio = calloc((size_t)rounds, sizeof(double));
  for (int k = 0; k < n; ++k) {
    printf("%-15s", cmds[k].label);
    for (int r = 0; r < rounds; ++r) ratio[r] = cmds[k].wall[r] / cmds[0].wall[r];
    report(cmds[k].wall, ratio, rounds);
    for (int r = 0; r < rounds; ++r) ratio[r] = cmds[k].cpu[r] / cmds[0].cpu[r];
    report(cmds[k].cpu, ratio, rounds);
    printf("\n");
  }
  return 0;
}
