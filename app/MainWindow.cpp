/*
 * Builds the master component and shows it in a native-titled window sized from the main display's
 * usable area. The close button goes through that component, which may hold the quit back while a
 * paid master is unsaved.
 */
#include "MainWindow.h"

#include "AppRules.h"
#include "MasterComponent.h"

namespace kestrune::master
{
// An empty quitProgram falls back to the application's own quit, so closeButtonPressed always has
// something to call.
MainWindow::MainWindow (MasterComponent::Options options, std::function<void()> quitProgram)
    : DocumentWindow ("Kestrune Master", juce::Colour (0xff07070e), DocumentWindow::allButtons, true),
      quit (quitProgram ? std::move (quitProgram) : [] { juce::JUCEApplicationBase::quit(); })
{
    setUsingNativeTitleBar (true);

    content = new MasterComponent (std::move (options));
    // The window owns the component; content stays a plain pointer for getMasterComponent.
    setContentOwned (content, true);

    std::optional<juce::Rectangle<int>> mainArea;
    // Only a primary display marked main lends its user area; otherwise the geometry is computed
    // with no area.
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        if (display->isMain)
            mainArea = display->userArea;

    const auto g = computeWindowGeometry (mainArea);
    setResizable (true, true);
    // The upper limits stay 3200 by 2000 whatever the display.
    setResizeLimits (g.minWidth, g.minHeight, 3200, 2000);
    centreWithSize (g.width, g.height);
    setVisible (true);
}

MainWindow::~MainWindow() = default;

void MainWindow::closeButtonPressed()
{
    // A paid master not saved yet holds the window until the user says.
    if (content == nullptr || ! content->askBeforeClosing (quit))
        quit();
}
} // namespace kestrune::master
