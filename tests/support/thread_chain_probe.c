/* A stand-in for a program that hides behind short-lived threads: its main thread ends at once, and each other
 * thread starts the next and ends, so that one thread always lives but none for long. Its threads keep to the
 * processor it started on, where each new one runs as soon as the one before it ends (as on a machine whose idle
 * processors wake at once). Runs for the seconds given (600 when none are), then ends by itself. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

static time_t deadline;

static void *link_in_chain(void *unused) {
  (void)unused;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (now.tv_sec >= deadline) return NULL;
  pthread_attr_t detached;
  pthread_attr_init(&detached);
  pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
  pthread_t next;
  /* The next one must start before this one ends: a refusal (too many threads for a moment) is tried again. */
  while (pthread_create(&next, &detached, link_in_chain, NULL) != 0) {
  }
  pthread_attr_destroy(&detached);
  return NULL;
}

int main(int argc, char **argv) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return 1;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  deadline = now.tv_sec + (argc > 1 ? strtol(argv[1], NULL, 10) : 600);
  if (link_in_chain(NULL) != NULL) return 1;
  pthread_exit(NULL);
}
