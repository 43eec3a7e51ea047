#include "MainWindow.h"

#include "AppRules.h"
#include "MasterComponent.h"

namespace kestrune::master
{
MainWindow::MainWindow()
    : DocumentWindow ("Kestrune Master", juce::Colour (0xff07070e), DocumentWindow::allButtons, true)
{
    setUsingNativeTitleBar (true);

    content = new MasterComponent();
    setContentOwned (content, true);

    std::optional<juce::Rectangle<int>> mainArea;
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        if (display->isMain)
            mainArea = display->userArea;

    const auto g = computeWindowGeometry (mainArea);
    setResizable (true, true);
    setResizeLimits (g.minWidth, g.minHeight, 3200, 2000);
    centreWithSize (g.width, g.height);
    setVisible (true);
}

MainWindow::~MainWindow() = default;

void MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}
} // namespace kestrune::master
