#pragma once

// A browser view in the real WebKitGTK view, showing a page whose native
// calls the test answers when it wants to, and the helper processes of the
// views of this test program (started by running the program again).

#include "../TestLimit.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include "../app/ProcessTree.h"
#include "../host/HostTestSupport.h"

#include <memory>
#include <vector>

namespace kestrune::webviewtest
{
using kestrune::test::pumpFor;
using kestrune::test::pumpUntil;

// Each page asks "held" once, with call number 1 of its own, and the test
// answers when it wants to; the page hands whatever answer it got to
// "report".
inline const char* const pageText = R"(<!doctype html><html><body><script>
var backend = window.__JUCE__.backend;
var next = 1, pending = new Map();
backend.addEventListener('__juce__complete', function (answer) {
  var resolve = pending.get(answer.promiseId);
  if (resolve) { pending.delete(answer.promiseId); resolve(answer.result); }
});
function call(name) {
  var params = Array.prototype.slice.call(arguments, 1);
  var id = next++;
  return new Promise(function (resolve) {
    pending.set(id, resolve);
    backend.emitEvent('__juce__invoke', { name: name, params: params, resultId: id });
  });
}
call('held').then(function (answer) { call('report', answer); });
</script></body></html>)";

inline juce::String pageUrl() { return juce::WebBrowserComponent::getResourceProviderRoot() + "page"; }

// What the view's pages asked and reported. Built before the view, which
// takes the native functions that fill it.
struct PageCalls
{
    std::vector<juce::WebBrowserComponent::NativeFunctionCompletion> held;
    juce::StringArray reports;
};

class TestView final : private PageCalls, public juce::WebBrowserComponent
{
public:
    TestView() : juce::WebBrowserComponent (makeOptions (*this)) {}

    PageCalls& calls() { return *this; }

    void browserProcessEnded() override { ++ended; }

    int ended = 0;

private:
    static Options makeOptions (PageCalls& calls)
    {
        return Options()
            .withNativeIntegrationEnabled()
            .withResourceProvider ([] (const juce::String& path) -> std::optional<Resource>
            {
                if (path.trimCharactersAtStart ("/") != "page")
                    return std::nullopt;
                const juce::String text (pageText);
                return Resource { std::vector<std::byte> ((const std::byte*) text.toRawUTF8(),
                                                          (const std::byte*) text.toRawUTF8() + text.getNumBytesAsUTF8()),
                                  "text/html" };
            })
            .withNativeFunction ("held", [&calls] (const juce::Array<juce::var>&, NativeFunctionCompletion completion)
            {
                calls.held.push_back (std::move (completion));
            })
            .withNativeFunction ("report", [&calls] (const juce::Array<juce::var>& args, NativeFunctionCompletion completion)
            {
                calls.reports.add (args[0].toString());
                completion (juce::var());
            });
    }
};

// A view in a window of its own, sent to the page.
struct ShownView
{
    explicit ShownView (std::unique_ptr<TestView> v = std::make_unique<TestView>())
        : view (std::move (v))
    {
        window.setContentNonOwned (view.get(), false);
        window.centreWithSize (480, 320);
        window.setVisible (true);
        view->setSize (480, 320);
        view->goToURL (pageUrl());
    }

    ~ShownView() { window.clearContentComponent(); }

    // Waits until the view's pages have asked "held" n times in all: the
    // n-th page has loaded and reached the native side.
    bool waitForPage (size_t n) { return pumpUntil ([&] { return view->calls().held.size() >= n; }); }

    // The script's answer, once the message loop has delivered it.
    std::optional<juce::WebBrowserComponent::EvaluationResult> evaluate (const juce::String& script)
    {
        auto answer = std::make_shared<std::optional<juce::WebBrowserComponent::EvaluationResult>>();
        view->evaluateJavascript (script, [answer] (juce::WebBrowserComponent::EvaluationResult r) { *answer = std::move (r); });
        pumpUntil ([answer] { return answer->has_value(); });
        return *answer;
    }

    std::unique_ptr<TestView> view;
    juce::DocumentWindow window { "helper test", juce::Colours::black, 0 };
};

inline bool answeredWith (const std::optional<juce::WebBrowserComponent::EvaluationResult>& r, const juce::var& value)
{
    return r.has_value() && r->getResult() != nullptr && *r->getResult() == value;
}

// The web helpers this program runs now (its direct children that are helpers).
inline std::vector<pid_t> runningHelpers()
{
    std::vector<pid_t> out;
    for (const auto& [pid, info] : kestrune::testing::descendantsOf (::getpid()))
        if (info.parent == ::getpid() && kestrune::testing::isWebHelper (info) && kestrune::testing::isRunning (pid))
            out.push_back (pid);
    return out;
}
} // namespace kestrune::webviewtest
