// Cost of short-lived commands, each run RUNS times in turn with the others
// so they share the machine's load: median wall time, median CPU time (user
// plus system, the kernel's accounting of the child) and largest peak RSS.
// The first command is the baseline the CPU ratio is taken against.
//
//   run_cost RUNS 'label=/path/cmd arg ...' ...   (arguments split on spaces)
//
// Static and small on purpose: a child's peak RSS includes the pages it had
// before exec, which are this program's.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxCmds = 8, kMaxArgs = 16, kMaxRuns = 1000 };

struct Cmd {
  const char* label;
  char* argv[kMaxArgs + 1];
  double wall[kMaxRuns], cpu[kMaxRuns];
  long rss;
};

static double nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int runOnce(struct Cmd* c, double* wall, double* cpu, long* rss) {
  double t0 = nowMs();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    execv(c->argv[0], c->argv);
    _exit(127);
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return -1;
  *wall = nowMs() - t0;
  *cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  *rss = ru.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

static int cmpDouble(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* v, int n) {
  qsort(v, n, sizeof *v, cmpDouble);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: run_cost RUNS 'label=/path/cmd arg ...' ...\n");
    return 2;
  }
  int runs = atoi(argv[1]);
  if (runs < 1 || runs > kMaxRuns) runs = 50;
  static struct Cmd cmds[kMaxCmds];
  int n = 0;
  for (int i = 2; i < argc && n < kMaxCmds; ++i, ++n) {
    char* eq = strchr(argv[i], '=');
    if (!eq) {
      fprintf(stderr, "run_cost: %s: expected label=command\n", argv[i]);
      return 2;
    }
    *eq = '\0';
    cmds[n].label = argv[i];
    int k = 0;
    for (char* tok = strtok(eq + 1, " "); tok && k < kMaxArgs; tok = strtok(NULL, " ")) cmds[n].argv[k++] = tok;
    cmds[n].argv[k] = NULL;
  }
  double w, c;
  long r;
  for (int i = 0; i < 3; ++i)  // warm the page cache
    for (int j = 0; j < n; ++j) runOnce(&cmds[j], &w, &c, &r);
  for (int i = 0; i < runs; ++i) {
    for (int j = 0; j < n; ++j) {
      int code = runOnce(&cmds[j], &cmds[j].wall[i], &cmds[j].cpu[i], &r);
      if (code != 0 && code != 1) {  // `status` without an agent exits 1
        fprintf(stderr, "run_cost: %s: exit status %d\n", cmds[j].label, code);
        return 1;
      }
      if (r > cmds[j].rss) cmds[j].rss = r;
    }
  }
  double base = median(cmds[0].cpu, runs);
  printf("%-26s %8s %8s %7s %13s\n", "command", "wall ms", "CPU ms", "x base", "peak RSS KiB");
  for (int j = 0; j < n; ++j) {
    double cpu = median(cmds[j].cpu, runs);
    printf("%-26s %8.2f %8.2f %7.2f %13ld\n", cmds[j].label, median(cmds[j].wall, runs), cpu,
           base > 0 ? cpu / base : 0.0, cmds[j].rss);
  }
  return 0;
}
