#pragma once

#include "Jobs.h"
#include "../shared/DiagnosticLog.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace kestrune::master
{

/** The result of one request. */
struct HttpResponse
{
    int status = 0;          // HTTP status; 0 when no answer came, -1 when writing a download failed
    juce::String body;       // answer text; for a download that failed locally, its message
    bool cancelled = false;  // the cancel token was found set: disregard the other fields
    juce::int64 bytes = 0;   // bytes a download wrote to its file
};

/** The only way the desktop program talks HTTP. Calls block the calling worker thread. */
class Transport
{
public:
    virtual ~Transport() = default;

    virtual HttpResponse postMultipart (const juce::String& url,
                                        const juce::StringPairArray& fields,
                                        const juce::String& fileFieldName,
                                        const juce::File& file,
                                        const juce::String& mimeType,
                                        ProgressFn progress,
                                        CancelToken cancel) = 0;

    virtual HttpResponse postJson (const juce::String& url, const juce::var& body, CancelToken cancel) = 0;

    virtual HttpResponse get (const juce::String& url, CancelToken cancel) = 0;

    virtual HttpResponse download (const juce::String& url,
                                   const juce::File& target,
                                   ProgressFn progress,
                                   CancelToken cancel) = 0;
};

/** Transport over JUCE's web streams. Safe to use from several threads at once.
    A request whose cancel token is set is abandoned promptly, also while it waits
    for the server's answer. */
class JuceTransport final : public Transport
{
public:
    JuceTransport();
    ~JuceTransport() override;

    HttpResponse postMultipart (const juce::String& url,
                                const juce::StringPairArray& fields,
                                const juce::String& fileFieldName,
                                const juce::File& file,
                                const juce::String& mimeType,
                                ProgressFn progress,
                                CancelToken cancel) override;

    HttpResponse postJson (const juce::String& url, const juce::var& body, CancelToken cancel) override;

    HttpResponse get (const juce::String& url, CancelToken cancel) override;

    HttpResponse download (const juce::String& url,
                           const juce::File& target,
                           ProgressFn progress,
                           CancelToken cancel) override;

    class CancelWatcher;

private:
    std::unique_ptr<CancelWatcher> watcher;

    JUCE_DECLARE_NON_COPYABLE (JuceTransport)
};

// What a log line names of an address (shared/DiagnosticLog.h).
using kestrune::addressForLog;

/** The file name as it may stand in a multipart header: quotes, CR and LF are
    percent-escaped and other control characters dropped. */
juce::String multipartSafeFileName (const juce::String& name);

} // namespace kestrune::master
