#include "CheckoutWindow.h"

#include "app/AppRules.h"

#include "shared/WebViewOptions.h"

#include "session/MasterApi.h"
#include "shared/DiagnosticLog.h"
#include "shared/ExternalLauncher.h"

namespace kestrune::master
{
namespace
{
const juce::Colour backgroundColour { 0xff07070e };

/** Lets every address load except the site's checkout return, which it
    hands on through a posted call so that nothing happens inside the
    browser's own navigation handler. */
class ReturnCatchingBrowser final : public juce::WebBrowserComponent
{
public:
    ReturnCatchingBrowser (const Options& options, juce::String site, CheckoutWindow::ReturnCallback callback)
        : juce::WebBrowserComponent (options), siteBase (std::move (site)), onReturn (std::move (callback))
    {
    }

    ~ReturnCatchingBrowser() override = default;

    bool pageAboutToLoad (const juce::String& newURL) override
    {
        const auto caught = parseCheckoutReturn (newURL, siteBase);

        if (! caught)
            return true;

        logLine (juce::String ("checkout window: return ") + (caught->success ? "success" : "canceled"));

        juce::MessageManager::callAsync ([callback = onReturn, success = caught->success, id = caught->sessionId]
        {
            if (callback)
                callback (success, id);
        });

        return false;
    }

    bool pageLoadHadNetworkError (const juce::String& errorInfo) override
    {
        logLine ("checkout window: network error " + errorInfo);
        return true;
    }

    // The payment page is not ours to bring back half-way through a payment:
    // the window says it stopped and keeps its button and close button.
    void browserProcessEnded() override
    {
        if (const auto why = getBrowserProcessStartError(); why.isNotEmpty())
            logLine ("checkout window could not start its browser process: " + why);

        logLine ("checkout window lost its browser process");

        if (onProcessEnded)
            onProcessEnded();
    }

    std::function<void()> onProcessEnded;

private:
    const juce::String siteBase;
    const CheckoutWindow::ReturnCallback onReturn;
};
} // namespace

//==============================================================================
const char* const CheckoutWindow::browserNotOpenedNote = "Your browser could not be opened. Please pay here.";
const char* const CheckoutWindow::pageStoppedNote = "The checkout page stopped. Open it in your browser instead.";

CheckoutWindow::CheckoutWindow (const juce::String& checkoutUrl,
                                const juce::String& siteBase,
                                ReturnCallback returnCallback,
                                std::function<void()> closedCallback,
                                std::function<void()> browserCallback,
                                juce::Component* ownerWindow)
    : juce::DocumentWindow (juce::String::fromUTF8 ("Kestrune Master \xc2\xb7 Checkout"),
                            backgroundColour,
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton,
                            true),
      onReturn (std::move (returnCallback)),
      onClosed (std::move (closedCallback)),
      onOpenedInBrowser (std::move (browserCallback))
{
    setUsingNativeTitleBar (true);
    setContentOwned (new Content (checkoutUrl, siteBase, *this), false);
    setResizable (true, true);
    // Not modal: the page beside it stays usable (it can give the payment up).
    setOwnerWindow (ownerWindow, false);

    // Centred on the main window and, as it is, inside the work area of its
    // display (a small screen with a task bar has less room than 780 px).
    std::optional<juce::Rectangle<int>> owner, area;
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    if (ownerWindow != nullptr && ownerWindow->isShowing())
        owner = ownerWindow->getTopLevelComponent()->getScreenBounds();
    if (const auto* display = owner ? displays.getDisplayForRect (*owner) : displays.getPrimaryDisplay())
        area = display->userArea;
    const auto place = computeCheckoutPlacement (area, owner);
    setResizeLimits (place.minWidth, place.minHeight, 1400, 1400);
    setBounds (place.bounds);
    setVisible (true);
    logLine ("checkout window opened");
}

CheckoutWindow::~CheckoutWindow() = default;

void CheckoutWindow::closeButtonPressed()
{
    if (finished)
        return;

    finished = true;
    logLine ("checkout window closed by user");

    if (onClosed)
        onClosed();
}

juce::WebBrowserComponent* CheckoutWindow::getBrowser() const
{
    auto* content = dynamic_cast<Content*> (getContentComponent());
    return content != nullptr ? content->browser.get() : nullptr;
}

//==============================================================================
CheckoutWindow::Content::Content (const juce::String& checkoutUrl, const juce::String& siteBase, CheckoutWindow& w)
    : owner (w)
{
    title.setText ("SECURE CHECKOUT", juce::dontSendNotification);
    title.setColour (juce::Label::textColourId, juce::Colour (0xff9593aa));
    title.setFont (juce::Font (juce::FontOptions (11.0f).withStyle ("Bold")));

    note.setText ("Payments are handled by Stripe. Your master stays in the app.", juce::dontSendNotification);
    note.setColour (juce::Label::textColourId, juce::Colour (0xff9593aa));
    note.setFont (juce::Font (juce::FontOptions (12.0f)));

    openInBrowser.setButtonText ("Open in browser instead");
    openInBrowser.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff12121e));
    openInBrowser.setColour (juce::TextButton::textColourOffId, juce::Colour (0xfff2f0ff));
    openInBrowser.onClick = [this, checkoutUrl] { continueInBrowser (checkoutUrl); };

    // The posted return call may run after the page host has deleted the
    // window; the safe pointer turns it into nothing then.
    juce::Component::SafePointer<CheckoutWindow> window (&owner);
    auto returned = [window] (bool success, const juce::String& sessionId)
    {
        auto* target = window.getComponent();
        if (target == nullptr || target->finished)
            return;

        target->finished = true;
        if (auto callback = target->onReturn)
            callback (success, sessionId);
    };

    auto view = std::make_unique<ReturnCatchingBrowser> (makeWebViewOptions (juce::WebBrowserComponent::Options(), "Checkout"),
                                                         siteBase, std::move (returned));
    view->onProcessEnded = [this] { showWarning (pageStoppedNote); };
    browser = std::move (view);

    addAndMakeVisible (title);
    addAndMakeVisible (note);
    addAndMakeVisible (openInBrowser);
    addAndMakeVisible (*browser);

    browser->goToURL (checkoutUrl);
}

CheckoutWindow::Content::~Content() = default;

void CheckoutWindow::Content::continueInBrowser (const juce::String& checkoutUrl)
{
    if (owner.finished)
        return;

    // Only the hosted page's own kind of address goes to the system browser:
    // https, or plain http to this machine (the stand-in service).
    LaunchSchemes schemes;
    schemes.httpLoopback = true;
    if (! openExternal (checkoutUrl, schemes))
    {
        // No page opened anywhere: the payment stays in this window, which
        // keeps answering its buttons, and says so.
        logLine ("checkout window: could not open the checkout page in the browser");
        showWarning (browserNotOpenedNote);
        return;
    }

    owner.finished = true;

    if (auto callback = owner.onOpenedInBrowser)
        callback();
}

void CheckoutWindow::Content::showWarning (const char* text)
{
    note.setText (text, juce::dontSendNotification);
    note.setColour (juce::Label::textColourId, juce::Colour (0xffffb4a8));
    note.setMinimumHorizontalScale (1.0f);   // two lines rather than squeezed letters
}

void CheckoutWindow::Content::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
    g.setColour (juce::Colour (0x13ffffff));
    g.fillRect (0, 47, getWidth(), 1);
}

void CheckoutWindow::Content::resized()
{
    const auto w = getWidth(), h = getHeight();
    const auto hh = juce::jmin (h, 48);
    const auto iw = juce::jmax (0, w - 32);
    const auto ih = juce::jmax (0, hh - 20);

    const auto bw = juce::jmin (iw, 190);
    openInBrowser.setBounds (16 + (iw - bw), 10, bw, ih);
    const auto rest = iw - bw;

    const auto tw = juce::jmin (rest, 140);
    title.setBounds (16, 10, tw, ih);
    note.setBounds (16 + tw, 10, rest - tw, ih);

    browser->setBounds (0, hh, w, h - hh);
}

} // namespace kestrune::master
