/* The benchmark's runner: starts each program given a number of times, round-robin so that a
 * slow patch of the machine falls on all of them alike, and prints what every run cost.
 *   bench-spawn [-i FILE] RUNS WARMUP PROGRAM...
 * One line per measured run: program index, wall nanoseconds, user and system microseconds,
 * peak resident KiB, exit status. The programs get this process's environment, FILE (read from
 * its start by every run; /dev/null without -i) as standard input, /dev/null as standard output,
 * and no arguments.
 *
 * It is linked statically and stays small, since the kernel counts the peak memory of the
 * spawning process into the child's until exec; its own peak goes to standard error as
 * "runner-peak-kib N", the floor under every peak it reports. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long micros(struct timeval t) {
    return (long long)t.tv_sec * 1000000LL + t.tv_usec;
}

int main(int argc, char **argv) {
    const char *input = "/dev/null";
    if (argc > 2 && strcmp(argv[1], "-i") == 0) {
        input = argv[2];
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    if (argc < 4) {
        fprintf(stderr, "usage: %s [-i FILE] RUNS WARMUP PROGRAM...\n", argv[0]);
        return 2;
    }
    int runs = atoi(argv[1]);
    int warmup = atoi(argv[2]);
    int programs = argc - 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (int round = 0; round < warmup + runs; ++round) {
        for (int k = 0; k < programs; ++k) {
            /* Each round starts with the next program, so no one always runs first. */
            int index = (round + k) % programs;
            char *child_argv[] = {argv[3 + index], NULL};
            long long started = now_ns();
            pid_t pid;
            if (posix_spawn(&pid, child_argv[0], &actions, NULL, child_argv, environ) != 0) {
                perror(child_argv[0]);
                return 1;
            }
            int status = 0;
            struct rusage usage;
            if (wait4(pid, &status, 0, &usage) != pid) {
                perror("wait4");
                return 1;
            }
            long long wall = now_ns() - started;
            if (round < warmup)
                continue;
            printf("%d %lld %lld %lld %ld %d\n", index, wall, micros(usage.ru_utime),
                   micros(usage.ru_stime), usage.ru_maxrss,
                   WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
        }
    }
    struct rusage self;
    getrusage(RUSAGE_SELF, &self);
    fprintf(stderr, "runner-peak-kib %ld\n", self.ru_maxrss);
    return 0;
}
