#pragma once

// Starting a program with its own environment and watching the processes it
// starts (its web helper and WebKit's processes) through /proc, so a test can
// tell whether they outlive it. Used by the desktop program's and the test
// host's tests.

#include "../TestDeadline.h"

#include <juce_core/juce_core.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kestrune::testing
{
struct ProcInfo
{
    pid_t parent = 0;
    char state = '?';
    std::string cmdline;   // arguments joined with spaces
};

// The whole of a file below /proc, or empty. A process may end between the
// open and the read, which then fails (ESRCH); a stream would throw there.
inline std::string readProcFile (pid_t pid, const char* name)
{
    std::string out;
    const int fd = ::open (("/proc/" + std::to_string (pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read (fd, buffer, sizeof buffer)) > 0)
        out.append (buffer, (size_t) n);
    ::close (fd);
    if (n < 0)
        out.clear();
    return out;
}

inline std::map<pid_t, ProcInfo> readProcesses()
{
    std::map<pid_t, ProcInfo> all;
    for (const auto& dir : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        const auto pid = dir.getFileName().getIntValue();
        if (pid <= 0)
            continue;

        const auto stat = readProcFile (pid, "stat");
        const auto close = stat.rfind (')');
        if (close == std::string::npos)
            continue;

        ProcInfo info;
        std::istringstream rest (stat.substr (close + 2));
        rest >> info.state >> info.parent;

        auto cmd = readProcFile (pid, "cmdline");
        for (auto& c : cmd)
            if (c == '\0')
                c = ' ';
        info.cmdline = cmd;
        all[pid] = info;
    }
    return all;
}

// Every process below root (not root itself).
inline std::map<pid_t, ProcInfo> descendantsOf (pid_t root)
{
    const auto all = readProcesses();
    std::map<pid_t, ProcInfo> out;
    for (const auto& [pid, info] : all)
    {
        for (auto p = info.parent; p > 1;)
        {
            if (p == root)
            {
                out[pid] = info;
                break;
            }
            const auto it = all.find (p);
            if (it == all.end())
                break;
            p = it->second.parent;
        }
    }
    return out;
}

inline bool isWebHelper (const ProcInfo& p)
{
    return p.cmdline.find ("--juce-gtkwebkitfork-child") != std::string::npos
        || p.cmdline.find ("webview-helper-") != std::string::npos;
}

// A web helper and both of WebKit's processes below root.
inline bool hasWholeWebTree (const std::map<pid_t, ProcInfo>& tree)
{
    bool helper = false, web = false, network = false;
    for (const auto& [pid, info] : tree)
    {
        helper  |= isWebHelper (info);
        web     |= info.cmdline.find ("WebKitWebProcess") != std::string::npos;
        network |= info.cmdline.find ("WebKitNetworkProcess") != std::string::npos;
    }
    return helper && web && network;
}

// The session bus a helper starts where it finds none: dbus-daemon as the
// helper's own child, run with the configuration the helper hands it.
inline bool hasViewsOwnBus (const std::map<pid_t, ProcInfo>& tree)
{
    for (const auto& [pid, info] : tree)
        if (info.cmdline.rfind ("dbus-daemon --config-file=/proc/self/fd/", 0) == 0)
            if (const auto parent = tree.find (info.parent); parent != tree.end() && isWebHelper (parent->second))
                return true;
    return false;
}

// The session bus a process was handed, from its environment.
inline std::string sessionBusOf (pid_t pid)
{
    const std::string key = "DBUS_SESSION_BUS_ADDRESS=";
    const auto env = readProcFile (pid, "environ");
    for (size_t at = 0; at < env.size();)
    {
        const auto end = std::min (env.find ('\0', at), env.size());
        if (env.compare (at, key.size(), key) == 0)
            return env.substr (at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return {};
}

// Running: present in /proc and not a zombie.
inline bool isRunning (pid_t pid)
{
    const auto stat = readProcFile (pid, "stat");
    const auto close = stat.rfind (')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

using Clock = std::chrono::steady_clock;

inline void pauseBriefly()
{
    ::poll (nullptr, 0, 20);
}

// CPU time used so far by the processes, in clock ticks.
inline long long cpuTicks (const std::vector<pid_t>& pids)
{
    long long total = 0;
    for (auto pid : pids)
    {
        const auto stat = readProcFile (pid, "stat");
        const auto close = stat.rfind (')');
        if (close == std::string::npos)
            continue;

        // After the name: state, ppid, pgrp, session, tty, tpgid, flags,
        // minflt, cminflt, majflt, cmajflt, utime, stime.
        std::istringstream rest (stat.substr (close + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 0; i < 11; ++i)
            rest >> field;
        rest >> utime >> stime;
        total += utime + stime;
    }
    return total;
}

// Polls until the processes have been nearly idle (at most 2 ticks of CPU)
// for a whole window: started up and waiting, as a program a user leaves
// open. False when the deadline passed first.
inline bool waitUntilSettled (const std::vector<pid_t>& pids, std::chrono::milliseconds window, Clock::time_point deadline)
{
    auto windowStart = Clock::now();
    auto ticksAtStart = cpuTicks (pids);
    while (Clock::now() < deadline)
    {
        ::poll (nullptr, 0, 50);
        const auto ticks = cpuTicks (pids);
        if (ticks - ticksAtStart > 2)
        {
            windowStart = Clock::now();
            ticksAtStart = ticks;
        }
        else if (Clock::now() - windowStart >= window)
        {
            return true;
        }
    }
    return false;
}

// The web helper and WebKit's processes of the tree are all running (other
// short-lived children, such as a finished gsettings, do not count).
inline bool webTreeRunning (const std::map<pid_t, ProcInfo>& tree)
{
    int running = 0;
    for (const auto& [pid, info] : tree)
    {
        if (! isWebHelper (info) && info.cmdline.find ("WebKit") == std::string::npos)
            continue;
        if (! isRunning (pid))
            return false;
        ++running;
    }
    return running > 0;
}

// The end of a wait for a state (that the processes a program started have
// ended after it did, that a tree is up, that a program has exited): as long
// as the test may run (tests/TestLimit.h). The tests check that they end,
// not how soon: a WebKit process still starting up notices its helper's end
// only once it is up, which took 3-230 ms on a quiet machine, over 2 s on a
// busy one and over 5 s on one loaded at twice its cores. One left behind
// for good is still there at the end of any wait.
inline Clock::time_point whileTheTestMayRun() { return kestrune::test::waitDeadline(); }

// The first of WebKit's web processes in the tree, or 0.
inline pid_t webProcessIn (const std::map<pid_t, ProcInfo>& tree)
{
    for (const auto& [pid, info] : tree)
        if (info.cmdline.find ("WebKitWebProcess") != std::string::npos)
            return pid;
    return 0;
}

// Polls until the process's main thread has been running (or waiting only
// for a core) in every look over half a second: its page runs a script that
// never yields. (Its share of a core says little on a loaded machine.) False
// when the deadline passed first.
inline bool waitUntilBusy (pid_t pid, Clock::time_point deadline)
{
    for (int runningLooks = 0; Clock::now() < deadline; pauseBriefly())
    {
        const auto stat = readProcFile (pid, "stat");
        const auto close = stat.rfind (')');
        const bool running = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R';
        runningLooks = running ? runningLooks + 1 : 0;
        if (runningLooks >= 25)
            return true;
    }
    return false;
}

// Polls until every pid has stopped running or the deadline passes; answers
// those still running.
inline std::vector<pid_t> waitUntilGone (const std::vector<pid_t>& pids, Clock::time_point deadline)
{
    for (;;)
    {
        std::vector<pid_t> running;
        for (auto pid : pids)
            if (isRunning (pid))
                running.push_back (pid);

        if (running.empty() || Clock::now() >= deadline)
            return running;
        pauseBriefly();
    }
}

// One program started with its own environment, in a process group of its
// own, output to a file. Whatever of its group is left at the end is ended.
struct Spawned
{
    pid_t pid = 0;
    int status = -1;
    bool reaped = false;

    // args[0] is the program; a relative one (with a slash) is taken
    // relative to workingFolder, the folder the program starts in (this
    // process's own when none is given).
    Spawned (const juce::StringArray& args, const juce::StringPairArray& envChanges, const juce::File& output,
             const juce::File& workingFolder = {})
    {
        juce::StringPairArray env;
        for (char** e = environ; *e != nullptr; ++e)
        {
            const auto entry = juce::String::fromUTF8 (*e);
            env.set (entry.upToFirstOccurrenceOf ("=", false, false), entry.fromFirstOccurrenceOf ("=", false, false));
        }
        // A test's program (the plug-in's test host) waits for its states up
        // to the test's own deadline, not from its own start.
        env.set (kestrune::test::handedDeadlineVariable, juce::String (kestrune::test::deadlineForAProgram()));
        for (const auto& key : envChanges.getAllKeys())
            env.set (key, envChanges[key]);

        std::vector<std::string> argStore, envStore;
        for (const auto& a : args) argStore.push_back (a.toStdString());
        for (const auto& k : env.getAllKeys()) envStore.push_back ((k + "=" + env[k]).toStdString());

        std::vector<char*> argv, envp;
        for (auto& a : argStore) argv.push_back (a.data());
        for (auto& e : envStore) envp.push_back (e.data());
        argv.push_back (nullptr);
        envp.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 1, output.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);
        if (workingFolder != juce::File())
            posix_spawn_file_actions_addchdir_np (&actions, workingFolder.getFullPathName().toRawUTF8());
        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        posix_spawnattr_setpgroup (&attributes, 0);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP);

        if (posix_spawn (&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
            pid = 0;

        posix_spawn_file_actions_destroy (&actions);
        posix_spawnattr_destroy (&attributes);
    }

    ~Spawned()
    {
        if (pid > 0)
        {
            ::kill (-pid, SIGKILL);
            if (! reaped)
                ::waitpid (pid, &status, 0);
        }
    }

    // Waits for the program's exit until the deadline; true when it exited.
    bool waitForExit (Clock::time_point deadline)
    {
        while (! reaped)
        {
            if (::waitpid (pid, &status, WNOHANG) == pid)
                reaped = true;
            else if (Clock::now() >= deadline)
                return false;
            else
                pauseBriefly();
        }
        return true;
    }

    // Polls the program's process tree until the predicate holds or the deadline passes.
    template <typename Predicate>
    std::map<pid_t, ProcInfo> waitForTree (Predicate&& predicate, Clock::time_point deadline)
    {
        for (;;)
        {
            auto tree = descendantsOf (pid);
            if (predicate (tree) || Clock::now() >= deadline)
                return tree;
            pauseBriefly();
        }
    }
};

// How tools/run.sh starts the program: from the checkout's root, by a path
// relative to it. The program must not depend on being named absolutely
// (it starts itself again as its browser views' helper).
struct StartedAsRunShDoes
{
    juce::File folder;
    juce::String program;
};

inline StartedAsRunShDoes asRunShStarts (const juce::File& program, const juce::File& checkoutRoot)
{
    return { checkoutRoot, program.getRelativePathFrom (checkoutRoot) };
}

// The folder a running process works in, as the system sees it.
inline juce::File workingFolderOf (pid_t pid)
{
    char target[4096] = {};
    const auto n = ::readlink (("/proc/" + std::to_string (pid) + "/cwd").c_str(), target, sizeof (target) - 1);
    return n > 0 ? juce::File (juce::String::fromUTF8 (target, (int) n)) : juce::File();
}

// A mark for the environment of everything one run of a test starts: every
// process that inherits it carries it, also one that left the run's process
// tree and session (a daemon). Unique to the run, so processes of other runs
// on the machine are never counted.
struct RunMark
{
    const juce::String name = "KESTRUNE_TEST_RUN";
    const juce::String value = juce::Uuid().toString();

    void addTo (juce::StringPairArray& env) const { env.set (name, value); }

    // The running processes whose environment carries the mark.
    std::map<pid_t, ProcInfo> marked() const
    {
        const auto entry = (name + "=" + value).toStdString();
        std::map<pid_t, ProcInfo> out;
        for (const auto& [pid, info] : readProcesses())
        {
            const auto env = readProcFile (pid, "environ");
            for (size_t at = 0; at < env.size();)
            {
                const auto end = std::min (env.find ('\0', at), env.size());
                if (env.compare (at, end - at, entry) == 0 && isRunning (pid))
                {
                    out[pid] = info;
                    break;
                }
                at = end + 1;
            }
        }
        return out;
    }

    // Polls until no process carries the mark or the deadline passes;
    // answers those still running.
    std::map<pid_t, ProcInfo> leftAt (Clock::time_point deadline) const
    {
        for (;;)
        {
            auto left = marked();
            if (left.empty() || Clock::now() >= deadline)
                return left;
            pauseBriefly();
        }
    }
};

inline std::vector<pid_t> pidsOf (const std::map<pid_t, ProcInfo>& tree)
{
    std::vector<pid_t> out;
    for (const auto& [pid, info] : tree)
        out.push_back (pid);
    return out;
}

inline juce::String describe (const std::map<pid_t, ProcInfo>& tree, const std::vector<pid_t>& only)
{
    juce::String out;
    for (auto pid : only)
        if (const auto it = tree.find (pid); it != tree.end())
            out << pid << " " << juce::String (it->second.cmdline).substring (0, 160) << "\n";
    return out;
}

// For a test whose program is the test process itself: everything this
// process starts while it is there carries the mark of the run, so whatever
// is left of it is found, also a daemon that left its parent.
struct StartedFromHere
{
    StartedFromHere() { ::setenv (mark.name.toRawUTF8(), mark.value.toRawUTF8(), 1); }
    ~StartedFromHere() { ::unsetenv (mark.name.toRawUTF8()); }

    // Empty once nothing marked runs, else what still runs at the end of
    // the wait.
    juce::String left() const
    {
        const auto running = mark.leftAt (whileTheTestMayRun());
        return running.empty() ? juce::String() : describe (running, pidsOf (running));
    }

    const RunMark mark;
};

// The children of `parent` that have ended and were not reaped (zombies),
// each as its number and name; empty when there are none.
inline juce::String unreapedChildrenOf (pid_t parent)
{
    juce::String out;
    for (const auto& [pid, info] : readProcesses())
        if (info.parent == parent && info.state == 'Z')
            out << pid << " [" << juce::String (readProcFile (pid, "comm")).trim() << "] <defunct>\n";
    return out;
}
} // namespace kestrune::testing
