/* Preloaded by a test into a program and everything it starts. The first
   time a view's helper's own session bus, just forked and not yet run, asks
   to be ended with its parent (prctl PR_SET_PDEATHSIG), the helper is killed
   first, and the request goes on only once the helper has ended: as when a
   helper is killed in the moment between its fork and that request, where
   the kernel never sends the signal. The bus's process id is written to the
   file "bus" in the folder KESTRUNE_TEST_BUS_DIR, and should that process
   go on to run dbus-daemon, the file "bus-ran" is made there. Nowhere else
   does it do anything: the bus is told by the configuration it is handed (a
   memfd of that name), which no other process has. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static int holdsTheBusConfiguration (void)
{
    DIR* fds = opendir ("/proc/self/fd");
    if (fds == 0)
        return 0;
    int found = 0;
    struct dirent* entry;
    while (! found && (entry = readdir (fds)) != 0)
    {
        char path[512], target[512];
        snprintf (path, sizeof path, "/proc/self/fd/%s", entry->d_name);
        const ssize_t length = readlink (path, target, sizeof target - 1);
        if (length > 0)
        {
            target[length] = 0;
            found = strstr (target, "memfd:kestrune-view-bus.conf") != 0;
        }
    }
    closedir (fds);
    return found;
}

static void killTheHelperFirst (const char* dir)
{
    char marker[4096];
    snprintf (marker, sizeof marker, "%s/.killed", dir);
    const int once = open (marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (once < 0)
        return;
    close (once);

    char path[4096], text[32];
    snprintf (path, sizeof path, "%s/bus", dir);
    const int fd = open (path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0)
    {
        const int length = snprintf (text, sizeof text, "%d\n", (int) getpid());
        if (write (fd, text, (size_t) length) != length)
            unlink (path);
        close (fd);
    }

    /* Once the helper has ended, this process has another parent. */
    const pid_t helper = getppid();
    const int helperFd = (int) syscall (SYS_pidfd_open, helper, 0);
    kill (helper, SIGKILL);
    if (helperFd >= 0)
    {
        struct pollfd ended = { helperFd, POLLIN, 0 };
        poll (&ended, 1, 10000);
        close (helperFd);
    }
}

int prctl (int option, ...)
{
    va_list args;
    va_start (args, option);
    const unsigned long a2 = va_arg (args, unsigned long), a3 = va_arg (args, unsigned long),
                        a4 = va_arg (args, unsigned long), a5 = va_arg (args, unsigned long);
    va_end (args);

    const char* dir = getenv ("KESTRUNE_TEST_BUS_DIR");
    if (option == PR_SET_PDEATHSIG && dir != 0 && holdsTheBusConfiguration())
        killTheHelperFirst (dir);

    return (int) syscall (SYS_prctl, option, a2, a3, a4, a5);
}

/* In the bus's process once it runs dbus-daemon (the preload goes with it). */
__attribute__ ((constructor)) static void noteABusThatRuns (void)
{
    const char* dir = getenv ("KESTRUNE_TEST_BUS_DIR");
    if (dir == 0)
        return;
    char path[4096], text[32] = { 0 };
    snprintf (path, sizeof path, "%s/bus", dir);
    const int fd = open (path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const ssize_t got = read (fd, text, sizeof text - 1);
    close (fd);
    if (got > 0 && atoi (text) == (int) getpid())
    {
        snprintf (path, sizeof path, "%s/bus-ran", dir);
        close (open (path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
}
