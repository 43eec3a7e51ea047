#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>

namespace kestrune::master
{

/** Shows the hosted payment page in a window of its own and catches the
    payment service's return to the site. Reports at most one outcome through
    one of its three callbacks and never closes itself: its owner deletes it.
    Given the window it was opened from, it belongs to that window: a window
    manager keeps it above it while the person pays. */
class CheckoutWindow : public juce::DocumentWindow
{
public:
    using ReturnCallback = std::function<void (bool success, const juce::String& checkoutSessionId)>;

    CheckoutWindow (const juce::String& checkoutUrl,
                    const juce::String& siteBase,
                    ReturnCallback onReturn,
                    std::function<void()> onClosed,
                    std::function<void()> onOpenedInBrowser,
                    juce::Component* ownerWindow = nullptr);
    ~CheckoutWindow() override;

    void closeButtonPressed() override;

    ReturnCallback onReturn;
    std::function<void()> onClosed;
    std::function<void()> onOpenedInBrowser;
    bool finished = false;

    /** The header's note once "Open in browser instead" could open nothing. */
    static const char* const browserNotOpenedNote;

    /** The header's note once the payment page's browser process has ended. */
    static const char* const pageStoppedNote;

    class Content;

    /** The browser view inside, for tests that drive navigation. */
    juce::WebBrowserComponent* getBrowser() const;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CheckoutWindow)
};

/** The window's content: header (title, note, "Open in browser instead") and the browser. */
class CheckoutWindow::Content : public juce::Component
{
public:
    Content (const juce::String& checkoutUrl, const juce::String& siteBase, CheckoutWindow& owner);
    ~Content() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    CheckoutWindow& owner;
    juce::Label title;
    juce::Label note;
    juce::TextButton openInBrowser;
    std::unique_ptr<juce::WebBrowserComponent> browser;

private:
    void continueInBrowser (const juce::String& checkoutUrl);
    void showWarning (const char* text);

    JUCE_DECLARE_NON_COPYABLE (Content)
};

} // namespace kestrune::master
