// The desktop program's own page, end to end, in the real WebKitGTK view
// against kestrune-service: a track handed over as on the command line, then
// settings, mastering, the preview and the A/B switch, checkout in the
// checkout window, "Download master" and the saved bar. The page is driven
// only through what a person sees and clicks: script run in the page clicks
// visible controls and reads what they show. Every step is photographed
// (import -window root) under build/screens/desktop/. Needs a display.

#include "HostTestSupport.h"
#include "ServiceProcess.h"

#include "CheckoutWindow.h"
#include "EmbeddedResources.h"
#include "MainWindow.h"
#include "MasterComponent.h"
#include "PageHostTest.h"
#include "session/ImportProbe.h"
#include "../CloseRequest.h"
#include "../DesktopSettings.h"
#include "../HostileAudioFiles.h"
#include "../OpenerOnPath.h"
#include "../PostedCalls.h"
#include "../RequiredProgram.h"
#include "../SessionBusTraces.h"
#include "../StandInSessions.h"
#include "../WindowManagerDisplay.h"
#include "../app/ProcessTree.h"
#include "../app/SystemDialog.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <csignal>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kestrune::master::CheckoutWindow;
using kestrune::master::MasterComponent;
using kestrune::master::MasterSession;
using kestrune::test::pumpFor;
using kestrune::test::pumpUntil;
using kestrune::test::screenshot;
using kestrune::test::waitUntil;

namespace
{
// The program's own page with the shortest paced run that a site may set
// (KestruneConfig's minimumSeconds, given before the site's scripts run): a
// master's results show as soon as the master is there, instead of after
// the processing view's 27 s. A test of what follows the mastering then
// waits for nothing else; the test of the whole road keeps the page's pace.
MasterComponent::Options unpaced (MasterComponent::Options options)
{
    options.pageFiles = [] (const juce::String& path) {
        auto file = kestrune::master::findEmbeddedResource (path);
        if (! file.has_value() || ! file->mimeType.startsWith ("text/html"))
            return file;
        const auto html = juce::String::fromUTF8 (reinterpret_cast<const char*> (file->data.data()), (int) file->data.size());
        const juce::String base ("<script src=\"/kestrune-base.js\">");
        if (! html.contains (base))
            return file;
        const auto paced = html.replace (base, "<script>window.KestruneConfig = { minimumSeconds: { analyze: 0, master: 0 } };</script>\n" + base);
        const auto* bytes = reinterpret_cast<const std::byte*> (paced.toRawUTF8());
        file->data.assign (bytes, bytes + paced.getNumBytesAsUTF8());
        return file;
    };
    return options;
}

class RoadWindow final : public juce::DocumentWindow
{
public:
    enum class Pace { quick, thePagesOwn };

    RoadWindow (MasterComponent::Options options, int w, int h, Pace pace = Pace::quick)
        : DocumentWindow ("Kestrune Master", juce::Colours::black, 0)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (new MasterComponent (pace == Pace::quick ? unpaced (std::move (options)) : std::move (options)), true);
        setResizable (true, false);
        setBounds (0, 0, w, h);
        setVisible (true);
    }

    MasterComponent& host() { return *static_cast<MasterComponent*> (getContentComponent()); }
};

// Runs script in the page and waits for its value (JSON text of it, so
// objects come back whole). Every wait here is for a state and lasts as long
// as the test may run: a loaded machine gets there later, not never.
struct Page
{
    juce::WebBrowserComponent& view;

    // The page's answer, or nothing while it has given none; once the test's
    // wait has run out, a last short try (for what a failure reports).
    std::optional<juce::var> ask (const juce::String& expression)
    {
        auto done = std::make_shared<bool> (false);
        auto out = std::make_shared<juce::var>();
        view.evaluateJavascript ("JSON.stringify([(function(){ return (" + expression + "); })()])",
                                 [done, out] (juce::WebBrowserComponent::EvaluationResult r) {
                                     if (const auto* v = r.getResult())
                                         *out = juce::JSON::parse (v->toString())[0];
                                     else if (const auto* e = r.getError())
                                         *out = juce::var ("error: " + e->message);
                                     *done = true;
                                 });
        pumpUntil ([done] { return *done; });
        return *done ? std::optional<juce::var> (*out) : std::nullopt;
    }

    juce::var eval (const juce::String& expression) { return ask (expression).value_or (juce::var()); }

    bool waitFor (const juce::String& expression)
    {
        return kestrune::test::waitUntil ([&] { return static_cast<bool> (eval (expression)); });
    }

    // A person's click: only on a control that shows and takes clicks where
    // it is drawn. Returns "ok" or what stood in the way. WebKit reports the
    // boxes of an element under CSS zoom in unzoomed units; where it is drawn
    // is that box scaled by the zoom of the element and its ancestors.
    juce::String tryClick (const juce::String& selector)
    {
        const auto asked = juce::Time::currentTimeMillis();
        const auto answer = ask ("(function(){ var el = document.querySelector(" + juce::JSON::toString (selector)
                                 + "); if (!el) return 'missing'; if (el.disabled) return 'disabled'; var r = el.getBoundingClientRect();"
                                   " if (r.width < 1 || r.height < 1 || getComputedStyle(el).visibility === 'hidden') return 'not shown';"
                                   " var z = 1; for (var n = el; n && n.nodeType === 1; n = n.parentElement) z *= parseFloat(getComputedStyle(n).zoom) || 1;"
                                   " var spots = [[r.left + r.width / 2, r.top + r.height / 2], [(r.left + r.width / 2) * z, (r.top + r.height / 2) * z]];"
                                   " var why = '';"
                                   " for (var i = 0; i < spots.length; i++) { var x = spots[i][0], y = spots[i][1];"
                                   "   if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) { why = why || 'outside the window at ' + Math.round(x) + ',' + Math.round(y); continue; }"
                                   "   var hit = document.elementFromPoint(x, y);"
                                   "   if (hit && (hit === el || el.contains(hit) || hit.contains(el))) { el.click(); return 'ok'; }"
                                   "   why = 'covered by ' + (hit ? hit.outerHTML.slice(0, 120) : 'nothing'); }"
                                   " return why; })()");
        if (! answer.has_value())
            return "the page did not answer in " + juce::String ((juce::Time::currentTimeMillis() - asked) / 1000) + " s";
        const auto said = answer->toString();
        return said.isNotEmpty() ? said : "the page answered " + juce::JSON::toString (*answer, true);
    }

    bool click (const juce::String& selector)
    {
        const auto r = tryClick (selector);
        if (r != "ok")
            ADD_FAILURE() << "cannot click " << selector << ": " << r;
        return r == "ok";
    }

    juce::String text (const juce::String& selector)
    {
        return eval ("(document.querySelector(" + juce::JSON::toString (selector) + ") || {}).textContent || ''").toString();
    }
};

juce::String run (const juce::StringArray& args)
{
    juce::ChildProcess p;
    if (! p.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return {};
    auto out = p.readAllProcessOutput();
    p.waitForProcessToFinish (60000);
    return out;
}

// Integrated loudness of a file by ffmpeg's ebur128 filter (its summary's "I:").
double integratedLoudness (const juce::File& file)
{
    if (const auto missing = kestrune::test::missingProgram ("ffmpeg", "ffmpeg"); ! missing.empty())
    {
        ADD_FAILURE() << missing;
        return NAN;
    }
    const auto out = run ({ "ffmpeg", "-hide_banner", "-nostats", "-i", file.getFullPathName(), "-af", "ebur128", "-f", "null", "-" });
    const auto summary = out.fromLastOccurrenceOf ("Integrated loudness:", false, false);
    return summary.fromFirstOccurrenceOf ("I:", false, false).trim().getDoubleValue();
}

double durationSeconds (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    return reader != nullptr ? static_cast<double> (reader->lengthInSamples) / reader->sampleRate : -1.0;
}

// A stereo track with some life in it: a chord whose level swells.
bool writeTrack (const juce::File& file, double seconds)
{
    return kestrune::test::writeStereoWav (file, seconds, 44100.0, [] (int i) {
        const double t = i / 44100.0;
        const double swell = 0.5 + 0.5 * std::sin (juce::MathConstants<double>::twoPi * 0.25 * t);
        const double v = 0.08 * (0.4 + 0.6 * swell)
                       * (std::sin (juce::MathConstants<double>::twoPi * 220.0 * t)
                          + 0.6 * std::sin (juce::MathConstants<double>::twoPi * 277.2 * t)
                          + 0.4 * std::sin (juce::MathConstants<double>::twoPi * 329.6 * t));
        return std::pair { static_cast<float> (v), static_cast<float> (v * 0.9) };
    });
}

// A band with drums: a kick, hats and a snare of noise over a bass and a pad,
// different in the two channels, so that every light band of the stage moves.
bool writeBandTrack (const juce::File& file, double seconds)
{
    auto noise = std::make_shared<juce::Random> (29);
    auto previous = std::make_shared<float> (0.0f);
    return kestrune::test::writeStereoWav (file, seconds, 44100.0, [noise, previous] (int i) {
        const double t = i / 44100.0, twoPi = juce::MathConstants<double>::twoPi;
        const double beat = std::fmod (t, 0.5), eighth = std::fmod (t, 0.25), bar = std::fmod (t, 1.0);
        const float white = noise->nextFloat() * 2.0f - 1.0f;
        const float hiss = white - *previous;   // the noise's top octaves
        *previous = white;
        const double kick = 0.6 * std::exp (-18.0 * beat) * std::sin (twoPi * (50.0 + 60.0 * std::exp (-30.0 * beat)) * beat);
        const double hats = 0.18 * std::exp (-60.0 * eighth) * hiss;
        const double snare = bar > 0.5 ? 0.25 * std::exp (-14.0 * (bar - 0.5)) * white : 0.0;
        const double bass = 0.22 * std::sin (twoPi * 55.0 * t) * (0.7 + 0.3 * std::sin (twoPi * 0.5 * t));
        const double pad = 0.06 * (std::sin (twoPi * 330.0 * t) + std::sin (twoPi * 415.3 * t) + std::sin (twoPi * 523.3 * t + 0.4));
        const double left = kick + hats + snare + bass + pad;
        const double right = kick + 0.7 * hats + snare + bass + 0.8 * pad + 0.1 * hiss;
        return std::pair { static_cast<float> (0.8 * left), static_cast<float> (0.8 * right) };
    });
}

// A page is drawn into the view on the screen some time after it has loaded;
// until then the view shows only its own background.
bool showsMoreThanItsBackground (juce::Component& view)
{
    return waitUntil ([&] {
        const auto shot = kestrune::test::grabScreen (view.getScreenBounds());
        return std::any_of (shot.rgb.begin(), shot.rgb.end(), [&] (std::uint32_t p) { return p != shot.rgb.front(); });
    });
}

const char* fitState = "document.documentElement.getAttribute('data-kd-fit') + ' ' + document.body.getAttribute('data-step')";
// The page fits itself again in a series of runs after each change of step.
const char* fitsDone = "!document.documentElement.hasAttribute('data-kd-fit-due')";

const char* resultsShown = "document.body.getAttribute('data-step') === 'results'";
const char* downloadShown = "!!document.getElementById('kd-download') && !document.getElementById('kd-download').hidden";

// The stored page files, as the program has them; its save dialog answers
// `target` (in a folder made for it) and its open dialog is cancelled.
MasterComponent::Options savingTo (const juce::File& target)
{
    target.getParentDirectory().createDirectory();
    MasterComponent::Options options;
    options.dialogs = [target] (const MasterComponent::DialogRequest& r, std::function<void (const juce::File&)> done) {
        done (r.save ? target : juce::File());
    };
    return options;
}

// From a track ready to master: settings, "Create my master", up to the results.
void masterTheReadyTrack (Page& page, const std::function<juce::String (const juce::String&)>& failWith)
{
    ASSERT_TRUE (page.click ("#continue-flow"));
    ASSERT_TRUE (page.waitFor ("document.body.getAttribute('data-step') === 'settings'")) << failWith ("no settings");
    ASSERT_TRUE (page.click ("#start-mastering"));
    ASSERT_TRUE (page.waitFor (resultsShown)) << failWith ("no results");
}

// Track, settings, "Create my master", up to the results.
void masterThroughThePage (Page& page, MasterComponent& host, const juce::File& track, const std::function<juce::String (const juce::String&)>& failWith)
{
    host.openFile (track);
    ASSERT_TRUE (page.waitFor ("(function(){ var b = document.getElementById('continue-flow'); return !!b && !b.hidden && !b.disabled; })()"))
        << failWith ("the track never became ready");
    ASSERT_NO_FATAL_FAILURE (masterTheReadyTrack (page, failWith));
}

// Whether the page took `name` (its name, what it says of it, and the length
// its audio engine holds), or what it said instead; "" while it reads.
juce::String takenOrRefusedBy (Page& page, const juce::String& name)
{
    return page.eval ("(function(){ var b = document.getElementById('continue-flow'), said = document.getElementById('studio-error').textContent;"
                      " var o = KestruneAudio.getState().sources.original;"
                      " if (b && !b.hidden && !b.disabled && o && o.loaded && o.name === " + juce::JSON::toString (name) + ")"
                      "   return document.getElementById('original-name').textContent + ' | ' + document.getElementById('source-meta').textContent"
                      "     + ' | ' + o.duration.toFixed(2);"
                      " return said && !document.querySelector('.upload-button.reading') ? 'refused: ' + said : ''; })()").toString();
}

// What the page shows of `name` once it shows `expected`, or the last
// thing it showed: a refusal of the file before stays on screen a while.
juce::String shownBy (Page& page, const juce::String& name, const juce::String& expected)
{
    juce::String seen;
    waitUntil ([&] { return (seen = takenOrRefusedBy (page, name)) == expected; });
    return seen;
}


// The master's preview playing. The A/B switch's "Master" plays its take when
// pressed once the player holds it, and leaves it playing when it plays; a
// press before the player is loaded only selects it. So "Master" is pressed
// again once the player can play, rather than guessing from a moment's look
// whether the first press started it (Play would pause a late start).
bool playTheMaster (Page& page)
{
    return page.click ("#compare-master") && page.waitFor ("!document.getElementById('audio-play').disabled")
           && page.click ("#compare-master") && page.waitFor ("document.body.getAttribute('data-playing') === 'true'");
}

// Paid with the free code in the page's own checkout dialog, up to "Download master".
void payWithTheFreeCode (Page& page, const std::function<juce::String (const juce::String&)>& failWith)
{
    ASSERT_TRUE (page.click ("#checkout-open"));
    ASSERT_TRUE (page.waitFor ("document.getElementById('checkout-dialog').open"));
    page.eval ("document.querySelector('.code-disclosure').open = true");
    page.eval ("document.getElementById('discount-code').value = 'FREEMASTER'");
    ASSERT_TRUE (page.click ("#apply-code"));
    ASSERT_TRUE (page.waitFor ("document.getElementById('checkout-price').textContent === '$0.00'")) << failWith ("the code was not taken");
    ASSERT_TRUE (page.click ("#confirm-checkout"));
    ASSERT_TRUE (page.waitFor (downloadShown)) << failWith ("never paid");
}

// What a person would see when a step fails, with the log.
juce::String whatThePageShows (Page& page, const kestrune::test::TempHome& home, const juce::String& what, const juce::String& shot)
{
    screenshot (shot);
    return what + "\npage: step " + page.eval ("document.body.getAttribute('data-step')").toString()
           + ", error " + page.text ("#studio-error") + "\n" + home.logText();
}
} // namespace

TEST (HostMasterRoad, APersonMastersPaysAndSavesInTheProgramsOwnPage)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    juce::ScopedJuceInitialiser_GUI gui;

    const double trackSeconds = 20.0;
    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, trackSeconds));
    const auto target = home.folder.getChildFile ("Downloads/Night Drive (Kestrune Master).wav");
    // The program's own window size on a 1920x1080 screen, and its own pace.
    auto window = std::make_unique<RoadWindow> (savingTo (target), 1440, 900, RoadWindow::Pace::thePagesOwn);
    auto& host = window->host();
    host.openFile (track);   // as the command line hands it over
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    // What a person would see when a step fails: the step, the pill, the errors.
    auto failWith = [&] (const juce::String& what) {
        const auto seen = page.eval ("({ step: document.body.getAttribute('data-step'), ready: document.body.getAttribute('data-ready'),"
                                     " pill: (document.getElementById('kd-pill-text') || {}).textContent,"
                                     " error: (document.getElementById('studio-error') || {}).textContent,"
                                     " toast: (document.getElementById('toast') || {}).textContent,"
                                     " file: (document.getElementById('original-name') || {}).textContent, bodyClass: document.body.className,"
                                     " session: (MasterNative.state() || {}).state, meta: (document.getElementById('source-meta') || {}).textContent })");
        screenshot ("failed");
        return what + "\npage: " + juce::JSON::toString (seen, true) + "\n" + home.logText();
    };

    auto fitsAt = [&] (const juce::String& step) {
        return page.waitFor (fitsDone) && page.eval (fitState).toString() == "ok " + step;
    };

    // The track from the command line is read and offered for settings.
    ASSERT_TRUE (page.waitFor ("(function(){ var b = document.getElementById('continue-flow'); return !!b && !b.hidden && !b.disabled; })()"))
        << failWith ("the command-line track never became ready");
    EXPECT_EQ (page.text ("#kd-pill-text"), "Track ready");
    EXPECT_TRUE (fitsAt ("upload")) << failWith (page.eval (fitState).toString());
    EXPECT_TRUE (screenshot ("01-track-ready"));

    // Settings: a louder target than the default.
    ASSERT_TRUE (page.click ("#continue-flow"));
    ASSERT_TRUE (page.waitFor ("document.body.getAttribute('data-step') === 'settings'")) << failWith ("no settings");
    page.click ("label.target-choice:nth-child(3)");
    EXPECT_TRUE (page.waitFor ("document.querySelector('input[name=loudness-target]:checked').value === '-11'"));
    EXPECT_TRUE (fitsAt ("settings")) << failWith (page.eval (fitState).toString());
    EXPECT_TRUE (screenshot ("02-settings"));

    // Master.
    ASSERT_TRUE (page.click ("#start-mastering"));
    ASSERT_TRUE (page.waitFor ("/^(processing|results)$/.test(document.body.getAttribute('data-step'))")) << failWith ("no mastering");
    if (page.eval ("document.body.getAttribute('data-step')") == juce::var ("processing"))
    {
        EXPECT_EQ (page.text ("#kd-pill-text"), "Mastering");
        EXPECT_TRUE (screenshot ("03-mastering"));
    }
    ASSERT_TRUE (page.waitFor ("document.body.getAttribute('data-step') === 'results'")) << failWith ("no results");
    EXPECT_TRUE (fitsAt ("results")) << failWith (page.eval (fitState).toString());
    EXPECT_EQ (page.text ("#kd-pill-text"), "Master ready");

    // The preview plays: the player's clock advances.
    ASSERT_TRUE (playTheMaster (page)) << failWith ("the master does not play");
    const auto clockBefore = page.text ("#time");
    EXPECT_TRUE (page.waitFor ("document.getElementById('time').textContent.split(' / ')[0] !== '0:00'"))
        << failWith ("the clock stayed at " + clockBefore);
    EXPECT_TRUE (screenshot ("04-preview-master"));

    // Expand: WebKitGTK gives the waveform stage the whole view (the
    // program's window; the window itself keeps its size), the strip is
    // drawn at that size and the transport works there; the button puts the
    // page back as it was.
    {
        const char* layout = "(function(){ var box = function (id) { var r = document.getElementById(id).getBoundingClientRect();"
                             " return [r.left, r.top, r.width, r.height].map(Math.round).join(','); }, c = document.getElementById('track');"
                             " return [box('track-stage'), box('track'), box('transport'), c.width + 'x' + c.height,"
                             " document.documentElement.getAttribute('data-kd-fit'), document.documentElement.style.cssText].join(' '); })()";
        const char* pressed = "document.getElementById('expand-wave').getAttribute('aria-pressed') === ";
        const auto before = page.eval (layout).toString();
        ASSERT_TRUE (page.click ("#expand-wave"));
        ASSERT_TRUE (page.waitFor (juce::String (pressed) + "'true'")) << failWith ("no full screen");
        EXPECT_EQ (page.eval ("document.fullscreenElement && document.fullscreenElement.id").toString(), "track-stage");
        // The stage is the view; the strip takes its height but for the head
        // and the transport, drawn at the size it shows; every control of the
        // transport lies inside the view where a click reaches it.
        const auto full = page.eval ("(function(){ var s = document.getElementById('track-stage').getBoundingClientRect(),"
                                     " c = document.getElementById('track'), r = c.getBoundingClientRect(), d = Math.min(devicePixelRatio || 1, 2);"
                                     " var hidden = ['expand-wave', 'audio-play', 'seek', 'time', 'motion'].filter(function (id) {"
                                     "   var e = document.getElementById(id), b = e.getBoundingClientRect(), hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);"
                                     "   return !(b.width > 0 && b.left >= 0 && b.top >= 0 && b.right <= innerWidth && b.bottom <= innerHeight && hit && (hit === e || e.contains(hit))); });"
                                     " return { stage: [s.left, s.top, s.width, s.height].map(Math.round).join(',') === [0, 0, innerWidth, innerHeight].join(','),"
                                     "   tall: r.height > 0.8 * innerHeight, drawn: c.width === Math.round(r.width * d) && c.height === Math.round(r.height * d), hidden: hidden.join(' ') }; })()");
        EXPECT_EQ (juce::JSON::toString (full, true), R"({"stage": true, "tall": true, "drawn": true, "hidden": ""})");
        EXPECT_TRUE (screenshot ("04b-expanded"));
        ASSERT_TRUE (page.click ("#audio-play"));
        EXPECT_TRUE (page.waitFor ("document.body.getAttribute('data-playing') === 'false'")) << failWith ("no pause in full screen");
        ASSERT_TRUE (page.click ("#audio-play"));
        EXPECT_TRUE (page.waitFor ("document.body.getAttribute('data-playing') === 'true'")) << failWith ("no play in full screen");
        ASSERT_TRUE (page.click ("#expand-wave"));
        ASSERT_TRUE (page.waitFor ("!document.fullscreenElement && " + juce::String (pressed) + "'false'")) << failWith ("full screen stayed");
        EXPECT_EQ (page.eval (layout).toString(), before);
    }

    // A/B: the original takes over and the switch shows it.
    // The switch's Original half may lie under the disc's canvas at this
    // size; a person then reaches it with the keyboard.
    if (const auto why = page.tryClick ("#compare-original"); why != "ok")
    {
        std::printf ("note: the mouse cannot reach #compare-original (%s); pressing it by keyboard\n", why.toRawUTF8());
        page.eval ("(function(){ var b = document.getElementById('compare-original'); b.focus();"
                   " return document.activeElement === b && (b.click(), true); })()");
    }
    EXPECT_TRUE (page.waitFor ("document.getElementById('compare-original').getAttribute('aria-pressed') === 'true'"
                               " && document.getElementById('compare-master').getAttribute('aria-pressed') === 'false'"));
    EXPECT_TRUE (screenshot ("05-preview-original"));
    page.click ("#audio-play");   // pause before paying

    // Checkout: the dialog, then the checkout window, where the stand-in presses Pay.
    ASSERT_TRUE (page.click ("#checkout-open")) << failWith ("no export button");
    ASSERT_TRUE (page.waitFor ("document.getElementById('checkout-dialog').open"));
    EXPECT_TRUE (page.text (".checkout-note").contains ("straight to this computer"));
    ASSERT_TRUE (page.click ("#confirm-checkout"));
    ASSERT_TRUE (waitUntil ([&] { return host.getCheckoutWindow() != nullptr && host.getSession().payment.checkoutUrl.isNotEmpty(); }))
        << failWith ("no checkout window");
    EXPECT_TRUE (page.waitFor ("!document.getElementById('kd-checkout-wait').hidden"));
    EXPECT_TRUE (page.text ("#kd-checkout-wait-text").contains ("checkout window"));
    EXPECT_EQ (page.text ("#kd-paid"), juce::String::fromUTF8 ("I\u2019ve paid"));   // not read as Latin-1
    auto& checkoutView = *host.getCheckoutWindow()->getBrowser();
    EXPECT_TRUE (Page { checkoutView }.waitFor ("document.readyState === 'complete' && !!document.querySelector('form')")
                 && showsMoreThanItsBackground (checkoutView))
        << failWith ("the checkout window never showed the payment page");
    EXPECT_TRUE (screenshot ("06-checkout-window"));

    // "Open in browser instead" where no browser can be opened (no opener on
    // PATH): the page says so and the payment stays in the checkout window.
    {
        kestrune::test::OpenerOnPath noOpener (kestrune::test::OpenerOnPath::Place::alone);
        ASSERT_TRUE (page.click ("#kd-in-browser"));
        EXPECT_TRUE (page.waitFor ("document.getElementById('kd-checkout-wait-text').textContent"
                                   " === 'Your browser could not be opened. Please pay in the checkout window.'"))
            << failWith ("the page did not say the browser could not be opened");
        // A window closed on the click would go in a call posted before the page was told.
        ASSERT_TRUE (waitUntil (kestrune::test::postedCallsDone()));
        ASSERT_NE (host.getCheckoutWindow(), nullptr) << failWith ("the checkout window went with no page open anywhere");
        EXPECT_FALSE (host.getSession().payment.inBrowser);
        EXPECT_EQ (page.eval ("document.getElementById('kd-in-browser').hidden"), juce::var (false));
        EXPECT_TRUE (screenshot ("06b-no-browser"));
    }

    ASSERT_TRUE (service.armPay (host.getSession().payment.checkoutSessionId.toStdString()));
    // The page was shown before the switch: show it again, and it pays itself.
    host.getCheckoutWindow()->getBrowser()->goToURL (host.getSession().payment.checkoutUrl);
    ASSERT_TRUE (page.waitFor ("!!document.getElementById('kd-download') && !document.getElementById('kd-download').hidden"))
        << failWith ("never paid");
    EXPECT_TRUE (waitUntil ([&] { return host.getCheckoutWindow() == nullptr; }));
    EXPECT_EQ (page.text ("#kd-pill-text"), "Paid");
    EXPECT_EQ (page.text ("#export-copy"), "Payment complete. Download your full-quality WAV to this computer.");
    EXPECT_TRUE (screenshot ("07-paid"));

    // Until the paid master is saved, a file from a second launch is turned
    // down with the reason beside the download button, and "New master"
    // keeps the results rather than leave the master behind.
    const auto keepPaid = "document.getElementById('export-status').textContent === "
                          + juce::JSON::toString (juce::String::fromUTF8 ("Download your master first. It\u2019s paid for, and a new master would replace it."));
    const auto secondTrack = home.folder.getChildFile ("Second Take.wav");
    ASSERT_TRUE (writeTrack (secondTrack, 4.0));
    host.openFile (secondTrack);
    EXPECT_TRUE (page.waitFor (keepPaid)) << failWith ("a file from a second launch went unanswered");
    // The card grew by the reason: the page is fitted again.
    EXPECT_TRUE (page.waitFor ("document.documentElement.scrollHeight <= innerHeight"))
        << failWith ("the results overflow: " + page.eval (fitState).toString());
    ASSERT_TRUE (page.click ("#new-result"));
    EXPECT_TRUE (page.waitFor (keepPaid + " && document.body.getAttribute('data-step') === 'results'"))
        << failWith ("New master left the paid master");
    EXPECT_EQ (page.text ("#kd-pill-text"), "Paid");
    EXPECT_TRUE (screenshot ("07b-paid-kept"));

    // Download master, then the saved bar names the file (never its folder).
    ASSERT_TRUE (page.click ("#kd-download"));
    ASSERT_TRUE (page.waitFor ("document.body.classList.contains('kd-has-saved')")) << failWith ("never saved");
    EXPECT_EQ (page.text ("#kd-saved-name"), target.getFileName());
    EXPECT_EQ (page.text ("#kd-saved b"), "Saved on this computer");
    EXPECT_EQ (page.text ("#kd-reveal"), "Show in folder");
    EXPECT_EQ (page.text ("#kd-pill-text"), "Saved");
    EXPECT_TRUE (fitsAt ("results")) << failWith (page.eval (fitState).toString());
    EXPECT_TRUE (screenshot ("08-saved"));

    // The saved master: a WAV of the track's length at the chosen loudness.
    juce::MemoryBlock saved;
    ASSERT_TRUE (target.loadFileAsData (saved)) << target.getFullPathName();
    ASSERT_GT (saved.getSize(), 44u);
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (saved.getData()), 4), "RIFF");
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (saved.getData()) + 8, 4), "WAVE");
    EXPECT_NEAR (durationSeconds (target), trackSeconds, 0.05);
    EXPECT_NEAR (integratedLoudness (target), -11.0, 0.5);

    window.reset();
}

namespace
{
// Checkout sessions the stand-in holds for a master, and how many of them are paid.
std::pair<int, int> checkoutSessionsOf (const kestrune::test::ServiceProcess& service, const juce::String& objectKey)
{
    return kestrune::test::checkoutSessionsIn (juce::File (juce::String (service.dataFolder().string())), objectKey);
}
} // namespace

// "Open in browser instead", then the page's own checkout dialog closed with
// its ×, before and after the person pays in the browser: the payment is
// found once, with no Export pressed and no second payment page, the page
// shows it paid and the master saves. Closed before the payment, closing
// checks once and finds nothing, and the 3-second check that goes on in
// `ready` finds it. Paid before closing, either the one check on closing or
// the 3-second check of the open checkout finds it, whichever comes first
// (the session's own tests, with no 3-second check, hold the one on closing
// to finding it). The first round also closes a checkout window first: its
// "Checkout cancelled" line goes once a new checkout starts. The save dialog
// opens in Downloads, then, after "New master", where the last master was saved.
TEST (HostMasterRoad, APaymentMadeInTheBrowserAfterTheCheckoutDialogClosedIsFoundOnce)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    juce::ScopedJuceInitialiser_GUI gui;
    kestrune::test::OpenerOnPath browser;
    ASSERT_TRUE (browser.recordAddresses());

    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, 8.0));
    const auto downloads = home.folder.getChildFile ("Downloads");
    const auto masters = home.folder.getChildFile ("Masters");
    ASSERT_TRUE (downloads.createDirectory() && masters.createDirectory());
    juce::Array<juce::File> dialogFolders;
    MasterComponent::Options options;
    options.dialogs = [&] (const MasterComponent::DialogRequest& r, std::function<void (const juce::File&)> done) {
        if (! r.save)
            return done ({});
        dialogFolders.add (r.startFile.getParentDirectory());
        done (masters.getChildFile ("take " + juce::String (dialogFolders.size()) + ".wav"));
    };
    auto window = std::make_unique<RoadWindow> (std::move (options), 1440, 900);
    auto& host = window->host();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "browser-pay-failed"); };
    const auto state = [&] { return MasterSession::stateName (host.getSession().state); };
    const auto checkoutWindowUp = [&] {
        return waitUntil ([&] { return host.getCheckoutWindow() != nullptr && host.getSession().payment.checkoutUrl.isNotEmpty(); });
    };
    const auto count = [] (const juce::String& text, const juce::String& what) {
        int n = 0;
        for (int at = text.indexOf (what); at >= 0; at = text.indexOf (at + 1, what))
            ++n;
        return n;
    };

    for (const bool paysBeforeClosing : { false, true })
    {
        SCOPED_TRACE (paysBeforeClosing ? "paid, then the dialog closed" : "dialog closed, then paid");
        const auto shot = juce::String (paysBeforeClosing ? "17" : "16");
        const auto logBefore = home.logText().length();
        ASSERT_NO_FATAL_FAILURE (masterThroughThePage (page, host, track, failWith));
        const auto objectKey = host.getSession().master.objectKey;

        ASSERT_TRUE (page.click ("#checkout-open")) << failWith ("no export button");
        ASSERT_TRUE (page.waitFor ("document.getElementById('checkout-dialog').open"));
        ASSERT_TRUE (page.click ("#confirm-checkout"));
        ASSERT_TRUE (checkoutWindowUp()) << failWith ("no checkout window");

        if (! paysBeforeClosing)
        {
            // A checkout window closed unpaid: the dialog says so, until the next checkout.
            host.getCheckoutWindow()->closeButtonPressed();
            ASSERT_TRUE (page.waitFor ("document.getElementById('checkout-error').textContent === 'Checkout cancelled. Your master is still here.'"))
                << failWith ("no word of the cancelled checkout");
            ASSERT_TRUE (page.click ("#confirm-checkout"));
            ASSERT_TRUE (checkoutWindowUp()) << failWith ("no second checkout window");
        }

        ASSERT_TRUE (page.click ("#kd-in-browser"));
        ASSERT_TRUE (page.waitFor ("document.getElementById('kd-checkout-wait-text').textContent === "
                                   "'Finish paying in your browser. Kestrune picks it up here automatically.'"))
            << failWith ("no browser checkout");
        EXPECT_EQ (page.text ("#checkout-error"), "") << "only the line of the current checkout";
        EXPECT_TRUE (screenshot (shot + "a-paying-in-the-browser"));
        const auto sessionId = host.getSession().payment.checkoutSessionId.toStdString();
        EXPECT_TRUE (waitUntil ([&] { return browser.opened().contains (host.getSession().payment.checkoutUrl); }));
        const auto pay = [&] {
            return service.request ("POST", "/pay/" + sessionId + "/complete", "email=buyer%40example.com",
                                    "application/x-www-form-urlencoded").status;
        };

        if (paysBeforeClosing)
        {
            ASSERT_EQ (pay(), 303);
            // Found already, the page shows it paid and has no dialog to close.
            const auto why = page.tryClick ("#close-checkout");
            ASSERT_TRUE (why == "ok" || state() == "paid") << "cannot click #close-checkout: " << why;
        }
        else
        {
            ASSERT_TRUE (page.click ("#close-checkout"));
            ASSERT_TRUE (waitUntil ([&] { return state() == "ready"; })) << failWith ("the checkout stayed open");
            ASSERT_EQ (pay(), 303);
        }

        ASSERT_TRUE (page.waitFor (downloadShown)) << failWith ("the payment was not found");
        EXPECT_EQ (state(), "paid");
        EXPECT_EQ (page.text ("#kd-pill-text"), "Paid");
        EXPECT_EQ (page.text ("#export-copy"), "Payment complete. Download your full-quality WAV to this computer.");
        EXPECT_FALSE (page.eval ("!!document.getElementById('checkout-open')")) << "still asks to pay";
        EXPECT_FALSE (page.eval ("document.getElementById('checkout-dialog').open"));
        EXPECT_TRUE (page.waitFor (fitsDone));
        EXPECT_TRUE (screenshot (shot + "b-paid-in-the-browser"));

        const auto [sessions, paid] = checkoutSessionsOf (service, objectKey);
        EXPECT_EQ (paid, 1);
        EXPECT_EQ (sessions, paysBeforeClosing ? 1 : 2) << "the closed window's, and the one paid in the browser";
        const auto text = home.logText().substring (logBefore);
        EXPECT_EQ (count (text, "payment verified"), 1) << text;
        if (! paysBeforeClosing)
            EXPECT_TRUE (text.contains ("checkout cancelled: checking the payment once")) << text;

        ASSERT_TRUE (page.click ("#kd-download"));
        ASSERT_TRUE (page.waitFor ("document.body.classList.contains('kd-has-saved')")) << failWith ("never saved");
        EXPECT_TRUE (kestrune::master::isWavFile (masters.getChildFile ("take " + juce::String (dialogFolders.size()) + ".wav")));

        ASSERT_TRUE (page.click ("#new-result"));
        ASSERT_TRUE (page.waitFor ("document.body.getAttribute('data-step') === 'upload'")) << failWith ("no new master");
    }

    ASSERT_EQ (dialogFolders.size(), 2);
    EXPECT_EQ (dialogFolders[0], downloads);
    EXPECT_EQ (dialogFolders[1], masters) << "where the master before the new one was saved";
    window.reset();
}

// The program's window closed as a window manager closes it, with a paid
// master not saved yet: the program asks first, in its own look, and the
// question is answered with real key presses on its window. No single key
// answers it but Escape (Stay) and the focused button's Return or Space; the
// focus starts on "Save master", so Return never quits. "Save master" saves
// and then quits; a save dialog cancelled, or a save that fails, asks again,
// the failure's reason in the question. Once saved, the window closes at once.
TEST (HostMasterRoad, ClosingTheWindowAsksFirstWhileAPaidMasterIsNotSaved)
{
    const kestrune::test::WindowManagerAtoms windowManager;
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    juce::ScopedJuceInitialiser_GUI gui;
    kestrune::testing::SystemDialogDriver keys;
    ASSERT_TRUE (keys.ok());

    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, 6.0));
    const auto target = home.folder.getChildFile ("Downloads/Night Drive (Kestrune Master).wav");
    target.getParentDirectory().createDirectory();
    // What each save dialog answers, in turn (a default File: cancelled).
    std::vector<juce::File> saveAnswers;
    int saveDialogs = 0;
    juce::File proposed;
    MasterComponent::Options options;
    options.dialogs = [&] (const MasterComponent::DialogRequest& r, std::function<void (const juce::File&)> done) {
        if (! r.save)
            return done ({});
        ++saveDialogs;
        proposed = r.startFile;
        auto answer = saveAnswers.empty() ? juce::File() : saveAnswers.front();
        if (! saveAnswers.empty())
            saveAnswers.erase (saveAnswers.begin());
        done (answer);
    };
    int quits = 0;
    auto window = std::make_unique<kestrune::master::MainWindow> (unpaced (std::move (options)), [&] { ++quits; });
    auto& host = *window->getMasterComponent();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "close-failed"); };

    ASSERT_NO_FATAL_FAILURE (masterThroughThePage (page, host, track, failWith));
    ASSERT_NO_FATAL_FAILURE (payWithTheFreeCode (page, failWith));

    const auto asking = [&] { return host.getCloseQuestion() != nullptr && host.getCloseQuestion()->isShowing(); };
    const auto closeAndAsk = [&] {
        return kestrune::test::requestWindowClose (::getpid(), "Kestrune Master") && waitUntil (asking);
    };
    const auto focusedAnswer = [&] () -> juce::String {
        auto* question = host.getCloseQuestion();
        auto* focused = dynamic_cast<juce::Button*> (juce::Component::getCurrentlyFocusedComponent());
        return question != nullptr && focused != nullptr && question->isParentOf (focused) ? focused->getButtonText() : juce::String();
    };
    const auto countInLog = [&] (const juce::String& line) {
        const auto text = home.logText();
        int n = 0;
        for (int at = text.indexOf (line); at >= 0; at = text.indexOf (at + line.length(), line))
            ++n;
        return n;
    };
    // Key presses on the question's own window, as a window manager gives
    // it the focus; the focus starts on the proposed answer.
    const auto pressOnQuestion = [&] (const std::vector<KeySym>& symbols) {
        auto* question = host.getCloseQuestion();
        auto* peer = question != nullptr ? question->getPeer() : nullptr;
        if (peer == nullptr)
            return false;
        const auto id = (Window) (juce::pointer_sized_uint) peer->getNativeHandle();
        keys.focus (id);
        for (auto symbol : symbols)
        {
            keys.press (id, symbol);
            // Tab moves the focus: the next key goes where it landed.
            if (symbol == XK_Tab && ! waitUntil ([&, before = focusedAnswer()] { return focusedAnswer() != before; }))
                return false;
        }
        return true;
    };

    ASSERT_TRUE (closeAndAsk()) << failWith ("closed without asking");
    EXPECT_EQ (quits, 0);
    EXPECT_TRUE (window->isShowing());
    EXPECT_EQ (host.getCloseQuestion()->getName(), "Your master is not saved");
    const auto askedAt = host.getCloseQuestion()->getScreenBounds();
    EXPECT_TRUE (window->getScreenBounds().contains (askedAt)) << "the question stands over the window";
    // Drawn on the screen in the page's surface colour (until it draws, the
    // window shows what lay beneath it).
    EXPECT_TRUE (waitUntil ([&] { return kestrune::test::grabScreen ({ askedAt.getX() + 8, askedAt.getCentreY(), 1, 1 }).rgb == std::vector<std::uint32_t> { 0x0e0e19 }; }))
        << "the question was never drawn";
    EXPECT_TRUE (screenshot ("18-close-asked"));
    // A second close while it asks brings the same question forward.
    ASSERT_TRUE (kestrune::test::requestWindowClose (::getpid(), "Kestrune Master"));
    auto* asked = host.getCloseQuestion();
    ASSERT_TRUE (waitUntil (kestrune::test::postedCallsDone()));
    EXPECT_EQ (host.getCloseQuestion(), asked);

    // Each row: the keys pressed on a question just asked, and what follows.
    enum class Then { stillAsking, stays, asksAgainAfterTheDialog, quits };
    struct Row
    {
        const char* what;
        std::vector<KeySym> keys;
        Then then;
        juce::String focusAfter;   // stillAsking: where the focus is
    };
    const std::vector<Row> rows {
        { "the first letters of the answers, then Tab", { XK_q, XK_s, XK_Q, XK_S, XK_Tab }, Then::stillAsking, "Quit anyway" },
        { "Escape", { XK_Escape }, Then::stays, {} },
        { "Return, the save dialog cancelled", { XK_Return }, Then::asksAgainAfterTheDialog, {} },
        { "Space, the save dialog cancelled", { XK_space }, Then::asksAgainAfterTheDialog, {} },
        { "Tab to Stay, Return", { XK_Tab, XK_Tab, XK_Return }, Then::stays, {} },
        { "Tab to Quit anyway, Space", { XK_Tab, XK_space }, Then::quits, {} },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        if (! asking())
            ASSERT_TRUE (closeAndAsk());
        ASSERT_TRUE (pressOnQuestion ({})) << "the question has no window";
        ASSERT_TRUE (waitUntil ([&] { return focusedAnswer() == "Save master"; })) << "the focus is not on the proposed answer";
        const auto quitsBefore = quits;
        const auto dialogsBefore = saveDialogs;
        const auto staysBefore = countInLog ("close: staying");
        const auto againBefore = countInLog ("close: the master was not saved: asking again");
        auto* question = host.getCloseQuestion();

        ASSERT_TRUE (pressOnQuestion (row.keys));

        switch (row.then)
        {
            case Then::stillAsking:
                EXPECT_EQ (host.getCloseQuestion(), question);
                EXPECT_TRUE (asking());
                EXPECT_EQ (focusedAnswer(), row.focusAfter);
                EXPECT_EQ (saveDialogs, dialogsBefore) << "a letter asked for the save dialog";
                // Escape ends this row's question; its own row checks what Escape does.
                ASSERT_TRUE (pressOnQuestion ({ XK_Escape }));
                ASSERT_TRUE (waitUntil ([&] { return host.getCloseQuestion() == nullptr; }));
                break;
            case Then::stays:
                EXPECT_TRUE (waitUntil ([&] { return countInLog ("close: staying") == staysBefore + 1; }));
                EXPECT_EQ (host.getCloseQuestion(), nullptr);
                EXPECT_EQ (saveDialogs, dialogsBefore);
                break;
            case Then::asksAgainAfterTheDialog:
                EXPECT_TRUE (waitUntil ([&] { return countInLog ("close: the master was not saved: asking again") == againBefore + 1; }));
                EXPECT_EQ (saveDialogs, dialogsBefore + 1);
                EXPECT_TRUE (waitUntil (asking)) << "the question did not come back";
                break;
            case Then::quits:
                EXPECT_TRUE (waitUntil ([&] { return quits == quitsBefore + 1; }));
                EXPECT_EQ (saveDialogs, dialogsBefore);
                EXPECT_TRUE (home.logText().contains ("quit anyway: the paid master objectKey=" + host.getSession().master.objectKey
                                                      + " was left unsaved (paid)")) << home.logText();
                break;
        }
        EXPECT_EQ (quits, quitsBefore + (row.then == Then::quits ? 1 : 0)) << "quit where it must not";
        EXPECT_EQ (MasterSession::stateName (host.getSession().state), "paid");
    }
    EXPECT_TRUE (page.eval (downloadShown));
    const auto quitsBeforeSaving = quits;

    // A save that fails (its "folder" is a file) asks again, and says why.
    const auto notAFolder = home.folder.getChildFile ("Gone");
    ASSERT_TRUE (notAFolder.replaceWithText ("a file where the folder was"));
    saveAnswers = { notAFolder.getChildFile ("Night Drive (Kestrune Master).wav"), target };
    if (! asking())
        ASSERT_TRUE (closeAndAsk());
    ASSERT_TRUE (pressOnQuestion ({ XK_Return }));
    ASSERT_TRUE (waitUntil ([&] { return countInLog ("close: saving failed") == 1 && asking(); }))
        << failWith ("no question after the failed save");
    EXPECT_EQ (quits, quitsBeforeSaving);
    const auto reason = host.getSession().error;
    EXPECT_TRUE (reason.isNotEmpty());
    EXPECT_TRUE (host.getCloseQuestion()->getDescription().contains ("It could not be saved: " + reason)) << host.getCloseQuestion()->getDescription();
    ASSERT_TRUE (pressOnQuestion ({}));
    ASSERT_TRUE (waitUntil ([&] { return focusedAnswer() == "Save master"; })) << "the focus is not on the proposed answer";
    // The page says it too, beside "Download master".
    EXPECT_TRUE (page.waitFor ("document.getElementById('export-status').textContent === " + juce::JSON::toString (reason)))
        << failWith ("the page does not say why");
    EXPECT_TRUE (reason.contains (notAFolder.getChildFile ("Night Drive (Kestrune Master).wav").getFullPathName())) << reason;
    const auto shownAt = host.getCloseQuestion()->getScreenBounds();
    EXPECT_TRUE (waitUntil ([&] { return kestrune::test::grabScreen ({ shownAt.getX() + 8, shownAt.getCentreY(), 1, 1 }).rgb == std::vector<std::uint32_t> { 0x0e0e19 }; }));
    // Painted: two frames after the change.
    page.eval ("(window.kdPainted = false, requestAnimationFrame(() => requestAnimationFrame(() => { window.kdPainted = true; })), 0)");
    EXPECT_TRUE (page.waitFor ("window.kdPainted"));
    EXPECT_TRUE (screenshot ("18-close-asked-after-a-failed-save"));

    // Saved, then the program quits by itself.
    ASSERT_TRUE (pressOnQuestion ({ XK_Return }));
    ASSERT_TRUE (waitUntil ([&] { return quits == quitsBeforeSaving + 1; })) << failWith ("never saved and quit");
    EXPECT_EQ (MasterSession::stateName (host.getSession().state), "delivered");
    EXPECT_TRUE (kestrune::master::isWavFile (target));
    EXPECT_TRUE (home.logText().contains ("close: the master is saved: quitting")) << home.logText();
    EXPECT_EQ (host.getCloseQuestion(), nullptr);

    // Saved: nothing is at stake any more.
    ASSERT_TRUE (kestrune::test::requestWindowClose (::getpid(), "Kestrune Master"));
    EXPECT_TRUE (waitUntil ([&] { return quits == quitsBeforeSaving + 2; }));
    EXPECT_EQ (host.getCloseQuestion(), nullptr);

    // The question is answered first: "Download master" clicked in the page
    // beside it opens no save dialog (one could come over the question) and
    // is answered as cancelled; the question's own "Save master" then saves
    // a second master of the track, its save dialog proposing a free name.
    ASSERT_TRUE (page.click ("#new-result"));
    ASSERT_TRUE (page.waitFor ("document.body.getAttribute('data-step') === 'upload'")) << failWith ("no new master");
    ASSERT_NO_FATAL_FAILURE (masterThroughThePage (page, host, track, failWith));
    ASSERT_NO_FATAL_FAILURE (payWithTheFreeCode (page, failWith));
    ASSERT_TRUE (closeAndAsk());
    const auto second = target.getSiblingFile ("Night Drive (Kestrune Master) (2).wav");
    saveAnswers = { second };
    const auto dialogsBeside = saveDialogs;
    ASSERT_TRUE (page.click ("#kd-download"));
    EXPECT_TRUE (waitUntil ([&] { return countInLog ("save dialog: not shown while the close question asks") == 1; })) << home.logText();
    EXPECT_EQ (saveDialogs, dialogsBeside) << "a save dialog beside the question";
    EXPECT_TRUE (asking());
    ASSERT_TRUE (pressOnQuestion ({ XK_Return }));
    EXPECT_TRUE (waitUntil ([&] { return quits == quitsBeforeSaving + 3; })) << failWith ("never saved and quit");
    EXPECT_EQ (host.getCloseQuestion(), nullptr);
    EXPECT_EQ (proposed, second);
    EXPECT_TRUE (kestrune::master::isWavFile (second));
    window.reset();
}

// A file that holds less audio than its header announces is said to be cut
// short as soon as the page takes it, long before the session reads it for a
// master; the note leaves with that track when a complete file takes its place.
TEST (HostMasterRoad, AFileCutShortIsSaidToBeAsSoonAsItIsTaken)
{
    kestrune::test::TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    // 6 s of audio under a header that announces 5:17 (16-bit stereo frames of 4 bytes).
    const auto cut = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (cut, 6.0));
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (cut.loadFileAsData (bytes));
        const auto* start = static_cast<const char*> (bytes.getData());
        const auto data = std::search (start, start + 128, "data", "data" + 4) - start;
        ASSERT_LT (data, 128);
        const auto claimed = (juce::uint32) (317 * 44100 * 4);
        bytes.copyFrom (&claimed, (size_t) data + 4, 4);
        ASSERT_TRUE (cut.replaceWithData (bytes.getData(), bytes.getSize()));
    }
    const auto whole = home.folder.getChildFile ("Second Take.wav");
    ASSERT_TRUE (writeTrack (whole, 6.0));

    auto window = std::make_unique<RoadWindow> (MasterComponent::Options {}, 1440, 900);
    auto& host = window->host();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "cut-short-failed"); };
    const auto offered = [] (const juce::String& name) {
        return "(function(){ var b = document.getElementById('continue-flow'); return !!b && !b.hidden && !b.disabled"
               " && ((document.getElementById('original-name') || {}).textContent || '').indexOf('" + name + "') >= 0; })()";
    };
    const juce::String noteShown ("(function(){ var n = document.getElementById('kd-short'); return !!n && !n.hidden && n.getClientRects().length > 0; })()");

    host.openFile (cut);
    ASSERT_TRUE (page.waitFor (offered ("Night Drive"))) << failWith ("the track was not offered");
    ASSERT_TRUE (page.waitFor (noteShown)) << failWith ("no note");
    EXPECT_EQ (page.text ("#kd-short"), "This file holds only 0:06 of audio, though its header says 5:17: it looks cut short. The 0:06 that are there will be used.");
    EXPECT_EQ (MasterSession::stateName (host.getSession().state), "empty") << "said before the session reads the file";
    EXPECT_TRUE (home.logText().contains ("import length: Night Drive.wav holds 6.00 s of audio, its header says 317.00 s")) << home.logText();
    EXPECT_TRUE (page.waitFor (fitsDone));
    EXPECT_TRUE (screenshot ("19-track-cut-short"));

    host.openFile (whole);
    ASSERT_TRUE (page.waitFor (offered ("Second Take"))) << failWith ("the complete track was not offered");
    EXPECT_TRUE (page.waitFor ("document.getElementById('kd-short').hidden")) << failWith ("the note stayed beside a complete file");
    window.reset();
}

// A CAF file, which the browser view cannot read (WebKitGTK reads audio
// through GStreamer, and Debian 12's has no CAF reader), is taken for what it
// holds whichever way it reaches the page: put into the site's own file
// input (with its own bytes), and handed over as the command line and a
// second launch hand it (the chooser and a drop on the window take that
// road too). The page shows its true length; the session masters the
// original, so the service measures the file's own loudness.
TEST (HostMasterRoad, ACafFileIsShownAndMasteredForWhatItHolds)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    juce::ScopedJuceInitialiser_GUI gui;
    if (const auto missing = kestrune::test::missingProgram ("ffmpeg", "ffmpeg"); ! missing.empty())
        FAIL() << missing;

    // 20 s of 24-bit stereo at 48 kHz: a tone in one channel, pink noise in the other.
    const auto caf = home.folder.getChildFile ("Night Drive.caf");
    const auto made = run ({ "ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=220:sample_rate=48000:duration=20",
                             "-f", "lavfi", "-i", "anoisesrc=color=pink:sample_rate=48000:amplitude=0.2:duration=20",
                             "-filter_complex", "[0:a][1:a]amerge=inputs=2", "-c:a", "pcm_s24le", caf.getFullPathName() });
    ASSERT_TRUE (caf.existsAsFile()) << made;
    ASSERT_EQ (caf.loadFileAsString().substring (0, 4), "caff");
    const double loudness = integratedLoudness (caf);
    ASSERT_TRUE (std::isfinite (loudness));

    auto window = std::make_unique<RoadWindow> (MasterComponent::Options {}, 1440, 900);
    auto& host = window->host();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "caf-failed"); };
    ASSERT_TRUE (page.waitFor ("document.body.getAttribute('data-ready') === 'true' && !!window.KestruneMasterApp"))
        << failWith ("the page never came up");

    // What the page first says of `name`: taken, or why not.
    const auto shows = [&] (const juce::String& name) {
        juce::String seen;
        waitUntil ([&] { return (seen = takenOrRefusedBy (page, name)).isNotEmpty(); });
        return seen;
    };

    const juce::String dot (juce::CharPointer_UTF8 (" \xc2\xb7 "));
    const auto ready = [&] (const juce::String& name) { return name + " | 0:20" + dot + "Stereo" + dot + "Ready to master | 20.00"; };

    // Handed over as run.sh hands it (a second launch, the chooser and a drop
    // on the window take the same road).
    host.openFile (caf);
    ASSERT_EQ (shows ("Night Drive.caf"), ready ("Night Drive.caf")) << failWith ("the command line");

    // The file's own bytes dropped on the page's drop zone.
    page.eval ("(window.__caf = null, MasterNative.ensureImported(KestruneSession.file)"
               ".then(function (id) { return fetch('/import/' + id); }).then(function (r) { return r.blob(); })"
               ".then(function (b) { window.__caf = b; }), 'asked')");
    ASSERT_TRUE (page.waitFor ("!!window.__caf")) << failWith ("the original's bytes never came");
    EXPECT_EQ (page.eval ("window.__caf.size").toString(), juce::String (caf.getSize())) << "the page is served the original by its id";
    page.eval ("(function(){ var zone = document.querySelector('[data-drop=original]'), dt = new DataTransfer();"
               " dt.items.add(new File([window.__caf], 'Second Take.caf'));"
               " zone.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt })); return true; })()");
    EXPECT_EQ (shows ("Second Take.caf"), ready ("Second Take.caf")) << failWith ("a drop on the page's drop zone");
    EXPECT_TRUE (screenshot ("21-caf-dropped-on-the-zone"));

    // Handed over again, and mastered.
    host.openFile (caf);
    ASSERT_EQ (shows ("Night Drive.caf"), ready ("Night Drive.caf")) << failWith ("the command line again");
    EXPECT_TRUE (page.waitFor (fitsDone));
    EXPECT_TRUE (screenshot ("22-caf-ready"));
    ASSERT_NO_FATAL_FAILURE (masterTheReadyTrack (page, failWith));
    EXPECT_TRUE (screenshot ("23-caf-mastered"));

    const auto& session = host.getSession();
    EXPECT_EQ (session.track.file, caf) << "the session masters the original";
    EXPECT_NEAR (session.track.duration, 20.0, 0.1);
    EXPECT_EQ (session.track.sampleRate, 48000.0);
    EXPECT_EQ (session.track.channels, 2);
    EXPECT_NEAR (session.master.lufsBefore, loudness, 1.0) << "the service measured another file";
    EXPECT_NEAR (session.master.lufsAfter, session.master.settings.target, 1.0);
    EXPECT_TRUE (home.logText().contains ("playable copy: Night Drive.caf is written as WAV for the page")) << home.logText();
    window.reset();
}

namespace
{
// A CAF of 16-bit PCM: a quiet tone in every channel for `frames` frames, or
// with `padTo` a data chunk that runs to the end of a sparse file of that
// size (silence).
bool writePcmCaf (const juce::File& file, int channels, double rate, juce::int64 frames, juce::int64 padTo = 0)
{
    file.deleteFile();
    {
        juce::FileOutputStream out (file);
        if (! out.openedOk())
            return false;
        kestrune::test::hostile::writeCafHeader (out, rate, channels, padTo > 0 ? -1 : frames * channels * 2, false);
        if (padTo <= 0)
        {
            juce::MemoryOutputStream samples;
            for (juce::int64 i = 0; i < frames; ++i)
            {
                const auto v = (short) (2000.0 * std::sin (juce::MathConstants<double>::twoPi * 440.0 * (double) i / rate));
                for (int ch = 0; ch < channels; ++ch)
                    samples.writeShort (v);
            }
            out.write (samples.getData(), samples.getDataSize());
        }
        out.flush();
        if (out.getStatus().failed())
            return false;
    }
    return padTo <= 0 || ::truncate (file.getFullPathName().toRawUTF8(), (off_t) padTo) == 0;
}

// Files in the import cache's folder: what the program wrote there.
juce::StringArray filesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*"))
        names.add (f.getFileName() + " (" + juce::String (f.getSize()) + " bytes)");
    return names;
}
} // namespace

// Lines of the log that hold `text`.
int logLines (const kestrune::test::TempHome& home, const juce::String& text)
{
    int n = 0;
    for (const auto& line : juce::StringArray::fromLines (home.logText()))
        n += line.contains (text) ? 1 : 0;
    return n;
}

// A CAF goes to the page as a WAV copy the program writes; the person's own
// file is checked first, as itself, and a file refused costs no copy: a
// header of 200 channels is said in words (it ended the program before), and
// a file over 100 MiB is weighed in its own bytes. A copy is only ever for
// the page's own file: a WAV taken while a CAF's copy is written stays on
// the page and is what would be mastered, and quitting during a copy leaves
// no file of it.
TEST (HostMasterRoad, ACafIsCheckedAsItselfAndItsCopyIsOnlyForThePagesFile)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    juce::ScopedJuceInitialiser_GUI gui;

    const auto wide = home.folder.getChildFile ("Wide.caf");
    ASSERT_TRUE (writePcmCaf (wide, 200, 44100.0, 8820));
    const auto big = home.folder.getChildFile ("Big.caf");
    ASSERT_TRUE (writePcmCaf (big, 2, 44100.0, 0, 101 * 1048576));
    const auto tone = home.folder.getChildFile ("Tone.caf");
    ASSERT_TRUE (writePcmCaf (tone, 2, 44100.0, 44100 * 120));
    const auto wav = home.folder.getChildFile ("Other Take.wav");
    ASSERT_TRUE (writeTrack (wav, 6.0));

    auto window = std::make_unique<RoadWindow> (MasterComponent::Options {}, 1440, 900);
    auto& host = window->host();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "caf-checked-failed"); };
    ASSERT_TRUE (page.waitFor ("document.body.getAttribute('data-ready') === 'true' && !!window.KestruneMasterApp"))
        << failWith ("the page never came up");
    const auto cache = host.getImports().directory;
    const juce::String dot (juce::CharPointer_UTF8 (" \xc2\xb7 "));

    const juce::String open (juce::CharPointer_UTF8 ("\xe2\x80\x9c")), close (juce::CharPointer_UTF8 ("\xe2\x80\x9d"));
    const struct
    {
        juce::File file;
        juce::String said;
    } cases[] = {
        { wide, "refused: This file has 200 channels; choose an audio file of up to 32 channels." },
        { big, "refused: " + open + "Big.caf" + close + " is 101.0 MiB; choose an audio file up to 100 MiB." },
    };
    for (const auto& c : cases)
    {
        host.openFile (c.file);
        EXPECT_EQ (shownBy (page, c.file.getFileName(), c.said), c.said) << failWith (c.file.getFileName());
        EXPECT_TRUE (filesIn (cache).isEmpty()) << c.file.getFileName() << " left " << filesIn (cache).joinIntoString (", ");
        EXPECT_TRUE (screenshot ("24-caf-refused-" + c.file.getFileNameWithoutExtension().toLowerCase()));
    }

    // The WAV's bytes, ready to be dropped on the page's zone.
    const auto wavId = host.getImports().registerExisting (wav);
    page.eval ("(window.__wav = null, fetch('/import/" + wavId + "').then(function (r) { return r.blob(); })"
               ".then(function (b) { window.__wav = new File([b], 'Other Take.wav', { type: 'audio/wav' }); }), 'asked')");
    ASSERT_TRUE (page.waitFor ("!!window.__wav")) << failWith ("the WAV's bytes never came");

    // The program is there still and takes the next CAF; while its copy is
    // written, the WAV is dropped.
    host.openFile (tone);
    ASSERT_TRUE (waitUntil ([&] { return logLines (home, "playable copy: Tone.caf is written as WAV") == 1; })) << failWith ("no copy begun");
    page.eval ("(function(){ var zone = document.querySelector('[data-drop=original]'), dt = new DataTransfer();"
               " dt.items.add(window.__wav);"
               " zone.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt })); return true; })()");
    const auto wavShown = "Other Take.wav | 0:06" + dot + "Stereo" + dot + "Ready to master | 6.00";
    EXPECT_EQ (shownBy (page, "Other Take.wav", wavShown), wavShown) << failWith ("the WAV was not taken");
    // However far the copy had come, the page lets it go.
    EXPECT_TRUE (waitUntil ([&] { return logLines (home, "[js] dropped Tone.caf") == 1; })) << failWith ("the CAF's copy was not dropped");
    EXPECT_EQ (takenOrRefusedBy (page, "Other Take.wav"), wavShown) << failWith ("the WAV did not stay");
    page.eval ("(window.__taken = null, MasterNative.ensureImported(KestruneSession.file).then(function (id) { window.__taken = id; }), 'asked')");
    ASSERT_TRUE (page.waitFor ("!!window.__taken")) << failWith ("the page's file has no import");
    {
        const auto takenId = page.eval ("window.__taken").toString();
        const juce::ScopedLock sl (host.getImports().lock);
        const auto* taken = host.getImports().find (takenId);
        ASSERT_NE (taken, nullptr);
        EXPECT_EQ (taken->name, "Other Take.wav") << "mastering takes the page's file: " << taken->path;
    }
    for (const auto& name : filesIn (cache))
        EXPECT_FALSE (name.contains (".copy") || name.contains (".part")) << "a copy for no file of the page: " << name;

    // Taken again, and the program quits while its copy is written.
    host.openFile (tone);
    ASSERT_TRUE (waitUntil ([&] { return logLines (home, "playable copy: Tone.caf is written as WAV") == 2; })) << failWith ("no copy begun");
    window.reset();
    for (const auto& name : filesIn (cache))
        EXPECT_FALSE (name.contains (".part") || name.contains (".copy")) << "left after quitting: " << name;
}

// A 7-minute 16-bit CAF (its 24-bit copy was refused as over 100 MiB) is
// mastered for its length; its copy keeps 16 bits.
TEST (HostMasterRoad, ASevenMinuteCafIsMasteredForItsLength)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    juce::ScopedJuceInitialiser_GUI gui;
    if (const auto missing = kestrune::test::missingProgram ("ffmpeg", "ffmpeg"); ! missing.empty())
        FAIL() << missing;

    const auto caf = home.folder.getChildFile ("Long Night.caf");
    const auto made = run ({ "ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=220:sample_rate=44100:duration=420",
                             "-f", "lavfi", "-i", "anoisesrc=color=pink:sample_rate=44100:amplitude=0.05:duration=420",
                             "-filter_complex", "[0:a][1:a]amerge=inputs=2", "-c:a", "alac", "-sample_fmt", "s16p", caf.getFullPathName() });
    ASSERT_TRUE (caf.existsAsFile()) << made;
    ASSERT_EQ (caf.loadFileAsString().substring (0, 4), "caff");

    auto window = std::make_unique<RoadWindow> (MasterComponent::Options {}, 1440, 900);
    auto& host = window->host();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "caf-long-failed"); };
    ASSERT_TRUE (page.waitFor ("document.body.getAttribute('data-ready') === 'true' && !!window.KestruneMasterApp"))
        << failWith ("the page never came up");
    const juce::String dot (juce::CharPointer_UTF8 (" \xc2\xb7 "));

    host.openFile (caf);
    const auto longShown = "Long Night.caf | 7:00" + dot + "Stereo" + dot + "Ready to master | 420.00";
    ASSERT_EQ (shownBy (page, "Long Night.caf", longShown), longShown) << failWith ("the long CAF");
    {
        const auto copies = host.getImports().directory.findChildFiles (juce::File::findFiles, false, "*.copy");
        ASSERT_EQ (copies.size(), 1) << filesIn (host.getImports().directory).joinIntoString (", ");
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> copy (format.createReaderFor (copies[0].createInputStream().release(), true));
        ASSERT_NE (copy, nullptr);
        EXPECT_EQ (copy->bitsPerSample, 16u) << "a 16-bit file's copy is 16-bit";
        EXPECT_EQ (copy->lengthInSamples, 420 * 44100);
    }
    EXPECT_TRUE (page.waitFor (fitsDone));
    EXPECT_TRUE (screenshot ("25-caf-long-ready"));
    ASSERT_NO_FATAL_FAILURE (masterTheReadyTrack (page, failWith));
    EXPECT_TRUE (screenshot ("26-caf-long-mastered"));
    EXPECT_EQ (host.getSession().track.file, caf);
    EXPECT_NEAR (host.getSession().track.duration, 420.0, 0.1);
    window.reset();
}

// A file dropped on the window, as from a file manager (a real X drag and
// drop), reaches the page and is offered for settings. The window takes the
// drop and hands the file to the page as a file from the system.
TEST (HostMasterRoad, AFileDroppedOnTheWindowIsOfferedForSettings)
{
    kestrune::test::TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    const auto second = home.folder.getChildFile ("Second Take.wav");
    ASSERT_TRUE (writeTrack (second, 6.0));
    auto window = std::make_unique<RoadWindow> (MasterComponent::Options{}, 1440, 900);
    auto& host = window->host();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return what + "\n" + home.logText(); };
    ASSERT_TRUE (page.waitFor ("document.body.getAttribute('data-ready') === 'true' && !!document.getElementById('original-file')"))
        << failWith ("the page never came up");

    juce::ChildProcess drag;
    ASSERT_TRUE (drag.start (juce::StringArray { KESTRUNE_DRAG_SOURCE, second.getFullPathName(), "1700", "200", "720", "450" },
                             juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    waitUntil ([&] { return ! drag.isRunning(); });
    // GTK may warn on stderr (an accessibility bus that another program left
    // on the display and that is gone): the drag source's own word is a line.
    const auto said = drag.readAllProcessOutput();
    EXPECT_TRUE (juce::StringArray::fromLines (said).contains ("dropped")) << said;
    const bool ready = page.waitFor ("(function(){ var b = document.getElementById('continue-flow'); return !!b && !b.hidden && !b.disabled"
                                     " && ((document.getElementById('original-name') || {}).textContent || '').indexOf('Second Take') >= 0; })()");
    EXPECT_TRUE (ready) << failWith ("the dropped track was not taken");
    EXPECT_TRUE (screenshot ("09-dropped-track"));
    if (ready)
    {
        page.click ("#continue-flow");
        EXPECT_TRUE (page.waitFor ("document.body.getAttribute('data-step') === 'settings'"));
        EXPECT_TRUE (screenshot ("10-dropped-track-settings"));
    }
    window.reset();
}

namespace
{
// What a person sees of a browser view from the moment its window maps: never
// a white window before the page draws. The view's area is grabbed on every
// turn of the message loop until the page says it is ready (and the view's
// own dark colour has shown); answers the largest share of near-white pixels
// in one grab.
double whitestFrameUntilReady (juce::WebBrowserComponent& view, const juce::String& readyExpression)
{
    double whitest = 0.0;
    bool sawBackground = false, ready = false, asking = false;
    int grabs = 0;
    waitUntil ([&] {
        const auto shot = kestrune::test::grabScreen (view.getScreenBounds());
        size_t white = 0;
        for (auto p : shot.rgb)
        {
            white += ((p >> 16) & 0xff) >= 0xe0 && ((p >> 8) & 0xff) >= 0xe0 && (p & 0xff) >= 0xe0;
            sawBackground = sawBackground || p == 0x07070e;
        }
        if (! shot.rgb.empty())
        {
            ++grabs;
            whitest = std::max (whitest, (double) white / (double) shot.rgb.size());
        }
        if (! asking && ! ready)
        {
            asking = true;
            view.evaluateJavascript (readyExpression, [&] (juce::WebBrowserComponent::EvaluationResult r) {
                asking = false;
                ready = r.getResult() != nullptr && static_cast<bool> (*r.getResult());
            });
        }
        return ready && sawBackground;
    });
    waitUntil ([&] { return ! asking; });   // no answer may outlive the flags it sets
    EXPECT_TRUE (ready && sawBackground) << "ready: " << ready << ", dark background seen: " << sawBackground;
    EXPECT_GT (grabs, 0);
    return whitest;
}
} // namespace

TEST (HostMasterRoad, BrowserViewsAreDarkFromTheirFirstFrame)
{
    kestrune::test::TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;

    {
        auto window = std::make_unique<RoadWindow> (MasterComponent::Options{}, 1440, 900);
        const auto whitest = whitestFrameUntilReady (*window->host().getBrowser(),
                                                     "!!document.body && document.body.getAttribute('data-ready') === 'true'");
        EXPECT_LT (whitest, 0.02) << "a frame of the main window was " << juce::roundToInt (100 * whitest) << "% white\n" << home.logText();
    }
    {
        // An empty page shows only the view's own colour.
        CheckoutWindow checkout ("about:blank", "http://127.0.0.1:9", nullptr, nullptr, nullptr);
        ASSERT_NE (checkout.getBrowser(), nullptr);
        const auto whitest = whitestFrameUntilReady (*checkout.getBrowser(), "document.readyState === 'complete'");
        EXPECT_LT (whitest, 0.02) << "a frame of the checkout window was " << juce::roundToInt (100 * whitest) << "% white";
    }
}

// After the preview has played and paused, the stage around the disc is as it
// was before: nothing that the playback drew stays behind. The disc's own
// circle is left out (it turns, its light bands and notes orbit it, up to 385
// of the 900 design units across the canvas from its centre), and so are the
// top bar above it (its blur shows what passes beneath) and the A/B switch
// below it, whose buttons shimmer.
TEST (HostMasterRoad, APlayedPreviewLeavesNoMarksAroundTheDisc)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    juce::ScopedJuceInitialiser_GUI gui;

    const auto track = home.folder.getChildFile ("Band Take.wav");
    ASSERT_TRUE (writeBandTrack (track, 30.0));
    auto window = std::make_unique<RoadWindow> (MasterComponent::Options{}, 1440, 900);
    auto& host = window->host();
    ASSERT_NE (host.getBrowser(), nullptr);
    auto& view = *host.getBrowser();
    Page page { view };
    auto failWith = [&] (const juce::String& what) { screenshot ("marks-failed"); return what + "\n" + home.logText(); };

    ASSERT_NO_FATAL_FAILURE (masterThroughThePage (page, host, track, failWith));
    ASSERT_TRUE (playTheMaster (page)) << failWith ("the master does not play");
    const char* playing = "/Pause/i.test(document.getElementById('audio-play').getAttribute('aria-label') || '')";
    ASSERT_TRUE (page.click ("#audio-play"));
    ASSERT_TRUE (page.waitFor (juce::String ("!") + playing));

    // The stage: the disc's canvas on the screen above the A/B switch.
    const auto box = page.eval ("(function(){ var r = document.getElementById('engine').getBoundingClientRect();"
                                " var bottom = r.bottom, ab = document.getElementById('compare-master');"
                                // WebKit gives boxes under CSS zoom unzoomed: scaled here by the zoom of the element and its ancestors.
                                " var zoom = function (e) { var z = 1; for (; e && e.nodeType === 1; e = e.parentElement) z *= parseFloat(getComputedStyle(e).zoom) || 1; return z; };"
                                " for (var n = ab; n && n !== document.body; n = n.parentElement) {"
                                "   var t = n.getBoundingClientRect().top * zoom(n); if (t > r.top + r.height / 2) bottom = Math.min(bottom, t); }"
                                " var bar = document.getElementById('kd-top'), top = Math.max(r.top, bar ? bar.getBoundingClientRect().bottom : 0);"
                                " return [r.left, r.top, r.width, r.height, top - r.top, bottom - top]; })()");
    ASSERT_TRUE (box.isArray() && box.size() == 6) << juce::JSON::toString (box);
    const auto origin = view.getScreenPosition();
    const juce::Rectangle<double> canvas (origin.x + (double) box[0], origin.y + (double) box[1], (double) box[2], (double) box[3]);
    const auto stage = canvas.withTrimmedTop ((double) box[4]).withHeight ((double) box[5]).getSmallestIntegerContainer();
    ASSERT_FALSE (stage.isEmpty());
    const auto centre = canvas.getCentre();
    const double discRadius = 385.0 / 900.0 * std::min (canvas.getWidth(), canvas.getHeight()) + 4.0;

    // The disc shows the master at rest: its change of mode and its reveal over.
    auto settle = [&] {
        EXPECT_TRUE (page.waitFor ("document.body.getAttribute('data-mode') === 'master'"
                                   " && document.body.getAttribute('data-mode-settled') === 'true'"))
            << failWith ("the stage did not settle");
    };
    settle();
    const auto before = kestrune::test::grabScreen (stage);
    screenshot ("marks-before-playback");

    page.click ("#audio-play");
    EXPECT_TRUE (page.waitFor ("(function(){ var t = document.getElementById('time').textContent.split(' / ')[0].split(':');"
                               " return +t[0] * 60 + +t[1] >= 6; })()")) << failWith ("the preview did not play");
    screenshot ("marks-during-playback");
    page.click ("#audio-play");
    ASSERT_TRUE (page.waitFor (juce::String ("!") + playing));
    settle();
    const auto after = kestrune::test::grabScreen (stage);
    screenshot ("marks-after-playback");

    ASSERT_EQ (before.rgb.size(), after.rgb.size());
    int changed = 0, outside = 0;
    juce::Rectangle<int> where;
    for (int y = stage.getY(); y < stage.getBottom(); ++y)
        for (int x = stage.getX(); x < stage.getRight(); ++x)
        {
            if (juce::Point<double> (x + 0.5, y + 0.5).getDistanceFrom (centre) <= discRadius)
                continue;
            ++outside;
            const auto a = before.at (x, y), b = after.at (x, y);
            int most = 0;
            for (int shift : { 0, 8, 16 })
                most = std::max (most, std::abs ((int) ((a >> shift) & 0xff) - (int) ((b >> shift) & 0xff)));
            if (most > 24)
            {
                ++changed;
                where = where.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : where.getUnion ({ x, y, 1, 1 });
            }
        }
    ASSERT_GT (outside, 4000);
    EXPECT_LT (changed, outside / 500) << changed << " of " << outside << " pixels around the disc changed, within "
                                       << where.toString() << " (stage " << stage.toString() << ")";
    window.reset();
}

namespace
{
// The web helpers this test program has started for its browser views, running.
std::vector<pid_t> webHelpers()
{
    std::vector<pid_t> out;
    for (const auto& [pid, info] : kestrune::testing::descendantsOf (::getpid()))
        if (info.parent == ::getpid() && kestrune::testing::isWebHelper (info) && kestrune::testing::isRunning (pid))
            out.push_back (pid);
    return out;
}

// The main view's helper, while it is the only browser view with one.
pid_t mainViewHelper()
{
    const auto helpers = webHelpers();
    EXPECT_EQ (helpers.size(), 1u) << "the main view's helper is not the only one";
    return helpers.size() == 1 ? helpers.front() : 0;
}

// Log lines of the page that contain `text`.
int pageLines (const kestrune::test::TempHome& home, const juce::String& text)
{
    int n = 0;
    for (const auto& l : juce::StringArray::fromLines (home.logText()))
        n += l.contains ("[js] " + text) ? 1 : 0;
    return n;
}

// Ends the main view's helper as a crash would and waits for the page loaded
// in its place to say that it shows the session (in `state`) again.
bool pageComesBackAfterItsHelperEnds (pid_t helper, const kestrune::test::TempHome& home, const juce::String& state)
{
    auto count = [&] { return pageLines (home, "page shows the session again: " + state + " "); };
    const int before = count();
    if (helper <= 0 || ::kill (helper, SIGKILL) != 0)
        return false;
    return waitUntil ([&] { return count() > before; });
}
} // namespace

// The main view's browser process ends (a crash, here a kill) while a master
// is on screen, and again while its checkout is open: each time the page
// loaded in its place shows the master as it was (its preview, numbers and
// settings, not the upload step), and then the checkout step waiting for the
// payment, which it goes on to follow.
TEST (HostMasterRoad, AnUnpaidMasterComesBackWhenThePagesBrowserProcessIsReplaced)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    juce::ScopedJuceInitialiser_GUI gui;

    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, 12.0));
    auto window = std::make_unique<RoadWindow> (MasterComponent::Options {}, 1440, 900);
    auto& host = window->host();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "again-failed"); };
    const auto fitted = [&] { return page.waitFor (fitsDone) && page.eval (fitState).toString() == "ok results"; };

    ASSERT_NO_FATAL_FAILURE (masterThroughThePage (page, host, track, failWith));
    ASSERT_TRUE (fitted()) << failWith (page.eval (fitState).toString());
    const auto shownBefore = page.text ("#result-stage");
    const auto previewBefore = page.text ("#ab-note");
    EXPECT_TRUE (screenshot ("11-ready-before-helper-ends"));

    ASSERT_TRUE (pageComesBackAfterItsHelperEnds (mainViewHelper(), home, "ready")) << failWith ("the page did not come back");
    ASSERT_TRUE (page.waitFor (resultsShown)) << failWith ("not on the results");
    EXPECT_EQ (page.text ("#kd-pill-text"), "Master ready");
    EXPECT_EQ (page.text ("#result-stage"), shownBefore);
    EXPECT_EQ (page.text ("#ab-note"), previewBefore);
    EXPECT_TRUE (fitted()) << failWith (page.eval (fitState).toString());
    // The preview plays again.
    ASSERT_TRUE (playTheMaster (page)) << failWith ("the master does not play");
    EXPECT_TRUE (page.waitFor ("document.getElementById('time').textContent.split(' / ')[0] !== '0:00'"))
        << failWith ("the preview did not play");
    page.click ("#audio-play");
    EXPECT_TRUE (screenshot ("12-ready-after-helper-ends"));

    // Checkout in the checkout window; the page's process ends meanwhile.
    const auto helper = mainViewHelper();
    ASSERT_TRUE (page.click ("#checkout-open"));
    ASSERT_TRUE (page.waitFor ("document.getElementById('checkout-dialog').open"));
    ASSERT_TRUE (page.click ("#confirm-checkout"));
    ASSERT_TRUE (waitUntil ([&] { return host.getCheckoutWindow() != nullptr && host.getSession().payment.checkoutUrl.isNotEmpty(); }))
        << failWith ("no checkout window");
    ASSERT_TRUE (pageComesBackAfterItsHelperEnds (helper, home, "checkout")) << failWith ("the page did not come back in checkout");
    EXPECT_TRUE (page.waitFor ("document.getElementById('checkout-dialog').open && !document.getElementById('kd-checkout-wait').hidden"))
        << failWith ("no checkout step");
    EXPECT_EQ (page.text ("#kd-checkout-wait-text"), "Complete the payment in the checkout window. Payments are handled by Stripe.");
    EXPECT_EQ (page.text ("#kd-pill-text"), "Checkout");
    EXPECT_NE (host.getCheckoutWindow(), nullptr) << "the checkout window stays";
    // A file from a second launch waits for the checkout, and the page says why.
    const auto second = home.folder.getChildFile ("Second Take.wav");
    ASSERT_TRUE (writeTrack (second, 4.0));
    host.openFile (second);
    EXPECT_TRUE (page.waitFor ("document.getElementById('checkout-error').textContent === "
                               + juce::JSON::toString (juce::String::fromUTF8 ("Finish or cancel the checkout first. A new track would replace the master you\u2019re paying for."))))
        << failWith ("the second file went unanswered");
    EXPECT_TRUE (waitUntil ([&] { return home.logText().contains ("[js] refused Second Take.wav: Finish or cancel the checkout first."); }));
    // Whole inside the dialog; the checkout window is set aside for the photograph.
    EXPECT_TRUE (page.waitFor ("(function(){ var d = document.getElementById('checkout-dialog'), e = document.getElementById('checkout-error');"
                               " var a = d.getBoundingClientRect(), b = e.getBoundingClientRect();"
                               " return b.height > 0 && b.top >= a.top && b.bottom <= a.bottom && d.scrollHeight <= d.clientHeight; })()"))
        << failWith ("the reason does not show whole in the checkout dialog");
    host.getCheckoutWindow()->setTopLeftPosition (1460, 0);
    EXPECT_TRUE (screenshot ("13-checkout-after-helper-ends"));

    // Paid in the checkout window: the page loaded again follows.
    ASSERT_TRUE (service.armPay (host.getSession().payment.checkoutSessionId.toStdString()));
    host.getCheckoutWindow()->getBrowser()->goToURL (host.getSession().payment.checkoutUrl);
    ASSERT_TRUE (page.waitFor (downloadShown)) << failWith ("never paid");
    EXPECT_EQ (page.text ("#kd-pill-text"), "Paid");
    EXPECT_FALSE (page.eval ("document.getElementById('checkout-dialog').open"));
    window.reset();
}

// Mastered and paid, not saved yet, the page's process ends: the page loaded
// in its place shows the master with "Download master", turns a new track
// down with the reason, and saves the very WAV that a run without the loss
// saves.
TEST (HostMasterRoad, APaidMasterComesBackWithDownloadAndSavesTheSameWav)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    juce::ScopedJuceInitialiser_GUI gui;

    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, 12.0));

    // A run without the loss: the same track and settings through the same
    // native functions, paid with the same free code and saved.
    const auto reference = home.folder.getChildFile ("reference.wav");
    {
        MasterComponent::Options options;
        options.showBrowser = false;
        options.dialogs = [reference] (const MasterComponent::DialogRequest&, std::function<void (const juce::File&)> done) { done (reference); };
        MasterComponent natives (std::move (options));
        auto call = [&] (const char* name, const juce::Array<juce::var>& args = {}) {
            juce::var answer;
            bool answered = false;
            natives.invokeNative (name, args, [&] (const juce::var& v) { answer = v; answered = true; });
            EXPECT_TRUE (waitUntil ([&] { return answered; })) << name;
            return answer;
        };
        auto reaches = [&] (const juce::String& state) {
            return waitUntil ([&] { return MasterSession::stateName (natives.getSession().state) == state; });
        };
        natives.openFile (track);
        call ("master_useImport", { call ("master_getState")["open"]["id"] });
        ASSERT_TRUE (reaches ("loaded"));
        call ("master_start");
        ASSERT_TRUE (reaches ("ready")) << natives.getSession().error;
        call ("master_checkout", { "FREEMASTER" });
        ASSERT_TRUE (reaches ("paid")) << natives.getSession().error;
        call ("master_download");
        ASSERT_TRUE (reaches ("delivered")) << natives.getSession().error;
    }
    juce::MemoryBlock expected;
    ASSERT_TRUE (reference.loadFileAsData (expected));
    ASSERT_GT (expected.getSize(), 44u);

    const auto target = home.folder.getChildFile ("Downloads/Night Drive (Kestrune Master).wav");
    auto window = std::make_unique<RoadWindow> (savingTo (target), 1440, 900);
    auto& host = window->host();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "again-failed"); };

    ASSERT_NO_FATAL_FAILURE (masterThroughThePage (page, host, track, failWith));
    ASSERT_NO_FATAL_FAILURE (payWithTheFreeCode (page, failWith));
    const auto shownBefore = page.text ("#result-stage");
    // The service's key of the paid master: the same WAV could come from a
    // master made again, a different key cannot.
    const auto paidKey = host.getSession().master.objectKey;
    ASSERT_TRUE (paidKey.isNotEmpty());
    EXPECT_TRUE (screenshot ("14-paid-before-helper-ends"));

    ASSERT_TRUE (pageComesBackAfterItsHelperEnds (mainViewHelper(), home, "paid")) << failWith ("the page did not come back");
    EXPECT_EQ (host.getSession().master.objectKey, paidKey) << "the master changed with the page";
    ASSERT_TRUE (page.waitFor (resultsShown + juce::String (" && ") + downloadShown)) << failWith ("no download");
    EXPECT_EQ (page.text ("#kd-pill-text"), "Paid");
    EXPECT_EQ (page.text ("#export-copy"), "Payment complete. Download your full-quality WAV to this computer.");
    EXPECT_EQ (page.text ("#result-stage"), shownBefore);
    EXPECT_TRUE (page.waitFor (fitsDone) && page.eval (fitState).toString() == "ok results") << failWith (page.eval (fitState).toString());
    EXPECT_TRUE (screenshot ("15-paid-after-helper-ends"));

    // A file from a second launch is turned down with the reason, beside the button.
    const auto second = home.folder.getChildFile ("Second Take.wav");
    ASSERT_TRUE (writeTrack (second, 4.0));
    host.openFile (second);
    EXPECT_TRUE (page.waitFor ("document.getElementById('export-status').textContent === "
                               + juce::JSON::toString (juce::String::fromUTF8 ("Download your master first. It\u2019s paid for, and a new master would replace it."))))
        << failWith ("the second file went unanswered");
    EXPECT_EQ (MasterSession::stateName (host.getSession().state), "paid");

    ASSERT_TRUE (page.click ("#kd-download"));
    ASSERT_TRUE (page.waitFor ("document.body.classList.contains('kd-has-saved')")) << failWith ("never saved");
    juce::MemoryBlock saved;
    ASSERT_TRUE (target.loadFileAsData (saved)) << target.getFullPathName();
    EXPECT_TRUE (saved == expected) << "saved " << saved.getSize() << " bytes, a run without the loss saved " << expected.getSize();
    EXPECT_EQ (host.getSession().master.objectKey, paidKey) << "saved another master than the one paid for";
    window.reset();
}

// Paid, not saved, the page is loaded again (as its old menu's Reload did):
// it shows the master with "Download master". Then the track's file goes and
// the page is loaded again: the master cannot be shown, yet "Download master"
// is there and saves it, and the saved file's bar follows.
TEST (HostMasterRoad, APaidMasterSurvivesAReloadEvenWhenItsTrackIsGone)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    juce::ScopedJuceInitialiser_GUI gui;

    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, 12.0));
    const auto target = home.folder.getChildFile ("Downloads/Night Drive (Kestrune Master).wav");
    auto window = std::make_unique<RoadWindow> (savingTo (target), 1440, 900);
    auto& host = window->host();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "reload-failed"); };

    ASSERT_NO_FATAL_FAILURE (masterThroughThePage (page, host, track, failWith));
    ASSERT_NO_FATAL_FAILURE (payWithTheFreeCode (page, failWith));

    const auto shown = pageLines (home, "page shows the session again: paid Night Drive.wav");
    host.getBrowser()->refresh();
    ASSERT_TRUE (waitUntil ([&] { return pageLines (home, "page shows the session again: paid Night Drive.wav") > shown; }))
        << failWith ("the reloaded page did not show the master");
    ASSERT_TRUE (page.waitFor (resultsShown + juce::String (" && ") + downloadShown)) << failWith ("no download after the reload");
    EXPECT_EQ (page.text ("#kd-pill-text"), "Paid");

    ASSERT_TRUE (track.deleteFile());
    const auto notShown = pageLines (home, "page could not show the session again");
    host.getBrowser()->refresh();
    ASSERT_TRUE (waitUntil ([&] { return pageLines (home, "page could not show the session again") > notShown; }))
        << failWith ("the reloaded page did not notice the track was gone");
    ASSERT_TRUE (page.waitFor ("!document.getElementById('kd-keep').hidden && document.getElementById('kd-keep').contains(document.getElementById('kd-download'))"))
        << failWith ("no download for the master whose track is gone");
    EXPECT_EQ (page.text ("#kd-download"), "Download master");
    EXPECT_EQ (page.text ("#kd-pill-text"), "Paid");
    EXPECT_TRUE (screenshot ("16-paid-track-gone-after-reload"));

    ASSERT_TRUE (page.click ("#kd-download"));
    ASSERT_TRUE (page.waitFor ("document.body.classList.contains('kd-has-saved')")) << failWith ("never saved");
    EXPECT_GT (target.getSize(), 44);
    EXPECT_EQ (MasterSession::stateName (host.getSession().state), "delivered");
    EXPECT_EQ (page.text ("#kd-saved-name"), target.getFileName());
    EXPECT_TRUE (screenshot ("17-paid-track-gone-saved"));
    window.reset();
}

namespace
{
const char* const inBrowserLine = "'Finish paying in your browser. Kestrune picks it up here automatically.'";
const char* const keptButton = "#kd-kept .kd-kept-download";
const char* const keptShown = "(function(){ var b = document.querySelector('#kd-kept .kd-kept-download');"
                              " var box = document.getElementById('kd-keep');"
                              " return !!b && !box.hidden && b.getClientRects().length > 0; })()";
const char* const keptSaved = "/is saved on this computer as/.test((document.querySelector('#kd-kept .kd-kept-copy') || {}).textContent || '')";

// The page's checkout, up to its payment page in the checkout window: the
// checkout session's id.
juce::String startCheckoutInTheWindow (Page& page, MasterComponent& host, const std::function<juce::String (const juce::String&)>& failWith)
{
    if (! page.eval ("document.getElementById('checkout-dialog').open"))
    {
        EXPECT_TRUE (page.waitFor ("!!document.getElementById('checkout-open')")) << failWith ("no export button");
        page.click ("#checkout-open");
        EXPECT_TRUE (page.waitFor ("document.getElementById('checkout-dialog').open")) << failWith ("no checkout dialog");
    }
    page.click ("#confirm-checkout");
    const bool up = waitUntil ([&] { return host.getCheckoutWindow() != nullptr && host.getSession().payment.checkoutUrl.isNotEmpty(); });
    EXPECT_TRUE (up) << failWith ("no checkout window");
    return up ? host.getSession().payment.checkoutSessionId : juce::String();
}

// "Open in browser instead", then the page's checkout dialog closed with its
// ×: the checkout is left, its payment page still open in the browser.
void leaveThePageInTheBrowser (Page& page, MasterComponent& host, const std::function<juce::String (const juce::String&)>& failWith)
{
    ASSERT_TRUE (page.click ("#kd-in-browser"));
    ASSERT_TRUE (page.waitFor ("document.getElementById('kd-checkout-wait-text').textContent === " + juce::String (inBrowserLine)))
        << failWith ("no browser checkout");
    ASSERT_TRUE (page.click ("#close-checkout"));
    ASSERT_TRUE (waitUntil ([&] { return host.getSession().state == MasterSession::ready; })) << failWith ("the checkout stayed open");
}

// The person pays on a payment page in the browser (its Pay button's form).
kestrune::test::ServiceProcess::Reply payInTheBrowser (const kestrune::test::ServiceProcess& service, const juce::String& sessionId)
{
    return service.request ("POST", "/pay/" + sessionId.toStdString() + "/complete", "email=buyer%40example.com",
                            "application/x-www-form-urlencoded");
}

// Where the payment-page tests start: a track mastered in the program's own
// window against the stand-in service, with the browser's openings recorded
// and the master's save going to the person's Downloads.
struct PaymentPages
{
    kestrune::test::ServiceProcess service;
    std::unique_ptr<kestrune::test::TempHome> home;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    kestrune::test::OpenerOnPath browser;
    juce::File target;
    std::unique_ptr<RoadWindow> window;
    std::unique_ptr<Page> page;
    std::function<juce::String (const juce::String&)> failWith;

    void master (const juce::String& shot)
    {
        ASSERT_TRUE (service.ok()) << service.error();
        home = std::make_unique<kestrune::test::TempHome> (service.baseUrl());
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        ASSERT_TRUE (browser.recordAddresses());

        const auto track = home->folder.getChildFile ("Night Drive.wav");
        ASSERT_TRUE (writeTrack (track, 8.0));
        target = home->folder.getChildFile ("Downloads/Night Drive (Kestrune Master).wav");
        window = std::make_unique<RoadWindow> (savingTo (target), 1440, 900);
        ASSERT_NE (window->host().getBrowser(), nullptr);
        page.reset (new Page { *window->host().getBrowser() });
        failWith = [this, shot] (const juce::String& what) { return whatThePageShows (*page, *home, what, shot); };
        ASSERT_NO_FATAL_FAILURE (masterThroughThePage (*page, window->host(), track, failWith));
    }
};
} // namespace

// As a person did: Export → Complete checkout → "Open in browser instead"
// (page A) → the dialog closed → Export → Complete checkout (window B) → B
// closed → A paid in the browser → Export → Complete checkout. Making B
// ended A, so A's Pay takes no money and says why; the last checkout checks
// A and B and opens C, which the person pays. One payment, and it downloads.
TEST (HostMasterRoad, APageLeftInTheBrowserTakesNoMoneyOnceANewerOneIsOpened)
{
    PaymentPages scene;
    ASSERT_NO_FATAL_FAILURE (scene.master ("pages-a-b-failed"));
    auto& service = scene.service; auto& browser = scene.browser; const auto& target = scene.target;
    auto& window = scene.window; auto& host = scene.window->host(); auto& page = *scene.page; auto& failWith = scene.failWith;
    const auto key = host.getSession().master.objectKey;

    const auto a = startCheckoutInTheWindow (page, host, failWith);
    ASSERT_NO_FATAL_FAILURE (leaveThePageInTheBrowser (page, host, failWith));
    ASSERT_TRUE (waitUntil ([&] { return browser.opened().size() == 1; }));

    const auto b = startCheckoutInTheWindow (page, host, failWith);
    ASSERT_TRUE (b.isNotEmpty() && b != a);
    host.getCheckoutWindow()->closeButtonPressed();
    ASSERT_TRUE (page.waitFor ("document.getElementById('checkout-error').textContent === 'Checkout cancelled. Your master is still here.'"))
        << failWith ("no word of the cancelled checkout");

    const auto refused = payInTheBrowser (service, a);
    EXPECT_EQ (refused.status, 409) << "page A took money after B was opened";
    EXPECT_NE (refused.body.find ("replaced by a newer one for the same master"), std::string::npos) << refused.body;
    EXPECT_NE (refused.body.find ("nothing was charged"), std::string::npos) << refused.body;

    const auto c = startCheckoutInTheWindow (page, host, failWith);
    ASSERT_TRUE (c.isNotEmpty() && c != a && c != b);
    ASSERT_TRUE (service.armPay (c.toStdString()));
    host.getCheckoutWindow()->getBrowser()->goToURL (host.getSession().payment.checkoutUrl);
    ASSERT_TRUE (page.waitFor (downloadShown)) << failWith ("never paid");
    EXPECT_EQ (host.getSession().payment.checkoutSessionId, c);
    EXPECT_EQ (checkoutSessionsOf (service, key), std::make_pair (3, 1)) << "one payment for the one the person meant";

    ASSERT_TRUE (page.click ("#kd-download"));
    ASSERT_TRUE (page.waitFor ("document.body.classList.contains('kd-has-saved')")) << failWith ("never saved");
    EXPECT_TRUE (kestrune::master::isWavFile (target));
    window.reset();
}

// Page A left in the browser, then "Adjust" and a new master; A is paid.
// The program finds it within seconds and says so: the earlier master gets
// its own "Download master" beside the new one, which stays the person's
// to pay for or not. It saves the master paid for (its object key).
TEST (HostMasterRoad, APaymentOnAnEarlierMastersPageIsHonoured)
{
    PaymentPages scene;
    ASSERT_NO_FATAL_FAILURE (scene.master ("earlier-master-failed"));
    auto& service = scene.service; auto& home = *scene.home; const auto& target = scene.target;
    auto& window = scene.window; auto& host = scene.window->host(); auto& page = *scene.page; auto& failWith = scene.failWith;
    const auto paidKey = host.getSession().master.objectKey;
    const auto a = startCheckoutInTheWindow (page, host, failWith);
    ASSERT_NO_FATAL_FAILURE (leaveThePageInTheBrowser (page, host, failWith));

    ASSERT_TRUE (page.click ("#adjust-result"));
    ASSERT_TRUE (page.waitFor ("document.body.getAttribute('data-step') === 'settings'")) << failWith ("no settings");
    ASSERT_TRUE (page.click ("#start-mastering"));
    ASSERT_TRUE (waitUntil ([&] { return host.getSession().state == MasterSession::ready && host.getSession().master.objectKey != paidKey; }))
        << failWith ("no new master");
    ASSERT_TRUE (page.waitFor (resultsShown)) << failWith ("no results");
    const auto newKey = host.getSession().master.objectKey;

    ASSERT_EQ (payInTheBrowser (service, a).status, 303);
    ASSERT_TRUE (page.waitFor (keptShown)) << failWith ("the payment was not found");
    EXPECT_TRUE (page.eval ("document.querySelector('#kd-kept .kd-kept-copy').textContent").toString()
                     .startsWith (juce::String::fromUTF8 ("Your earlier master of \u201cNight Drive.wav\u201d is paid for and not saved yet. Download it before ")));
    EXPECT_EQ (page.text ("#kd-pill-text"), "Master ready") << "the new master goes on as it was";
    EXPECT_TRUE (page.eval ("!!document.getElementById('checkout-open')")) << "the new master is still to pay for";
    EXPECT_TRUE (home.logText().contains ("payment found for an earlier master objectKey=" + paidKey)) << home.logText();
    EXPECT_TRUE (page.waitFor (fitsDone) && page.eval (fitState).toString() == "ok results") << failWith (page.eval (fitState).toString());
    EXPECT_TRUE (screenshot ("19-earlier-master-paid"));

    ASSERT_TRUE (page.click (keptButton));
    ASSERT_TRUE (page.waitFor (keptSaved)) << failWith ("never saved");
    EXPECT_TRUE (kestrune::master::isWavFile (target));
    EXPECT_TRUE (home.logText().contains ("downloaded the kept master objectKey=" + paidKey + ": saved " + juce::String (target.getSize()) + " bytes"))
        << home.logText();
    EXPECT_EQ (checkoutSessionsOf (service, paidKey), std::make_pair (1, 1));
    EXPECT_EQ (checkoutSessionsOf (service, newKey), std::make_pair (0, 0));
    EXPECT_EQ (host.getSession().state, MasterSession::ready);
    EXPECT_TRUE (screenshot ("20-earlier-master-saved"));
    window.reset();
}

// Page A left in the browser; the next Export's checkout session is slow to
// be made, and A is paid meanwhile. The payment found wins: the master is
// paid with A, no second page is made, and "Download master" saves it.
TEST (HostMasterRoad, APaymentFoundWhileANewCheckoutIsMadeWins)
{
    PaymentPages scene;
    ASSERT_NO_FATAL_FAILURE (scene.master ("race-failed"));
    auto& service = scene.service; auto& home = *scene.home; const auto& target = scene.target;
    auto& window = scene.window; auto& host = scene.window->host(); auto& page = *scene.page; auto& failWith = scene.failWith;
    const auto key = host.getSession().master.objectKey;
    const auto a = startCheckoutInTheWindow (page, host, failWith);
    ASSERT_NO_FATAL_FAILURE (leaveThePageInTheBrowser (page, host, failWith));

    ASSERT_TRUE (service.setFault (R"({"method":"POST","path":"/api/checkout/session","mode":"delay","delayMs":6000})"));
    const auto logBefore = home.logText().length();
    ASSERT_TRUE (page.click ("#checkout-open"));
    ASSERT_TRUE (page.waitFor ("document.getElementById('checkout-dialog').open"));
    ASSERT_TRUE (page.click ("#confirm-checkout"));
    ASSERT_TRUE (waitUntil ([&] { return home.logText().substring (logBefore).contains ("/api/checkout/session"); }))
        << failWith ("no new checkout session asked for");
    ASSERT_EQ (payInTheBrowser (service, a).status, 303);

    ASSERT_TRUE (page.waitFor (downloadShown)) << failWith ("the payment was not found");
    // The slow answer (the site names A as the paid session) changes nothing.
    ASSERT_TRUE (waitUntil ([&] { return home.logText().substring (logBefore).contains ("http -> 409"); })) << home.logText();
    ASSERT_TRUE (waitUntil (kestrune::test::postedCallsDone()));
    EXPECT_EQ (host.getSession().state, MasterSession::paid);
    EXPECT_EQ (host.getSession().payment.checkoutSessionId, a);
    EXPECT_EQ (host.getCheckoutWindow(), nullptr) << "a payment page for a paid master";
    EXPECT_EQ (checkoutSessionsOf (service, key), std::make_pair (1, 1));
    EXPECT_EQ (page.text ("#kd-pill-text"), "Paid");

    ASSERT_TRUE (page.click ("#kd-download"));
    ASSERT_TRUE (page.waitFor ("document.body.classList.contains('kd-has-saved')")) << failWith ("never saved");
    EXPECT_TRUE (kestrune::master::isWavFile (target));
    window.reset();
}

//==============================================================================
// A program that is ended from outside: this test program again, started
// with KESTRUNE_ROAD_CHILD, runs the child test below in the real view and
// says on its standard output how far it got, then waits to be killed (or,
// for "quit", closes by itself).
namespace
{
class RoadChild final : public ::testing::Test
{
    void TestBody() override
    {
        const juce::String mode = std::getenv ("KESTRUNE_ROAD_CHILD");
        const juce::File track (juce::String (std::getenv ("KESTRUNE_ROAD_TRACK")));
        juce::ScopedJuceInitialiser_GUI gui;
        auto window = std::make_unique<RoadWindow> (MasterComponent::Options {}, 1440, 900);
        auto& host = window->host();
        ASSERT_NE (host.getBrowser(), nullptr);
        Page page { *host.getBrowser() };
        auto failWith = [&] (const juce::String& what) {
            screenshot ("road-child-failed");
            return what + " (step " + page.eval ("document.body.getAttribute('data-step')").toString() + ")";
        };

        // "choosing": the page's file dialog opened, and left open until killed.
        if (mode == "choosing")
        {
            ASSERT_TRUE (page.waitFor ("document.body.getAttribute('data-step') === 'upload'")) << failWith ("no upload step");
            ASSERT_TRUE (page.click ("label.file-label"));
            std::printf ("CHOOSING\n");
            std::fflush (stdout);
            pumpUntil ([] { return false; });   // until killed (or the test's own limit)
            return;
        }

        ASSERT_NO_FATAL_FAILURE (masterThroughThePage (page, host, track, failWith));
        const auto key = host.getSession().master.objectKey;
        const auto id = startCheckoutInTheWindow (page, host, failWith);
        ASSERT_TRUE (id.isNotEmpty());

        // "saving": paid, then its save dialog opened, and left open until killed.
        if (mode == "paid" || mode == "saving")
        {
            // Paid in the checkout window, as a click on Pay does.
            auto options = juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inPostData).withConnectionTimeoutMs (10000);
            auto armed = juce::URL (juce::String (std::getenv ("KESTRUNE_API_BASE")) + "/__test/checkout/" + id + "/autopay")
                             .withPOSTData ("armed=1").createInputStream (options);
            ASSERT_NE (armed, nullptr);
            host.getCheckoutWindow()->getBrowser()->goToURL (host.getSession().payment.checkoutUrl);
            ASSERT_TRUE (page.waitFor (downloadShown)) << failWith ("never paid");
            std::printf ("PAID %s\n", key.toRawUTF8());
            if (mode == "saving")
                ASSERT_TRUE (page.click ("#kd-download"));
        }
        else
        {
            ASSERT_NO_FATAL_FAILURE (leaveThePageInTheBrowser (page, host, failWith));
            std::printf ("LEFT %s %s\n", id.toRawUTF8(), key.toRawUTF8());
        }
        std::fflush (stdout);

        if (mode == "quit")
        {
            window.reset();
            return;
        }
        pumpFor (600000);   // until killed
    }
};

// Runs this program as the child above; its standard output goes to `out`.
pid_t startRoadChild (const juce::String& mode, const juce::File& track, const juce::File& out)
{
    ::setenv ("KESTRUNE_ROAD_CHILD", mode.toRawUTF8(), 1);
    ::setenv ("KESTRUNE_ROAD_TRACK", track.getFullPathName().toRawUTF8(), 1);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int fd = ::open (out.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2 (fd, 1);
        ::execl ("/proc/self/exe", "road-child", "--gtest_filter=HostMasterRoadChild.*", (char*) nullptr);
        ::_exit (127);
    }
    ::unsetenv ("KESTRUNE_ROAD_CHILD");
    ::unsetenv ("KESTRUNE_ROAD_TRACK");
    return pid;
}

// The line of the child's output that starts with `word`, split at spaces, once it is there.
juce::StringArray childSaid (const juce::File& out, const juce::String& word, pid_t child)
{
    juce::StringArray said;
    waitUntil ([&] {
        for (const auto& line : juce::StringArray::fromLines (out.loadFileAsString()))
            if (line.startsWith (word + " "))
                said = juce::StringArray::fromTokens (line, " ", "");
        return ! said.isEmpty() || ::waitpid (child, nullptr, WNOHANG) == child;
    });
    return said;
}

// A child program masters `track` and pays for it in its checkout window,
// then is killed (SIGKILL, as a crash or a power loss ends it) before the
// master is saved: the paid master's object key, or "" (with a failure).
juce::String paidByAKilledProgram (const kestrune::test::TempHome& home, const juce::File& track)
{
    const auto out = home.folder.getChildFile ("child.out");
    const auto child = startRoadChild ("paid", track, out);
    if (child <= 0)
    {
        ADD_FAILURE() << "the child did not start";
        return {};
    }
    const auto said = childSaid (out, "PAID", child);
    EXPECT_EQ (::kill (child, SIGKILL), 0);
    EXPECT_EQ (::waitpid (child, nullptr, 0), child);
    if (said.size() != 2)
    {
        ADD_FAILURE() << "never paid: " << out.loadFileAsString() << home.logText();
        return {};
    }
    return said[1];
}
} // namespace

// A program killed (SIGKILL, as a crash or the system ends it) with a file
// dialog open takes the dialog with it: left on the screen with no parent,
// whatever was chosen there went nowhere. The open dialog and the save
// dialog of a paid master alike.
TEST (HostMasterRoad, AFileDialogEndsWithAKilledProgram)
{
    ASSERT_EQ (kestrune::testing::missingDialogProgram(), "");
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, 8.0));
    kestrune::testing::SystemDialogDriver x;
    ASSERT_TRUE (x.ok());

    struct Case { const char* mode; const char* title; };
    for (const auto& c : { Case { "choosing", "Choose your mix" }, Case { "saving", "Save your master" } })
    {
        SCOPED_TRACE (c.title);
        const auto out = home.folder.getChildFile (juce::String (c.mode) + ".out");
        const auto child = startRoadChild (c.mode, track, out);
        ASSERT_GT (child, 0);
        kestrune::testing::DialogWindow dialog;
        bool ended = false;
        waitUntil ([&] {
            dialog = x.dialogWindowBelow (child, c.title);
            ended = dialog.id == 0 && ::waitpid (child, nullptr, WNOHANG) == child;
            return dialog.id != 0 || ended;
        });
        if (! ended)
        {
            EXPECT_EQ (::kill (child, SIGKILL), 0);
            EXPECT_EQ (::waitpid (child, nullptr, 0), child);
        }
        ASSERT_NE (dialog.id, 0u) << "no dialog: " << out.loadFileAsString() << home.logText();

        EXPECT_TRUE (waitUntil ([&] { return ! kestrune::testing::isRunning (dialog.pid); }))
            << "the dialog " << dialog.pid << " outlived its program";
        if (kestrune::testing::isRunning (dialog.pid))
            ::kill (dialog.pid, SIGKILL);   // the test's own, left by the fault it shows
    }
}

// Paid, not saved, and the program is killed (SIGKILL, as a crash or a
// power loss ends it): at the next start the page offers "Download master"
// for it, which saves the master paid for (the same object key).
TEST (HostMasterRoad, APaidMasterOutlivesAKilledProgram)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, 8.0));

    const auto paidKey = paidByAKilledProgram (home, track);
    ASSERT_TRUE (paidKey.isNotEmpty());
    EXPECT_TRUE (MasterComponent::paymentsFile().existsAsFile()) << "nothing kept on disk";

    juce::ScopedJuceInitialiser_GUI gui;
    const auto target = home.folder.getChildFile ("Downloads/Night Drive (Kestrune Master).wav");
    auto window = std::make_unique<RoadWindow> (savingTo (target), 1440, 900);
    auto& host = window->host();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "killed-failed"); };

    ASSERT_TRUE (page.waitFor (keptShown)) << failWith ("no download for the paid master");
    EXPECT_EQ (page.text ("#kd-pill-text"), "Standby");
    EXPECT_TRUE (host.getSession().holdsUnsavedPaidMaster());
    EXPECT_TRUE (screenshot ("21-paid-master-after-kill"));
    // It stands in the way of nothing: a new track is taken beside it.
    host.openFile (track);
    ASSERT_TRUE (page.waitFor ("(function(){ var b = document.getElementById('continue-flow'); return !!b && !b.hidden && !b.disabled; })()"))
        << failWith ("a new track was not taken");
    EXPECT_TRUE (page.eval (keptShown)) << "the paid master went with the new track";

    ASSERT_TRUE (page.click (keptButton));
    ASSERT_TRUE (page.waitFor (keptSaved)) << failWith ("never saved");
    EXPECT_TRUE (kestrune::master::isWavFile (target));
    EXPECT_TRUE (home.logText().contains ("downloaded the kept master objectKey=" + paidKey + ": saved ")) << home.logText();
    // Written empty rather than removed: another copy then knows it was saved.
    const auto book = juce::JSON::parse (MasterComponent::paymentsFile().loadFileAsString());
    EXPECT_TRUE (book["paid"].isArray() && book["paid"].size() == 0 && book["open"].isArray() && book["open"].size() == 0)
        << "kept after it was saved: " << MasterComponent::paymentsFile().loadFileAsString();
    EXPECT_EQ (checkoutSessionsOf (service, paidKey), std::make_pair (1, 1));
    window.reset();
}

// A paid master kept from a killed program that the service no longer has
// (its WAV gone there, as at its expiry): "Download master" asks the service
// before any save dialog, the page says in plain words that it is gone and
// its button goes, nothing is left to save, and closing the window asks nothing.
TEST (HostMasterRoad, AKeptMasterTheServiceNoLongerHasIsSaidGoneAndClosingAsksNothing)
{
    const kestrune::test::WindowManagerAtoms windowManager;
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, 8.0));

    const auto paidKey = paidByAKilledProgram (home, track);
    ASSERT_TRUE (paidKey.isNotEmpty());

    // Only this run's own stand-in's copy of this master goes.
    const auto wav = juce::File (juce::String (service.dataFolder().string())).getChildFile ("masters/" + paidKey + ".wav");
    ASSERT_TRUE (wav.existsAsFile()) << wav.getFullPathName();
    ASSERT_TRUE (wav.deleteFile());

    juce::ScopedJuceInitialiser_GUI gui;
    int saveDialogs = 0;
    MasterComponent::Options options;
    options.dialogs = [&] (const MasterComponent::DialogRequest& r, std::function<void (const juce::File&)> done) {
        saveDialogs += r.save ? 1 : 0;
        done ({});
    };
    int quits = 0;
    auto window = std::make_unique<kestrune::master::MainWindow> (unpaced (std::move (options)), [&] { ++quits; });
    auto& host = *window->getMasterComponent();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "kept-gone-failed"); };

    ASSERT_TRUE (page.waitFor (keptShown)) << failWith ("no download for the paid master");
    EXPECT_TRUE (host.getSession().holdsUnsavedPaidMaster());
    ASSERT_TRUE (page.click (keptButton));

    const char* const saidGone = "/is no longer kept by the mastering service, so it can\\u2019t be downloaded any more\\./"
                                 ".test((document.querySelector('#kd-kept .kd-kept-copy') || {}).textContent || '')";
    ASSERT_TRUE (page.waitFor (saidGone)) << failWith ("the page never said the master is gone");
    EXPECT_EQ (saveDialogs, 0) << "a save dialog opened for a master that cannot be downloaded";
    EXPECT_FALSE (page.eval ("document.querySelector('" + juce::String (keptButton) + "').getClientRects().length > 0"))
        << "its Download button stayed";
    EXPECT_EQ (page.text ("#kd-kept .kd-kept-status"), "");
    EXPECT_FALSE (host.getSession().holdsUnsavedPaidMaster());
    EXPECT_TRUE (home.logText().contains ("payments: the service no longer has the kept master objectKey=" + paidKey)) << home.logText();
    EXPECT_TRUE (screenshot ("22-kept-master-gone"));

    ASSERT_TRUE (kestrune::test::requestWindowClose (::getpid(), "Kestrune Master"));
    EXPECT_TRUE (waitUntil ([&] { return quits == 1; })) << failWith ("closing did not quit");
    EXPECT_EQ (host.getCloseQuestion(), nullptr) << "closing asked about a master that cannot be saved";
    window.reset();
}

// This run's own master, paid and not saved, that the service no longer has
// (its WAV gone there, as at its expiry). While the service only fails (a
// fault of its own, a dropped connection) the master and its button stay
// and the page says why. Once it is gone: "Download master" asks the service
// before any save dialog, the card says in the words used for a kept master
// that it is gone, its button goes, closing asks nothing and "New master"
// works. A second master lost the same way while the close question's "Save
// master" saves it is said, and the quit goes on. The next start offers none.
TEST (HostMasterRoad, ThisRunsMasterTheServiceNoLongerHasIsSaidGoneAndClosingAsksNothing)
{
    const kestrune::test::WindowManagerAtoms windowManager;
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, 8.0));
    const auto removeItsWav = [&] (const juce::String& key) {
        // Only this run's own stand-in's copy of this master goes.
        const auto wav = juce::File (juce::String (service.dataFolder().string())).getChildFile ("masters/" + key + ".wav");
        return wav.existsAsFile() && wav.deleteFile();
    };

    juce::ScopedJuceInitialiser_GUI gui;
    int saveDialogs = 0;
    MasterComponent::Options options;
    options.dialogs = [&] (const MasterComponent::DialogRequest& r, std::function<void (const juce::File&)> done) {
        saveDialogs += r.save ? 1 : 0;
        done ({});
    };
    int quits = 0;
    auto window = std::make_unique<kestrune::master::MainWindow> (unpaced (std::move (options)), [&] { ++quits; });
    auto* host = window->getMasterComponent();
    ASSERT_NE (host->getBrowser(), nullptr);
    auto page = std::make_unique<Page> (Page { *host->getBrowser() });
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (*page, home, what, "own-gone-failed"); };
    const auto inBook = [] (const juce::String& key) { return MasterComponent::paymentsFile().loadFileAsString().contains (key); };

    ASSERT_NO_FATAL_FAILURE (masterThroughThePage (*page, *host, track, failWith));
    ASSERT_NO_FATAL_FAILURE (payWithTheFreeCode (*page, failWith));
    const auto key = host->getSession().master.objectKey;
    EXPECT_TRUE (inBook (key));

    // A failure that says nothing for sure: the master, its button and the pill stay.
    struct Failure { const char* fault; juce::String said; };
    for (const auto& f : { Failure { R"({"method":"POST","path":"/master/download","mode":"status","status":500})", "Injected failure" },
                           Failure { R"({"method":"POST","path":"/master/download","mode":"close"})", kestrune::master::messageServiceUnreachable } })
    {
        SCOPED_TRACE (f.fault);
        ASSERT_TRUE (service.setFault (f.fault));
        ASSERT_TRUE (page->click ("#kd-download"));
        ASSERT_TRUE (page->waitFor ("document.getElementById('export-status').textContent === " + juce::JSON::toString (f.said)))
            << failWith ("the failure was not said");
        EXPECT_EQ (saveDialogs, 0) << "a save dialog opened for a master the service was not asked about";
        EXPECT_TRUE (page->eval (downloadShown));
        EXPECT_EQ (page->text ("#kd-pill-text"), "Paid");
        EXPECT_TRUE (host->getSession().holdsUnsavedPaidMaster());
        EXPECT_TRUE (inBook (key));
    }
    ASSERT_TRUE (service.clearFaults());

    ASSERT_TRUE (removeItsWav (key));
    ASSERT_TRUE (page->click ("#kd-download"));
    const auto saidGone = "document.getElementById('export-copy').textContent === "
                          + juce::JSON::toString (juce::String::fromUTF8 ("Your master of \xe2\x80\x9cNight Drive.wav\xe2\x80\x9d is no longer kept by the "
                                                                          "mastering service, so it can\xe2\x80\x99t be downloaded any more."));
    const juce::String saidWhatWas ("document.querySelector('#result-stage .master-ready h2').textContent === 'This was your master.' && "
                                    "document.querySelector('#result-stage .export-card h3').textContent === 'No longer available.'");
    ASSERT_TRUE (page->waitFor (saidGone)) << failWith ("the page never said the master is gone");
    EXPECT_EQ (saveDialogs, 0) << "a save dialog opened for a master that cannot be downloaded";
    EXPECT_FALSE (page->eval ("!!document.getElementById('kd-download') && document.getElementById('kd-download').getClientRects().length > 0"))
        << "its Download button stayed";
    EXPECT_EQ (page->text ("#export-status"), "");
    EXPECT_FALSE (page->eval (keptShown)) << "said twice, in the card and in the box of kept masters";
    EXPECT_TRUE (page->waitFor ("document.getElementById('kd-pill-text').textContent === 'Track ready'")) << page->text ("#kd-pill-text");
    // The results stay, as what the master was: nothing says it is ready or can be taken.
    EXPECT_TRUE (page->waitFor (saidWhatWas)) << page->text ("#result-stage .master-ready h2") << " / " << page->text ("#result-stage .export-card h3");
    EXPECT_FALSE (host->getSession().holdsUnsavedPaidMaster());
    EXPECT_FALSE (inBook (key)) << MasterComponent::paymentsFile().loadFileAsString();
    EXPECT_TRUE (home.logText().contains ("payments: the service no longer has this run's master objectKey=" + key)) << home.logText();
    page->eval ("(window.kdPainted = false, requestAnimationFrame(() => requestAnimationFrame(() => { window.kdPainted = true; })), 0)");
    EXPECT_TRUE (page->waitFor ("window.kdPainted && " + juce::String (fitsDone)));
    EXPECT_TRUE (screenshot ("25-own-master-gone"));

    ASSERT_TRUE (kestrune::test::requestWindowClose (::getpid(), "Kestrune Master"));
    EXPECT_TRUE (waitUntil ([&] { return quits == 1; })) << failWith ("closing did not quit");
    EXPECT_EQ (host->getCloseQuestion(), nullptr) << "closing asked about a master that cannot be saved";

    ASSERT_TRUE (page->click ("#new-result"));
    ASSERT_TRUE (page->waitFor ("document.body.getAttribute('data-step') === 'upload'")) << failWith ("no new master");
    EXPECT_EQ (page->text ("#studio-error"), "");
    EXPECT_FALSE (home.logText().contains ("refused New master")) << home.logText();
    EXPECT_FALSE (home.logText().contains ("the paid master is not saved yet")) << home.logText();

    // A second master, lost while the close question's "Save master" saves it.
    ASSERT_NO_FATAL_FAILURE (masterThroughThePage (*page, *host, track, failWith));
    ASSERT_TRUE (page->waitFor ("!!document.getElementById('checkout-open')")) << failWith ("no export button");
    ASSERT_NO_FATAL_FAILURE (payWithTheFreeCode (*page, failWith));
    const auto second = host->getSession().master.objectKey;
    ASSERT_NE (second, key);
    ASSERT_TRUE (removeItsWav (second));
    const auto asking = [&] { return host->getCloseQuestion() != nullptr && host->getCloseQuestion()->isShowing(); };
    ASSERT_TRUE (kestrune::test::requestWindowClose (::getpid(), "Kestrune Master"));
    ASSERT_TRUE (waitUntil (asking)) << failWith ("closed without asking");
    ASSERT_EQ (host->getCloseQuestion()->getName(), "Your master is not saved");
    host->getCloseQuestion()->buttonFor ("Save master")->triggerClick();
    ASSERT_TRUE (waitUntil ([&] { return asking() && host->getCloseQuestion()->getName() == "A master can no longer be saved"; }))
        << failWith ("the loss was not said");
    EXPECT_TRUE (host->getCloseQuestion()->getDescription().contains (
        juce::String::fromUTF8 ("Your master of \xe2\x80\x9cNight Drive.wav\xe2\x80\x9d is no longer kept by the mastering service")))
        << host->getCloseQuestion()->getDescription();
    EXPECT_EQ (saveDialogs, 0);
    EXPECT_TRUE (page->waitFor (saidGone)) << failWith ("the page does not say it");
    EXPECT_TRUE (page->waitFor (saidWhatWas)) << page->text ("#result-stage .master-ready h2");
    page->eval ("(window.kdPainted = false, requestAnimationFrame(() => requestAnimationFrame(() => { window.kdPainted = true; })), 0)");
    EXPECT_TRUE (page->waitFor ("window.kdPainted"));
    EXPECT_TRUE (screenshot ("25-own-master-gone-while-closing"));
    ASSERT_NE (host->getCloseQuestion()->buttonFor ("Quit"), nullptr);
    host->getCloseQuestion()->buttonFor ("Quit")->triggerClick();
    EXPECT_TRUE (waitUntil ([&] { return quits == 2; })) << failWith ("never quit");
    EXPECT_FALSE (home.logText().contains ("close: saving failed")) << home.logText();

    // The next start offers nothing.
    page.reset();
    window.reset();
    auto again = std::make_unique<RoadWindow> (MasterComponent::Options {}, 1440, 900);
    ASSERT_NE (again->host().getBrowser(), nullptr);
    Page next { *again->host().getBrowser() };
    ASSERT_TRUE (next.waitFor ("document.body.getAttribute('data-ready') === 'true'"));
    ASSERT_TRUE (waitUntil (kestrune::test::postedCallsDone()));
    EXPECT_TRUE (again->host().getSession().paidMasters.empty());
    EXPECT_FALSE (next.eval ("!!document.querySelector('#kd-kept .kd-kept-row')"));
    again.reset();
}

// The payment page was left open in the browser and the program quit; the
// person pays afterwards. At the next start the program checks the page,
// finds the payment and offers "Download master" for that master.
TEST (HostMasterRoad, APaymentMadeAfterTheProgramQuitIsOfferedAtTheNextStart)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    kestrune::test::OpenerOnPath browser;
    ASSERT_TRUE (browser.recordAddresses());
    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, 8.0));

    const auto out = home.folder.getChildFile ("child.out");
    const auto child = startRoadChild ("quit", track, out);
    ASSERT_GT (child, 0);
    const auto said = childSaid (out, "LEFT", child);
    if (said.size() != 3 && ::kill (child, SIGKILL) == 0)
        ::waitpid (child, nullptr, 0);   // a child that got nowhere ends with the test
    ASSERT_EQ (said.size(), 3) << out.loadFileAsString() << home.logText();
    int status = -1;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << out.loadFileAsString();
    EXPECT_TRUE (home.logText().contains ("---- Kestrune Master closed"));

    ASSERT_EQ (payInTheBrowser (service, said[1]).status, 303);

    juce::ScopedJuceInitialiser_GUI gui;
    const auto target = home.folder.getChildFile ("Downloads/Night Drive (Kestrune Master).wav");
    auto window = std::make_unique<RoadWindow> (savingTo (target), 1440, 900);
    auto& host = window->host();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "paid-after-quit-failed"); };

    ASSERT_TRUE (page.waitFor (keptShown)) << failWith ("the payment made after the quit was not offered");
    EXPECT_TRUE (home.logText().contains ("payment found for an earlier master objectKey=" + said[2])) << home.logText();
    ASSERT_TRUE (page.click (keptButton));
    ASSERT_TRUE (page.waitFor (keptSaved)) << failWith ("never saved");
    EXPECT_TRUE (kestrune::master::isWavFile (target));
    EXPECT_TRUE (home.logText().contains ("downloaded the kept master objectKey=" + said[2] + ": saved ")) << home.logText();
    EXPECT_EQ (checkoutSessionsOf (service, said[2]), std::make_pair (1, 1));
    window.reset();
}

// Two paid masters not saved: one from a run that was killed, kept apart,
// and the one on screen. The close question says how many; "Save masters"
// asks where to put each in turn, a dialog each, and quits once both are
// saved. A save that fails stops there and says why; a dialog cancelled asks
// again about the one left, which is then "this master".
TEST (HostMasterRoad, ClosingWithTwoPaidMastersUnsavedSavesEachInTurn)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, 8.0));
    ASSERT_TRUE (paidByAKilledProgram (home, track).isNotEmpty());

    juce::ScopedJuceInitialiser_GUI gui;
    const auto downloads = home.folder.getChildFile ("Downloads");
    downloads.createDirectory();
    std::vector<juce::File> saveAnswers;   // in turn; a default File: cancelled
    std::vector<juce::File> proposed;
    MasterComponent::Options options;
    options.dialogs = [&] (const MasterComponent::DialogRequest& r, std::function<void (const juce::File&)> done) {
        if (! r.save)
            return done ({});
        proposed.push_back (r.startFile);
        auto answer = saveAnswers.empty() ? juce::File() : saveAnswers.front();
        if (! saveAnswers.empty())
            saveAnswers.erase (saveAnswers.begin());
        done (answer);
    };
    auto window = std::make_unique<RoadWindow> (std::move (options), 1440, 900);
    auto& host = window->host();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "two-unsaved-failed"); };
    ASSERT_TRUE (page.waitFor (keptShown)) << failWith ("no download for the paid master");
    ASSERT_NO_FATAL_FAILURE (masterThroughThePage (page, host, track, failWith));
    ASSERT_TRUE (page.waitFor ("!!document.getElementById('checkout-open')")) << failWith ("no export button");
    ASSERT_NO_FATAL_FAILURE (payWithTheFreeCode (page, failWith));

    int quits = 0;
    const auto asking = [&] { return host.getCloseQuestion() != nullptr && host.getCloseQuestion()->isShowing(); };
    const auto ask = [&] { return host.askBeforeClosing ([&] { ++quits; }) && waitUntil (asking); };
    const auto answer = [&] (const juce::String& button) {
        auto* b = host.getCloseQuestion() != nullptr ? host.getCloseQuestion()->buttonFor (button) : nullptr;
        if (b != nullptr)
            b->triggerClick();
        return b != nullptr;
    };

    ASSERT_TRUE (ask());
    EXPECT_EQ (host.getCloseQuestion()->getName(), "Your masters are not saved");
    EXPECT_TRUE (host.getCloseQuestion()->getDescription().contains ("You paid for 2 masters and haven't saved them yet."))
        << host.getCloseQuestion()->getDescription();
    EXPECT_FALSE (host.getCloseQuestion()->getDescription().contains ("this master"));
    EXPECT_NE (host.getCloseQuestion()->buttonFor ("Save masters"), nullptr);
    EXPECT_TRUE (screenshot ("22-close-asked-two-masters"));

    // The first saved, the second's dialog cancelled: asked again about the one left.
    const auto first = downloads.getChildFile ("first.wav");
    saveAnswers = { first, juce::File() };
    ASSERT_TRUE (answer ("Save masters"));
    ASSERT_TRUE (waitUntil ([&] { return proposed.size() == 2 && asking(); })) << failWith ("not asked again");
    EXPECT_TRUE (kestrune::master::isWavFile (first));
    EXPECT_EQ (quits, 0);
    EXPECT_EQ (host.getCloseQuestion()->getName(), "Your master is not saved");
    EXPECT_TRUE (host.getCloseQuestion()->getDescription().contains ("You paid for this master")) << host.getCloseQuestion()->getDescription();
    EXPECT_NE (host.getCloseQuestion()->buttonFor ("Save master"), nullptr);
    const auto log = home.logText();
    EXPECT_TRUE (log.contains ("close: saved; 1 paid master(s) not saved yet: saving the next")) << log;
    EXPECT_FALSE (log.contains ("saving failed ()")) << log;

    // A save that fails stops there and says why.
    const auto notAFolder = home.folder.getChildFile ("Gone");
    ASSERT_TRUE (notAFolder.replaceWithText ("a file where the folder was"));
    saveAnswers = { notAFolder.getChildFile ("second.wav") };
    ASSERT_TRUE (answer ("Save master"));
    ASSERT_TRUE (waitUntil ([&] { return proposed.size() == 3 && asking() && host.getCloseQuestion()->getDescription().contains ("It could not be saved: "); }))
        << failWith ("no reason after the failed save");
    EXPECT_TRUE (host.getCloseQuestion()->getDescription().contains (notAFolder.getChildFile ("second.wav").getFullPathName()))
        << host.getCloseQuestion()->getDescription();
    EXPECT_FALSE (home.logText().contains ("saving failed ()")) << home.logText();

    const auto second = downloads.getChildFile ("second.wav");
    saveAnswers = { second };
    ASSERT_TRUE (answer ("Save master"));
    ASSERT_TRUE (waitUntil ([&] { return quits == 1; })) << failWith ("never quit");
    EXPECT_TRUE (kestrune::master::isWavFile (second));
    EXPECT_FALSE (host.getSession().holdsUnsavedPaidMaster());
    window.reset();
}

// Under a window manager, as on a person's desktop: the checkout window and
// the close question belong to the main window (dialogs transient for it, the
// question modal for it and titled in its title bar), and a click on the main
// window's page leaves them above it, in sight.
TEST (HostMasterRoad, TheCheckoutWindowAndTheCloseQuestionStayAboveTheMainWindow)
{
    kestrune::test::WindowManagerDisplay desktop;   // before JUCE opens the display
    ASSERT_EQ (desktop.error(), "");
    PaymentPages scene;
    ASSERT_NO_FATAL_FAILURE (scene.master ("stays-in-sight-failed"));
    auto& host = scene.window->host(); auto& page = *scene.page; auto& failWith = scene.failWith;
    const auto idOf = [] (juce::Component* c) {
        auto* peer = c != nullptr ? c->getPeer() : nullptr;
        return peer != nullptr ? (Window) (juce::pointer_sized_uint) peer->getNativeHandle() : (Window) 0;
    };
    const auto main = idOf (scene.window.get());
    ASSERT_NE (main, 0u);
    kestrune::testing::SystemDialogDriver x;
    ASSERT_TRUE (x.ok());

    // A person's click on the main window's page, beside the window on top;
    // seen by the page once the window manager has done with it.
    page.eval ("(window.kdDowns = 0, document.addEventListener('mousedown', function () { window.kdDowns++; }, true), 0)");
    const auto clickTheMainWindow = [&] {
        const auto downs = (int) page.eval ("window.kdDowns");
        const auto at = host.getScreenBounds();
        x.click (at.getX() + 40, at.getBottom() - 40);
        return page.waitFor ("window.kdDowns > " + juce::String (downs));
    };
    const auto staysAbove = [&] (Window w, const char* shot) {
        EXPECT_TRUE (waitUntil ([&] { return desktop.mapped (w) && desktop.above (w, main); })) << "not above the main window";
        EXPECT_TRUE (screenshot (juce::String (shot) + "-before-the-click"));
        ASSERT_TRUE (clickTheMainWindow()) << failWith ("the click never reached the page");
        XSync (desktop.x(), False);
        EXPECT_TRUE (desktop.mapped (w)) << "gone after the click";
        EXPECT_TRUE (desktop.above (w, main)) << "buried by a click on the main window";
        EXPECT_TRUE (screenshot (juce::String (shot) + "-after-the-click"));
    };

    const auto sessionId = startCheckoutInTheWindow (page, host, failWith);
    ASSERT_TRUE (sessionId.isNotEmpty());
    const auto checkout = idOf (host.getCheckoutWindow());
    ASSERT_NE (checkout, 0u);
    EXPECT_EQ (x.transientFor (checkout), main);
    EXPECT_TRUE (desktop.has (checkout, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG"));
    EXPECT_FALSE (desktop.has (checkout, "_NET_WM_STATE", "_NET_WM_STATE_MODAL")) << "the page beside it stays usable";
    ASSERT_NO_FATAL_FAILURE (staysAbove (checkout, "23-checkout-window"));
    EXPECT_NE (host.getCheckoutWindow(), nullptr);

    // Paid in the browser meanwhile: the checkout window goes, the master is paid and not saved.
    ASSERT_EQ (payInTheBrowser (scene.service, sessionId).status, 303);
    ASSERT_TRUE (waitUntil ([&] { return host.getSession().state == MasterSession::paid && host.getCheckoutWindow() == nullptr; }))
        << failWith ("the payment was not found");

    ASSERT_TRUE (host.askBeforeClosing ([] {}));
    ASSERT_TRUE (waitUntil ([&] { return host.getCloseQuestion() != nullptr && host.getCloseQuestion()->isShowing(); }));
    const auto question = idOf (host.getCloseQuestion());
    ASSERT_NE (question, 0u);
    EXPECT_EQ (x.transientFor (question), main);
    EXPECT_TRUE (desktop.has (question, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG"));
    EXPECT_TRUE (desktop.has (question, "_NET_WM_STATE", "_NET_WM_STATE_MODAL"));
    EXPECT_EQ (x.utf8Property (question, "_NET_WM_NAME"), "Your master is not saved");
    EXPECT_TRUE (waitUntil ([&] { return desktop.titleBarHeight (question) > 0; })) << "no title bar";
    ASSERT_NO_FATAL_FAILURE (staysAbove (question, "24-close-question"));
    EXPECT_NE (host.getCloseQuestion(), nullptr) << "the click answered the question";

    host.getCloseQuestion()->buttonFor ("Stay")->triggerClick();
    EXPECT_TRUE (waitUntil ([&] { return host.getCloseQuestion() == nullptr; }));
    scene.window.reset();
}

// At a desktop scale of 2 the close question is as at 1 with twice the
// pixels: its window manager keeps its window at its content's size in the
// display's pixels, and its text and buttons are in it. Its size limits were
// once written in the desktop's logical units, and the window manager held it
// to half its size each way: "Y" and none of its buttons showed.
TEST (HostMasterRoad, AtADesktopScaleOf2TheCloseQuestionShowsWhole)
{
    kestrune::test::WindowManagerDisplay desktop ("3840x2160x24");   // before JUCE opens the display
    ASSERT_EQ (desktop.error(), "");
    kestrune::test::DesktopSettings settings (kestrune::test::DesktopSettings::gnomeAtScale2 (true));
    ASSERT_EQ (settings.error(), "");
    PaymentPages scene;
    ASSERT_NO_FATAL_FAILURE (scene.master ("question-at-scale-2-failed"));
    auto& host = scene.window->host(); auto& page = *scene.page; auto& failWith = scene.failWith;
    ASSERT_NO_FATAL_FAILURE (payWithTheFreeCode (page, failWith));

    ASSERT_TRUE (host.askBeforeClosing ([] {}));
    ASSERT_TRUE (waitUntil ([&] { return host.getCloseQuestion() != nullptr && host.getCloseQuestion()->isShowing(); }));
    auto* question = host.getCloseQuestion();
    auto* peer = question->getPeer();
    ASSERT_NE (peer, nullptr);
    EXPECT_EQ (peer->getPlatformScaleFactor(), 2.0);
    const auto id = (Window) (juce::pointer_sized_uint) peer->getNativeHandle();
    const auto asked = question->getBounds();   // before the window manager had its say
    EXPECT_TRUE (waitUntil ([&] { return desktop.titleBarHeight (id) > 0; })) << "never managed";
    XSync (desktop.x(), False);
    ASSERT_TRUE (desktop.settle());

    // What the window manager holds it to, and what it made of it.
    XSizeHints hints {};
    long supplied = 0;
    ASSERT_NE (XGetWMNormalHints (desktop.x(), id, &hints, &supplied), 0) << "no WM_NORMAL_HINTS";
    EXPECT_EQ (hints.min_width, asked.getWidth() * 2);
    EXPECT_EQ (hints.min_height, asked.getHeight() * 2);
    EXPECT_EQ (hints.max_width, asked.getWidth() * 2);
    EXPECT_EQ (hints.max_height, asked.getHeight() * 2);
    XWindowAttributes a {};
    ASSERT_NE (XGetWindowAttributes (desktop.x(), id, &a), 0);
    EXPECT_EQ (a.width, asked.getWidth() * 2);
    EXPECT_EQ (a.height, asked.getHeight() * 2);
    EXPECT_TRUE (waitUntil ([&] { return question->getBounds().getWidth() == asked.getWidth() && question->getBounds().getHeight() == asked.getHeight(); }))
        << "the question is " << question->getBounds().toString().toStdString() << ", asked at " << asked.toString().toStdString();
    for (const auto* answer : { "Save master", "Quit anyway", "Stay" })
    {
        auto* button = question->buttonFor (answer);
        ASSERT_NE (button, nullptr) << answer;
        EXPECT_TRUE (button->isShowing()) << answer;
        EXPECT_TRUE (question->getLocalBounds().contains (question->getLocalArea (button, button->getLocalBounds())))
            << answer << " is not inside the question";
    }
    // Drawn in the page's surface colour (until it draws, the window shows
    // what lay beneath it), in the display's pixels.
    const auto shown = question->getScreenBounds() * 2;
    EXPECT_TRUE (waitUntil ([&] { return kestrune::test::grabScreen ({ shown.getX() + 16, shown.getCentreY(), 1, 1 }).rgb == std::vector<std::uint32_t> { 0x0e0e19 }; }))
        << "the question was never drawn";
    EXPECT_TRUE (screenshot ("25-close-question-at-scale-2"));

    question->buttonFor ("Stay")->triggerClick();
    EXPECT_TRUE (waitUntil ([&] { return host.getCloseQuestion() == nullptr; }));
    scene.window.reset();
}

// The close question and the program's file dialogs, however the two meet:
// the window closed before the page's request for a dialog comes, with the
// click that opens it (before its program has started), while its program
// starts (before its window maps) or once it shows; the desktop's open or
// save dialog (another program's window) or the drawn browser. A window
// manager may stack another program's dialog over the question (openbox
// did when the dialog mapped after it, and raised a dialog clicked in over
// it), so the question never shows beside one: an open dialog ends as
// cancelled, and one asked for while the question shows is answered so at
// once. A person closing the window then sees the question whole and on top
// of everything of the program, wherever they click, and each answer does
// what it says; "Stay" returns to the program without the dialog. The
// dialog's program here is a stand-in on the PATH that runs the real one at
// once or once the test lets it, so that its window maps at the moment the
// test chooses.
namespace
{
// The dialog program's stand-in: "held" waits until the test lets it go,
// then is the real dialog (under the name the file chooser knows it by);
// "go" is the real dialog at once; "fail" fails as a dialog program that
// does not know an option; anything else is a path it answers at once.
struct DialogProgramOnPath
{
    explicit DialogProgramOnPath (const juce::File& folder)
        : mode (folder.getChildFile ("dialog-mode")), held (folder.getChildFile ("dialog-held")),
          started (folder.getChildFile ("dialog-started")), gate (folder.getChildFile ("dialog-gate"))
    {
        for (const auto& dir : juce::StringArray::fromTokens (path.oldPath, ":", ""))
            if (const auto f = juce::File (dir).getChildFile ("zenity"); real == juce::File() && dir.isNotEmpty() && f.existsAsFile())
                real = f;
        ::mkfifo (gate.getFullPathName().toRawUTF8(), 0600);
        path.opener.replaceWithText ("#!/bin/bash\n"
                                     "mode=$(cat '" + mode.getFullPathName() + "')\n"
                                     "case \"$mode\" in\n"
                                     "  fail) echo 'This option is not available. Please see --help for all possible usages.' >&2; exit 255 ;;\n"
                                     "  held) echo $$ > '" + started.getFullPathName() + "'; echo $$ > '" + held.getFullPathName() + "'\n"
                                     "        read -r _ < '" + gate.getFullPathName() + "'\n"
                                     "        exec -a zenity '" + real.getFullPathName() + "' \"$@\" ;;\n"
                                     "  go) echo $$ > '" + started.getFullPathName() + "'; exec -a zenity '" + real.getFullPathName() + "' \"$@\" ;;\n"
                                     "  *) printf '%s\\n' \"$mode\" ;;\n"
                                     "esac\n", false, false, "\n");
        path.opener.setExecutePermission (true);
    }

    bool ok() const { return real.existsAsFile() && path.opener.existsAsFile(); }

    void next (const juce::String& what)
    {
        held.deleteFile();
        started.deleteFile();
        mode.replaceWithText (what);
    }

    // Once a held dialog waits: lets it go on to show its window.
    bool release()
    {
        int fd = -1;
        const auto opened = waitUntil ([&] {
            return held.existsAsFile() && (fd = ::open (gate.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
        });
        if (! opened)
            return false;
        const auto written = ::write (fd, "go\n", 3) == 3;
        ::close (fd);
        return written;
    }

    bool isHeld() { return waitUntil ([&] { return held.existsAsFile(); }); }

    // The dialog program started since `next` (0: none has).
    pid_t startedPid() const { return (pid_t) started.loadFileAsString().trim().getIntValue(); }

    kestrune::test::OpenerOnPath path { kestrune::test::OpenerOnPath::Place::first, "zenity" };
    juce::File real, mode, held, started, gate;
};

enum class Dialog { open, save, drawn };
// closedFirst: the page's request comes once the question shows;
// withTheClick: the window is closed right after the request, before the
// dialog's program runs; beforeItMaps: its program has started, its window
// has not mapped; afterItMaps: it shows.
enum class Moment { closedFirst, withTheClick, beforeItMaps, afterItMaps };
enum class Answer { stay, saveMaster, quitAnyway };

struct CloseCase
{
    std::string what;
    Dialog dialog;
    Moment moment;
    Answer answer;
};

// Paid and not saved, in the program's own window with the real file
// dialogs; each row opens a dialog, closes the window and answers.
void closeOverOpenDialogs (kestrune::test::WindowManagerDisplay& desktop, int scale, const std::vector<CloseCase>& rows, const juce::String& shotPrefix)
{
    kestrune::test::ServiceProcess service;
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    DialogProgramOnPath dialogProgram (home.folder);
    ASSERT_TRUE (dialogProgram.ok()) << "no zenity to stand in for";
    juce::ScopedJuceInitialiser_GUI gui;
    kestrune::testing::SystemDialogDriver x;
    ASSERT_TRUE (x.ok());

    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, 6.0));
    int quits = 0;
    std::unique_ptr<kestrune::master::MainWindow> window;
    // As the program's quit does: the window goes, and what it has open with it.
    window = std::make_unique<kestrune::master::MainWindow> (unpaced (MasterComponent::Options {}), [&] {
        ++quits;
        juce::MessageManager::callAsync ([&] { window.reset(); });
    });
    auto& host = *window->getMasterComponent();
    ASSERT_NE (host.getBrowser(), nullptr);
    Page page { *host.getBrowser() };
    auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, shotPrefix + "-failed"); };
    ASSERT_NO_FATAL_FAILURE (masterThroughThePage (page, host, track, failWith));
    ASSERT_NO_FATAL_FAILURE (payWithTheFreeCode (page, failWith));
    const auto key = host.getSession().master.objectKey;

    const auto idOf = [] (juce::Component* c) {
        auto* peer = c != nullptr ? c->getPeer() : nullptr;
        return peer != nullptr ? (Window) (juce::pointer_sized_uint) peer->getNativeHandle() : (Window) 0;
    };
    const auto main = idOf (window.get());
    ASSERT_NE (main, 0u);

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        const auto title = row.dialog == Dialog::save ? "Save your master" : "Choose your mix";
        dialogProgram.next (row.dialog == Dialog::drawn ? "fail" : row.moment == Moment::withTheClick ? "go" : "held");
        auto answers = std::make_shared<juce::StringArray>();
        const auto request = [&] {
            return host.invokeNative (row.dialog == Dialog::save ? "master_download" : "master_pickFile", {},
                                      [answers] (const juce::var& v) { answers->add (juce::JSON::toString (v, true)); });
        };
        const auto asking = [&] { return host.getCloseQuestion() != nullptr && host.getCloseQuestion()->isShowing(); };

        // The dialog's window: the dialog program's, or the drawn browser's,
        // and where it lies on the screen.
        Window dialog = 0;
        juce::Rectangle<int> dialogArea;
        const auto dialogShows = [&] {
            if (row.dialog == Dialog::drawn)
            {
                auto* box = host.getFileDialog().getDrawnBox();
                dialog = box != nullptr && box->isShowing() ? idOf (box) : 0;
                dialogArea = box != nullptr ? box->getScreenBounds() * scale : juce::Rectangle<int>();
            }
            else
            {
                const auto found = x.dialogWindowBelow (::getpid(), title);
                dialog = found.id != 0 && x.transientFor (found.id) == main ? found.id : 0;
                dialogArea = { found.x, found.y, found.width, found.height };
            }
            // Mapped, and taken on by the window manager (its frame told).
            return dialog != 0 && desktop.mapped (dialog) && desktop.cardinals (dialog, "_NET_FRAME_EXTENTS").size() == 4;
        };

        if (row.moment == Moment::closedFirst)
        {
            desktop.close (main);
            ASSERT_TRUE (waitUntil (asking)) << failWith ("closed without asking");
            ASSERT_TRUE (request());
        }
        else
        {
            ASSERT_TRUE (request());
            if (row.moment == Moment::beforeItMaps)
                ASSERT_TRUE (dialogProgram.isHeld()) << "the dialog program never started";
            if (row.moment == Moment::afterItMaps)
            {
                if (row.dialog != Dialog::drawn)
                    ASSERT_TRUE (dialogProgram.release());
                ASSERT_TRUE (waitUntil (dialogShows)) << failWith ("the dialog never showed");
            }
            desktop.close (main);
            ASSERT_TRUE (waitUntil (asking)) << failWith ("closed without asking");
        }
        auto* question = host.getCloseQuestion();
        const auto asked = idOf (question);
        ASSERT_TRUE (waitUntil ([&] { return desktop.mapped (asked) && desktop.titleBarHeight (asked) > 0; })) << "never managed";

        // The dialog was answered as cancelled, and is gone with its program.
        EXPECT_TRUE (waitUntil ([&] { return ! answers->isEmpty(); })) << "the dialog's request was never answered";
        EXPECT_EQ (answers->joinIntoString (" "), "{\"cancelled\": true}");
        const auto dialogPid = dialogProgram.startedPid();
        if (dialogPid != 0)
            EXPECT_TRUE (waitUntil ([&] { return ! kestrune::testing::isRunning (dialogPid); })) << "the dialog's program runs beside the question";
        EXPECT_EQ (host.getFileDialog().getDrawnBox(), nullptr) << "the drawn browser shows beside the question";
        EXPECT_TRUE (waitUntil ([&] { return x.dialogWindowBelow (::getpid(), title).id == 0; })) << "a dialog shows beside the question";

        // A click where the dialog's list was, beside the question (or for
        // a dialog that never showed, over the main window below the
        // question), then the question is read.
        const auto at = question->getScreenBounds() * scale;
        auto click = juce::Point<int> (at.getCentreX(), std::min (at.getBottom() + 60 * scale, DisplayHeight (desktop.x(), DefaultScreen (desktop.x())) - 10));
        for (const auto [fx, fy] : { std::pair { 0.5f, 0.67f }, { 0.5f, 0.85f }, { 0.2f, 0.67f }, { 0.8f, 0.67f }, { 0.5f, 0.3f }, { 0.2f, 0.3f }, { 0.8f, 0.3f } })
            if (const auto p = dialogArea.getRelativePoint (fx, fy); ! dialogArea.isEmpty() && ! at.expanded (20 * scale).contains (p))
            {
                click = p;
                break;
            }
        x.click (click.x, click.y);
        ASSERT_TRUE (waitUntil (kestrune::test::postedCallsDone()));
        ASSERT_TRUE (desktop.settle());
        // On top of everything (_NET_CLIENT_LIST_STACKING, bottom to top).
        std::string order;
        const auto stack = desktop.stacking();
        const auto shownDialog = x.dialogWindowBelow (::getpid(), title).id;
        for (auto w : stack)
            order += (w == main ? "main" : w == asked ? "question" : w != 0 && (w == dialog || w == shownDialog) ? "dialog" : std::to_string (w)) + std::string (" ");
        order = "bottom to top: " + order + "(the question is transient for " + std::to_string (x.transientFor (asked)) + ", the dialog was " + std::to_string (dialog) + ")";
        EXPECT_TRUE (! stack.empty() && stack.back() == asked) << "the question is not on top: " << order;
        EXPECT_TRUE (desktop.above (asked, main)) << order;
        ASSERT_TRUE (asking()) << "the question went with the click";

        // Whole: its limits, its window and its inside hold all it lays out.
        juce::Rectangle<int> content;
        for (auto* child : question->getChildren())
            if (child->isVisible())
                content = content.isEmpty() ? child->getBounds() : content.getUnion (child->getBounds());
        XSizeHints hints {};
        long supplied = 0;
        ASSERT_NE (XGetWMNormalHints (desktop.x(), asked, &hints, &supplied), 0) << "no WM_NORMAL_HINTS";
        XWindowAttributes a {};
        ASSERT_NE (XGetWindowAttributes (desktop.x(), asked, &a), 0);
        const auto sizes = "limits " + juce::String (hints.min_width) + "x" + juce::String (hints.min_height) + " to "
                           + juce::String (hints.max_width) + "x" + juce::String (hints.max_height) + ", window "
                           + juce::String (a.width) + "x" + juce::String (a.height) + ", content to "
                           + content.getBottomRight().toString() + " at a scale of " + juce::String (scale);
        EXPECT_TRUE ((supplied & PMinSize) != 0 && hints.min_width >= content.getRight() * scale && hints.min_height >= content.getBottom() * scale
                     && hints.max_width >= hints.min_width && hints.max_height >= hints.min_height)
            << sizes;
        EXPECT_TRUE (a.width >= content.getRight() * scale && a.height >= content.getBottom() * scale) << sizes;
        for (const auto* answer : { "Save master", "Quit anyway", "Stay" })
        {
            auto* button = question->buttonFor (answer);
            ASSERT_NE (button, nullptr) << answer;
            EXPECT_TRUE (button->isShowing()) << answer;
            EXPECT_TRUE (question->getLocalBounds().contains (button->getBounds())) << answer << " is not inside the question";
        }
        EXPECT_TRUE (waitUntil ([&] {
            const auto shown = question->getScreenBounds() * scale;
            return kestrune::test::grabScreen ({ shown.getX() + 8 * scale, shown.getCentreY(), 1, 1 }).rgb == std::vector<std::uint32_t> { 0x0e0e19 };
        })) << "the question was never drawn where it is";
        EXPECT_TRUE (screenshot (shotPrefix + "-" + juce::String (&row - rows.data())));

        switch (row.answer)
        {
            case Answer::stay:
            {
                question->buttonFor ("Stay")->triggerClick();
                ASSERT_TRUE (waitUntil ([&] { return host.getCloseQuestion() == nullptr; }));
                ASSERT_EQ (quits, 0);
                // Back in the program, without the dialog.
                ASSERT_TRUE (waitUntil (kestrune::test::postedCallsDone()));
                ASSERT_TRUE (desktop.settle());
                EXPECT_EQ (x.dialogWindowBelow (::getpid(), title).id, 0u) << "the dialog came back";
                EXPECT_EQ (host.getFileDialog().getDrawnBox(), nullptr) << "the drawn browser came back";
                EXPECT_EQ (answers->size(), 1) << answers->joinIntoString (" ");
                break;
            }
            case Answer::saveMaster:
            {
                const auto target = home.folder.getChildFile ("Downloads/Night Drive (Kestrune Master).wav");
                target.getParentDirectory().createDirectory();
                dialogProgram.next (target.getFullPathName());
                question->buttonFor ("Save master")->triggerClick();
                ASSERT_TRUE (waitUntil ([&] { return quits == 1; })) << failWith ("never saved and quit");
                juce::MemoryBlock saved, served;
                ASSERT_TRUE (target.loadFileAsData (saved));
                ASSERT_TRUE (juce::File (juce::String ((service.dataFolder() / "masters" / (key.toStdString() + ".wav")).string())).loadFileAsData (served));
                EXPECT_TRUE (saved == served) << "saved " << saved.getSize() << " bytes, the service's master has " << served.getSize();
                break;
            }
            case Answer::quitAnyway:
            {
                question->buttonFor ("Quit anyway")->triggerClick();
                ASSERT_TRUE (waitUntil ([&] { return quits == 1 && window == nullptr; }));
                break;
            }
        }
    }
    window.reset();
}
} // namespace

TEST (HostMasterRoad, TheCloseQuestionShowsWholeAboveWhateverFileDialogIsOpen)
{
    kestrune::test::WindowManagerDisplay desktop;   // before JUCE opens the display
    ASSERT_EQ (desktop.error(), "");
    std::vector<CloseCase> rows;
    for (int round = 0; round < 2; ++round)
        for (auto dialog : { Dialog::open, Dialog::save })
            for (auto [moment, what] : { std::pair { Moment::closedFirst, "closed before it is asked for" },
                                         std::pair { Moment::withTheClick, "closed with the click" },
                                         std::pair { Moment::beforeItMaps, "closed before it maps" },
                                         std::pair { Moment::afterItMaps, "closed once it shows, then a click in its list" } })
                rows.push_back ({ std::string (dialog == Dialog::open ? "open, " : "save, ") + what, dialog, moment, Answer::stay });
    rows.push_back ({ "the drawn browser, then a click in its list", Dialog::drawn, Moment::afterItMaps, Answer::stay });
    rows.push_back ({ "the drawn browser, closed before it is asked for", Dialog::drawn, Moment::closedFirst, Answer::stay });
    rows.push_back ({ "open, closed with the click, then Quit anyway", Dialog::open, Moment::withTheClick, Answer::quitAnyway });
    closeOverOpenDialogs (desktop, 1, rows, "26-close-over-a-dialog");
}

TEST (HostMasterRoad, AtADesktopScaleOf2TheCloseQuestionShowsWholeAboveAnOpenDialog)
{
    kestrune::test::WindowManagerDisplay desktop ("3840x2160x24");   // before JUCE opens the display
    ASSERT_EQ (desktop.error(), "");
    kestrune::test::DesktopSettings settings (kestrune::test::DesktopSettings::gnomeAtScale2 (true));
    ASSERT_EQ (settings.error(), "");
    closeOverOpenDialogs (desktop, 2, { { "open, closed with the click", Dialog::open, Moment::withTheClick, Answer::stay },
                                        { "the drawn browser, then a click in its list", Dialog::drawn, Moment::afterItMaps, Answer::stay },
                                        { "save, closed once it shows, then a click in its list, then Save master", Dialog::save, Moment::afterItMaps, Answer::saveMaster } },
                          "27-close-over-a-dialog-at-scale-2");
}

// With no session bus (a program started over ssh, from a script, under
// Xvfb) and dbus-launch installed, "Download master" opens the system's save
// dialog for a master paid in an earlier run, cancelled there, and for this
// run's master, saved there. Before each save dialog the file chooser used
// to ask `zenity --version` without the environment the dialog itself gets:
// that autolaunched a bus for the display with the accessibility bus and its
// registry, a socket in /tmp, AT_SPI_BUS on the display and ~/.dbus, all of
// which outlived the program, and when the answer took over a second it was
// left a zombie beside the program. Now the dialog still asks before it
// replaces a file, no child of the program is left unreaped while it runs,
// and once it has ended nothing it started is left. The display is the
// test's own, so nothing of another program's is on it.
TEST (HostMasterRoad, WithNoSessionBusTheSaveDialogLeavesNothingBehind)
{
    ASSERT_EQ (kestrune::testing::missingDialogProgram(), "");
    ASSERT_EQ (kestrune::test::missingProgram ("dbus-launch", "dbus-x11"), "");
    kestrune::test::haveNoSessionBus();
    kestrune::test::WindowManagerDisplay display;   // before JUCE opens the display
    ASSERT_EQ (display.error(), "");
    const kestrune::test::SessionBusTraces traces (display.x());
    kestrune::test::ServiceProcess service;   // started before the mark: it outlives the program
    ASSERT_TRUE (service.ok()) << service.error();
    kestrune::test::TempHome home (service.baseUrl());
    const auto track = home.folder.getChildFile ("Night Drive.wav");
    ASSERT_TRUE (writeTrack (track, 8.0));
    const auto saved = home.folder.getChildFile ("Downloads/Night Drive (Kestrune Master).wav");
    ASSERT_TRUE (saved.getParentDirectory().createDirectory());

    const kestrune::testing::StartedFromHere started;
    ASSERT_TRUE (paidByAKilledProgram (home, track).isNotEmpty());
    {
        juce::ScopedJuceInitialiser_GUI gui;
        kestrune::testing::SystemDialogDriver x;
        ASSERT_TRUE (x.ok());
        auto window = std::make_unique<RoadWindow> (MasterComponent::Options {}, 1440, 900);
        auto& host = window->host();
        ASSERT_NE (host.getBrowser(), nullptr);
        Page page { *host.getBrowser() };
        auto failWith = [&] (const juce::String& what) { return whatThePageShows (page, home, what, "no-bus-save-failed"); };

        // The save dialog "Download master" opens, answered with a key once
        // shown; it is the program's only unreaped child while it is open,
        // and none is left once the dialog has been reaped.
        const auto throughTheSaveDialog = [&] (const char* button, KeySym key) {
            ASSERT_TRUE (page.click (button));
            kestrune::testing::DialogWindow dialog;
            ASSERT_TRUE (waitUntil ([&] { return (dialog = x.dialogWindowBelow (::getpid(), "Save your master")).id != 0; }))
                << failWith ("no save dialog");
            const auto args = kestrune::testing::commandLineOf (dialog.pid);
            EXPECT_TRUE (args.contains ("--confirm-overwrite")) << "replaces a file without asking: " << args.joinIntoString (" ");
            EXPECT_EQ (kestrune::testing::unreapedChildrenOf (::getpid()), "");
            x.press (dialog.id, key);
            ASSERT_TRUE (waitUntil ([&] { return ! kestrune::testing::isStillChildOf (dialog.pid, ::getpid()); }))
                << "the dialog was never reaped";
            EXPECT_EQ (kestrune::testing::unreapedChildrenOf (::getpid()), "");
        };

        ASSERT_TRUE (page.waitFor (keptShown)) << failWith ("no download for the master paid earlier");
        ASSERT_NO_FATAL_FAILURE (throughTheSaveDialog (keptButton, XK_Escape));
        EXPECT_TRUE (page.waitFor (keptShown)) << failWith ("the kept master went with a cancelled dialog");

        ASSERT_NO_FATAL_FAILURE (masterThroughThePage (page, host, track, failWith));
        ASSERT_NO_FATAL_FAILURE (payWithTheFreeCode (page, failWith));
        ASSERT_NO_FATAL_FAILURE (throughTheSaveDialog ("#kd-download", XK_Return));
        ASSERT_TRUE (page.waitFor ("document.body.classList.contains('kd-has-saved')")) << failWith ("never saved");
        EXPECT_TRUE (kestrune::master::isWavFile (saved));
        window.reset();   // as the program's quit does
    }
    EXPECT_EQ (started.left(), "");
    EXPECT_EQ (traces.leftSince ({ home.folder }), "");
}

int main (int argc, char** argv)
{
    // Only in a child started by the tests above (never in a browser view's helper).
    if (std::getenv ("KESTRUNE_ROAD_CHILD") != nullptr && ! kestrune::isWebHelperChild (argc, argv))
        ::testing::RegisterTest ("HostMasterRoadChild", "RunsUntilEnded", nullptr, nullptr, __FILE__, __LINE__,
                                 []() -> ::testing::Test* { return new RoadChild(); });
    return kestrune::test::runPageHostTests (argc, argv);
}
