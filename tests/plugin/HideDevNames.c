/* Preloaded into the test host to stand for a machine without the -dev
   packages: dlopen of the unversioned development names of GTK, GLib,
   WebKitGTK, JavaScriptCore and libsoup fails, as it does there. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

static const char* const hidden[] = {
    "libgtk-3.so", "libglib-2.0.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",
    "libsoup-3.0.so", "libwebkit2gtk-4.0.so", "libjavascriptcoregtk-4.0.so", "libsoup-2.4.so", 0
};

void* dlopen (const char* name, int flags)
{
    static void* (*real) (const char*, int) = 0;

    if (real == 0)
        real = (void* (*) (const char*, int)) dlsym (RTLD_NEXT, "dlopen");

    if (name != 0)
    {
        const char* base = strrchr (name, '/');
        base = base != 0 ? base + 1 : name;

        for (int i = 0; hidden[i] != 0; ++i)
            if (strcmp (base, hidden[i]) == 0)
                return 0;
    }

    return real (name, flags);
}
