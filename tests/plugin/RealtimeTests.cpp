// The audio thread never allocates or locks: this binary interposes the heap
// and lock functions of the C library and counts the calls made on a thread
// while it is inside the processor's audio callbacks.

#include "PluginProcessor.h"
#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <thread>

namespace
{
// Thread-local, so only the thread that onAudioThread starts has its calls counted; the test
// runner and any other thread allocate and lock without touching the counters.
__thread bool watching = false;
std::atomic<int> heapCalls { 0 }, lockCalls { 0 };

using LockFn = int (*) (pthread_mutex_t*);
using RwFn = int (*) (pthread_rwlock_t*);
using SemFn = int (*) (sem_t*);
// Pointers to the next definitions of the lock functions, which the replacements below forward to;
// they are filled by the constructor or, if a lock is taken earlier, on first use through real().
LockFn realLock, realTryLock;
RwFn realRdLock, realWrLock;
SemFn realSemWait, realSemPost;

// Resolved on first use: the C library takes locks before any constructor of
// this program has run.
template <typename Fn>
Fn real (Fn& slot, const char* name)
{
    if (slot == nullptr)
        slot = (Fn) dlsym (RTLD_NEXT, name);

    return slot;
}

// Runs before main and resolves all six pointers at once.
__attribute__ ((constructor)) void resolveRealFunctions()
{
    realLock = (LockFn) dlsym (RTLD_NEXT, "pthread_mutex_lock");
    realTryLock = (LockFn) dlsym (RTLD_NEXT, "pthread_mutex_trylock");
    realRdLock = (RwFn) dlsym (RTLD_NEXT, "pthread_rwlock_rdlock");
    realWrLock = (RwFn) dlsym (RTLD_NEXT, "pthread_rwlock_wrlock");
    realSemWait = (SemFn) dlsym (RTLD_NEXT, "sem_wait");
    realSemPost = (SemFn) dlsym (RTLD_NEXT, "sem_post");
}

// Counting is the only effect; the call always goes on to the real function.
inline void noteHeap() { if (watching) ++heapCalls; }
inline void noteLock() { if (watching) ++lockCalls; }
} // namespace

extern "C"
{
// glibc's own allocator entry points, so the replacements can reach the real heap without calling
// back into themselves.
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
void __libc_free (void*);

void* malloc (size_t n)                 { noteHeap(); return __libc_malloc (n); }
void* calloc (size_t n, size_t s)       { noteHeap(); return __libc_calloc (n, s); }
void* realloc (void* p, size_t n)       { noteHeap(); return __libc_realloc (p, n); }
// Freeing a null pointer does no heap work, so it is not counted; this keeps a delete of null from
// failing the zero checks.
void free (void* p)                     { if (p != nullptr) noteHeap(); __libc_free (p); }
void* memalign (size_t a, size_t n)     { noteHeap(); return __libc_memalign (a, n); }
// Served by the same memalign entry point with the alignment passed through.
void* aligned_alloc (size_t a, size_t n){ noteHeap(); return __libc_memalign (a, n); }
int posix_memalign (void** out, size_t a, size_t n)
{
    noteHeap();
    *out = __libc_memalign (a, n);
    return *out != nullptr ? 0 : 12;
}

// Each lock or semaphore call is counted before it is forwarded, so a failing or contended call
// still counts once.
int pthread_mutex_lock (pthread_mutex_t* m)    { noteLock(); return real (realLock, "pthread_mutex_lock") (m); }
int pthread_mutex_trylock (pthread_mutex_t* m) { noteLock(); return real (realTryLock, "pthread_mutex_trylock") (m); }
int pthread_rwlock_rdlock (pthread_rwlock_t* l){ noteLock(); return real (realRdLock, "pthread_rwlock_rdlock") (l); }
int pthread_rwlock_wrlock (pthread_rwlock_t* l){ noteLock(); return real (realWrLock, "pthread_rwlock_wrlock") (l); }
int sem_wait (sem_t* s)                        { noteLock(); return real (realSemWait, "sem_wait") (s); }
int sem_post (sem_t* s)                        { noteLock(); return real (realSemPost, "sem_post") (s); }
}

using namespace kestrune;

namespace
{
struct Counts { int heap = 0, locks = 0; };

/** Runs fn on a separate thread, counting only what happens inside it. */
template <typename Fn>
Counts onAudioThread (Fn&& fn)
{
    // Written by the thread through the reference capture; join() orders that write before the
    // return.
    Counts counts;

    std::thread t ([&]
    {
        // The counters are reset on the new thread, so earlier watches and unwatched work leave
        // nothing in them.
        heapCalls = 0;
        lockCalls = 0;
        watching = true;
        fn();
        // Watching stops before the counts are copied, so only what fn does is measured.
        watching = false;
        counts = { heapCalls.load(), lockCalls.load() };
    });

    t.join();
    return counts;
}
} // namespace

// Checks that interposition works at all: new and delete must reach malloc and free, and
// std::mutex must reach pthread_mutex_lock, or a zero in the next test would prove nothing.
TEST (Realtime, TheCountersSeeAllocationsAndLocks)
{
    std::mutex m;
    const auto c = onAudioThread ([&]
    {
        int* volatile p = new int (1);
        delete p;
        std::lock_guard<std::mutex> g (m);
    });

    EXPECT_GE (c.heap, 2);
    EXPECT_GE (c.locks, 1);
}

TEST (Realtime, ProcessBlockNeitherAllocatesNorLocksWhileArmedCapturingAndFinishing)
{
    test::TempHome home;
    KestruneAudioProcessor processor;
    test::TestPlayHead head;
    processor.setPlayHead (&head);
    processor.prepareToPlay (48000.0, 512);

    juce::String error;
    ASSERT_TRUE (processor.captureEngine.arm (error)) << error;

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    juce::int64 frame = 0;

    // Frames carry on across calls, so the test signal stays continuous from one stage to the
    // next.
    auto run = [&] (int blocks, bool playing)
    {
        head.playing = playing;

        return onAudioThread ([&]
        {
            for (int i = 0; i < blocks; ++i)
            {
                test::fillBlock (buffer, frame);
                processor.processBlock (buffer, midi);
                frame += 512;
            }
        });
    };

    // Warm up this thread's lazily created state outside the watch.
    const auto armed = run (20, false);
    EXPECT_EQ (processor.captureEngine.getState(), CaptureEngine::armed);
    const auto capturing = run (500, true);   // 5.3 s, long enough to keep
    EXPECT_EQ (processor.captureEngine.getState(), CaptureEngine::capturing);
    // A single stopped block is enough to move the engine from capturing to finishing.
    const auto stopping = run (1, false);
    EXPECT_EQ (processor.captureEngine.getState(), CaptureEngine::finishing);
    const auto finishing = run (20, false);

    // The bypass path is held to the same zero counts.
    const auto bypassed = onAudioThread ([&] { processor.processBlockBypassed (buffer, midi); });

    for (const auto& [name, c] : { std::pair { "armed", armed }, { "capturing", capturing }, { "stopping", stopping },
                                   { "finishing", finishing }, { "bypassed", bypassed } })
    {
        EXPECT_EQ (c.heap, 0) << name;
        EXPECT_EQ (c.locks, 0) << name;
    }

    // Called on the test thread, outside any watch, to complete the capture and produce the
    // pending result.
    processor.captureEngine.tick();
    EXPECT_EQ (processor.captureEngine.getState(), CaptureEngine::standby);
    auto result = processor.captureEngine.takePendingResult();
    ASSERT_TRUE (result.has_value());
    EXPECT_TRUE (result->ok) << result->error;
    // head is declared after processor and so is destroyed first; the play head is cleared so the
    // processor keeps no pointer to it.
    processor.setPlayHead (nullptr);
}
