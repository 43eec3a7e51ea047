/* Preloaded into a test's program and everything it starts. In the first of
   WebKit's web processes (and nowhere else) it starts two processes below
   it, as a page's media or its D-Bus might:
   - "child": stays in the web process's session, as whatever WebKit's
     processes start for the view does;
   - "daemon": makes itself a daemon (forks, calls setsid, forks again), as
     dbus-launch's autolaunch or a sound server started on demand does.
   Their process ids are written to files of those names in the folder
   KESTRUNE_TEST_BELOW_WEB_DIR. Each runs sleep for at most ten minutes; the
   test ends them by those ids. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void record (const char* dir, const char* name, pid_t pid)
{
    char path[4096], temp[4096], text[32];
    snprintf (path, sizeof path, "%s/%s", dir, name);
    snprintf (temp, sizeof temp, "%s/.%s.%d", dir, name, (int) getpid());
    const int length = snprintf (text, sizeof text, "%d\n", (int) pid);
    const int fd = open (temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const int written = (int) write (fd, text, (size_t) length);
    close (fd);
    if (written == length)
        rename (temp, path);
}

static void runSleep (void)
{
    unsetenv ("LD_PRELOAD");
    execl ("/bin/sleep", "sleep", "600", (char*) 0);
    _exit (127);
}

__attribute__ ((constructor)) static void startBelowTheWebProcess (void)
{
    const char* dir = getenv ("KESTRUNE_TEST_BELOW_WEB_DIR");
    if (dir == 0 || strcmp (program_invocation_short_name, "WebKitWebProcess") != 0)
        return;

    /* The first web process only. */
    char marker[4096];
    snprintf (marker, sizeof marker, "%s/.started", dir);
    const int once = open (marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (once < 0)
        return;
    close (once);

    const pid_t child = fork();
    if (child == 0)
        runSleep();
    if (child > 0)
        record (dir, "child", child);

    const pid_t first = fork();
    if (first == 0)
    {
        setsid();
        const pid_t daemon = fork();
        if (daemon == 0)
        {
            record (dir, "daemon", getpid());
            runSleep();
        }
        _exit (daemon > 0 ? 0 : 1);
    }
    if (first > 0)
        while (waitpid (first, 0, 0) < 0 && errno == EINTR) {}
}
