#pragma once

// What the X server shows, read straight from the screen as a screenshot has
// it (the embedded browser's window included): the pixels of an area for a
// test to compare, or a PNG of the screen for a person to look at. One way of
// looking for the desktop program's, the dialog and the plug-in host's tests.

#include <juce_graphics/juce_graphics.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <vector>

namespace kestrune::test
{
// The pixels the X server shows in an area of the screen (0xRRGGBB, row by
// row); the area is what of the one asked for lies on the screen.
struct ScreenPixels
{
    juce::Rectangle<int> area;
    std::vector<std::uint32_t> rgb;

    std::uint32_t at (int x, int y) const { return rgb[(size_t) (y - area.getY()) * (size_t) area.getWidth() + (size_t) (x - area.getX())]; }
};

// The whole screen by default.
inline ScreenPixels grabScreen (juce::Rectangle<int> area = { 0, 0, 1 << 16, 1 << 16 })
{
    ScreenPixels out;
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return out;
    const auto screen = DefaultScreen (display);
    area = area.getIntersection ({ 0, 0, DisplayWidth (display, screen), DisplayHeight (display, screen) });
    if (! area.isEmpty())
    {
        if (XImage* image = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(),
                                       (unsigned) area.getWidth(), (unsigned) area.getHeight(), AllPlanes, ZPixmap))
        {
            out.area = area;
            out.rgb.reserve ((size_t) area.getWidth() * (size_t) area.getHeight());
            // A 24-bit screen's usual layout is read row by row; any other through Xlib.
            const bool plain = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000
                            && image->green_mask == 0xff00 && image->blue_mask == 0xff;
            for (int y = 0; y < area.getHeight(); ++y)
            {
                const auto* row = reinterpret_cast<const std::uint32_t*> (image->data + (size_t) y * (size_t) image->bytes_per_line);
                for (int x = 0; x < area.getWidth(); ++x)
                    out.rgb.push_back ((plain ? row[x] : (std::uint32_t) XGetPixel (image, x, y)) & 0xffffffu);
            }
            XDestroyImage (image);
        }
    }
    XCloseDisplay (display);
    return out;
}

// True when the screen shows anything in the area other than it did in
// `before`. Without a compositor a window just shown keeps what lay beneath
// it until its program draws: this tells when it has.
inline bool changedSince (const ScreenPixels& before, juce::Rectangle<int> area)
{
    const auto now = grabScreen (area.getIntersection (before.area));
    for (int y = now.area.getY(); y < now.area.getBottom(); ++y)
        for (int x = now.area.getX(); x < now.area.getRight(); ++x)
            if (now.at (x, y) != before.at (x, y))
                return true;
    return false;
}

// The screen (or the part of it in area) as a PNG file; false when there is
// no display or the file could not be written.
inline bool saveScreen (const juce::File& png, juce::Rectangle<int> area = { 0, 0, 1 << 16, 1 << 16 })
{
    const auto shot = grabScreen (area);
    if (shot.rgb.empty())
        return false;

    juce::Image image (juce::Image::RGB, shot.area.getWidth(), shot.area.getHeight(), false);
    {
        const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                pixels.setPixelColour (x, y, juce::Colour (0xff000000u | shot.rgb[(size_t) y * (size_t) image.getWidth() + (size_t) x]));
    }

    png.getParentDirectory().createDirectory();
    png.deleteFile();
    juce::FileOutputStream stream (png);
    juce::PNGImageFormat format;
    if (! stream.openedOk() || ! format.writeImageToStream (image, stream))
        return false;
    stream.flush();
    return stream.getStatus().wasOk();
}

#ifdef KESTRUNE_SCREENS_DIR
// The whole screen into the test program's screens folder as <name>.png.
inline bool screenshot (const juce::String& name)
{
    return saveScreen (juce::File (KESTRUNE_SCREENS_DIR).getChildFile (name + ".png"));
}
#endif
} // namespace kestrune::test
