/* Runs a command and prints what it cost, for bench/fetch.
 *
 *   measure TIMEOUT_S OUTFILE PROGRAM [ARG...]
 *
 * The command gets stdin from /dev/null and stdout and stderr into OUTFILE.
 * After it ends, one line goes to stdout:
 *   wall=S user=S sys=S maxrss_kb=N status=N signal=N timed_out=0|1
 * A command still running after TIMEOUT_S seconds is killed (SIGKILL).
 *
 * The figures come from wait4() in a small static process: a child forked
 * by a large one (a Python interpreter) would carry its parent's resident
 * size into ru_maxrss, so the peak size of the command would be lost.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t child_pid = 0;
static volatile sig_atomic_t timed_out = 0;

static void on_alarm(int sig) {
  (void)sig;
  timed_out = 1;
  if (child_pid > 0) kill(child_pid, SIGKILL);
}

static void on_term(int sig) {
  if (child_pid > 0) kill(child_pid, SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

static double seconds(struct timeval tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: measure TIMEOUT_S OUTFILE PROGRAM [ARG...]\n");
    return 2;
  }
  double timeout = atof(argv[1]);
  int in = open("/dev/null", O_RDONLY);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) {
    perror("measure: open");
    return 2;
  }
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  signal(SIGHUP, on_term);

  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) {
    perror("measure: fork");
    return 2;
  }
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    close(in);
    close(out);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    execvp(argv[3], argv + 3);
    perror("measure: exec");
    _exit(127);
  }
  child_pid = pid;
  close(in);
  close(out);

  struct sigaction sa = {0};
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, NULL);
  struct itimerval it = {{0, 0}, {(time_t)timeout, (suseconds_t)((timeout - (time_t)timeout) * 1e6)}};
  setitimer(ITIMER_REAL, &it, NULL);

  int status = 0;
  struct rusage ru;
  for (;;) {
    pid_t r = wait4(pid, &status, 0, &ru);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      perror("measure: wait4");
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  child_pid = 0;
  struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, NULL);

  printf("wall=%.6f user=%.6f sys=%.6f maxrss_kb=%ld status=%d signal=%d timed_out=%d\n",
         (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9, seconds(ru.ru_utime),
         seconds(ru.ru_stime), ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
         WIFSIGNALED(status) ? WTERMSIG(status) : 0, (int)timed_out);
  return 0;
}
