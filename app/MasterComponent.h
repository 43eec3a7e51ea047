#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

namespace kestrune::master
{
// The page host: the browser view that shows the stored page.
class MasterComponent final : public juce::Component
{
public:
    MasterComponent();
    ~MasterComponent() override;

    void openFile (const juce::File& file);
    void resized() override;

private:
    std::unique_ptr<juce::WebBrowserComponent> browser;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MasterComponent)
};
} // namespace kestrune::master
