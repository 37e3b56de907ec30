// Runs one command with standard input from a file and prints one line:
//   wall_s user_s sys_s maxrss_kb minor_faults status
// Wall time comes from CLOCK_MONOTONIC around fork..wait4; CPU and peak RSS
// from wait4's rusage, the same source GNU time reads, but at microsecond
// rather than 10 ms resolution (a 1 KB submission takes a few milliseconds).
// Minor page faults are shown because on a virtual machine each costs tens
// of microseconds, which dominates a short run's start.
//
// usage: measure [-t SECONDS] INPUT OUTPUT -- PROGRAM [ARG...]
// The child's standard output and error go to OUTPUT (appended). With -t, a
// child still running after SECONDS is killed, so a hung client cannot stall
// the benchmark; it then reports status 128 + 9.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Seconds(struct timeval tv) {
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

static volatile pid_t child_pid;

static void KillChild(int signo) {
  (void)signo;
  if (child_pid > 0) kill(child_pid, SIGKILL);
}

int main(int argc, char** argv) {
  unsigned limit = 0;
  if (argc > 2 && strcmp(argv[1], "-t") == 0) {
    limit = (unsigned)strtoul(argv[2], NULL, 10);
    argc -= 2;
    argv += 2;
  }
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr,
            "usage: measure [-t SECONDS] INPUT OUTPUT -- PROGRAM [ARG...]\n");
    return 2;
  }
  // Opened before the clock starts, so only the program itself is timed.
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    perror("measure: open");
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) {
    perror("measure: fork");
    return 2;
  }
  if (pid == 0) {
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    execvp(argv[4], argv + 4);
    fprintf(stderr, "measure: exec %s: %s\n", argv[4], strerror(errno));
    _exit(127);
  }
  child_pid = pid;
  if (limit > 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = KillChild;
    sigaction(SIGALRM, &sa, NULL);
    alarm(limit);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("measure: wait4");
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  alarm(0);
  double wall = (double)(end.tv_sec - start.tv_sec) +
                (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  // A killed program reports 128 + signal, as a shell would.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%.6f %.6f %.6f %ld %ld %d\n", wall, Seconds(usage.ru_utime),
         Seconds(usage.ru_stime), usage.ru_maxrss, usage.ru_minflt, code);
  return 0;
}
