#include "AudioEngine.h"

#include "shared/AudioFileReader.h"
#include "shared/AudioLimits.h"

#include <ebur128.h>
#include <lame/lame.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <memory>
#include <vector>

namespace kestrune::service
{

namespace
{
double toDb (double gain) { return gain > 0.0 ? 20.0 * std::log10 (gain) : -HUGE_VAL; }
double fromDb (double db) { return std::pow (10.0, db / 20.0); }

// Direct-form I biquad with double state: low corner frequencies at 96 kHz
// stay stable and quiet.
struct Biquad
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    explicit Biquad (const std::array<float, 6>& c)
    {
        const double a0 = c[3];
        b0 = c[0] / a0; b1 = c[1] / a0; b2 = c[2] / a0;
        a1 = c[4] / a0; a2 = c[5] / a0;
    }

    double process (double x) noexcept
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1; x1 = x; y2 = y1; y1 = y;
        return y;
    }
};

using Coeffs = juce::dsp::IIR::ArrayCoefficients<float>;

void applyChain (float* data, int n, const std::vector<std::array<float, 6>>& chain)
{
    for (const auto& c : chain)
    {
        Biquad f (c);
        for (int i = 0; i < n; ++i)
            data[i] = (float) f.process (data[i]);
    }
}

void applyChainAll (juce::AudioBuffer<float>& audio, const std::vector<std::array<float, 6>>& chain)
{
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        applyChain (audio.getWritePointer (ch), audio.getNumSamples(), chain);
}

float clampFreq (double f, double sampleRate) { return (float) std::min (f, sampleRate * 0.45); }

// The band the comparing figures are read in. Every master loses what lies
// below its low cut (25 to 30 Hz, 12 dB per octave): rumble, wind, handling
// noise. Read with it, a source full of rumble looks less dynamic and
// narrower than its master only because the rumble has gone. Source and
// master are both read above 30 Hz at 36 dB per octave (6th-order
// Butterworth): steep enough that rumble the master's gentler cut left
// behind is as good as gone from both readings, while a kick's fundamental
// at 50 Hz loses 0.01 dB. Energies do not care about the filter's phase;
// peaks do (see analyseMix).
struct AudibleBand
{
    Biquad a, b, c;

    explicit AudibleBand (double sr)
        : a (Coeffs::makeHighPass (sr, 30.0f, 0.5176f)),
          b (Coeffs::makeHighPass (sr, 30.0f, 0.7071f)),
          c (Coeffs::makeHighPass (sr, 30.0f, 1.9319f)) {}

    double process (double x) noexcept { return c.process (b.process (a.process (x))); }
};

// Where the width stage splits the side: below it the side is left alone
// (or folded to the centre), so widening never spreads the bass.
constexpr double kSideSplitHz = 150.0;

// Mid and side energy of a stereo signal in the audible band, the side split
// where the width stage splits it. Zero for a mono signal.
struct StereoEnergy
{
    double mid = 0.0, sideLow = 0.0, sideHigh = 0.0;
    double side() const { return sideLow + sideHigh; }
};

StereoEnergy stereoEnergy (const juce::AudioBuffer<float>& audio, double sr)
{
    StereoEnergy e;
    if (audio.getNumChannels() < 2)
        return e;
    const float* l = audio.getReadPointer (0);
    const float* r = audio.getReadPointer (1);
    AudibleBand midBand (sr), sideBand (sr);
    const auto lp = Coeffs::makeLowPass (sr, clampFreq (kSideSplitHz, sr));
    Biquad f1 (lp), f2 (lp);
    for (int i = 0, n = audio.getNumSamples(); i < n; ++i)
    {
        const double m = midBand.process (0.5 * ((double) l[i] + r[i]));
        const double s = sideBand.process (0.5 * ((double) l[i] - r[i]));
        const double sLow = f2.process (f1.process (s));
        const double sHigh = s - sLow;
        e.mid += m * m;
        e.sideLow += sLow * sLow;
        e.sideHigh += sHigh * sHigh;
    }
    return e;
}

struct Ebur128Deleter { void operator() (ebur128_state* s) const { ebur128_destroy (&s); } };
} // namespace

//==============================================================================
DecodeResult decodeAudioFile (const juce::File& file)
{
    DecodeResult result;
    // The file as itself, against the limits and in the words the program
    // keeps too: the content says what it is (the client's file name says
    // nothing reliable), the header's channels and rate are checked before
    // anything is sized by them, and the length is what the file holds, as
    // decoded: a file cut short is taken for its audio, not for the silence
    // its header would have the service master, analyse and bill.
    auto check = checkAudioFile (file);
    if (! check.taken())
    {
        result.status = check.httpStatus();
        result.error = check.words.toStdString();
        return result;
    }
    std::unique_ptr<juce::AudioFormatReader> reader (check.reader.release());
    const double sr = reader->sampleRate;
    const auto length = reader->lengthInSamples;

    const int channels = (int) std::min<unsigned int> (2, reader->numChannels);
    DecodedAudio audio;
    audio.sampleRate = sr;
    audio.buffer.setSize (channels, (int) length);

    bool read = false;
    if (reader->numChannels <= 2)
    {
        read = reader->read (&audio.buffer, 0, (int) length, 0, true, channels > 1);
    }
    else
    {
        // Multichannel files: keep the front pair.
        juce::AudioBuffer<float> all ((int) reader->numChannels, (int) length);
        read = reader->read (&all, 0, (int) length, 0, true, true);
        for (int ch = 0; ch < 2; ++ch)
            audio.buffer.copyFrom (ch, 0, all, ch, 0, (int) length);
    }

    // Decoding that stops short of what was counted is a damaged file, not
    // a track that ends in silence.
    if (! read)
    {
        result.status = 422;
        result.error = audioRefusalWords (AudioRefusal::damaged).toStdString();
        return result;
    }

    result.audio = std::move (audio);
    return result;
}

//==============================================================================
Loudness measureLoudness (const juce::AudioBuffer<float>& audio, double sampleRate, int parts)
{
    Loudness out;
    int mode = 0;
    if (parts & loudnessIntegrated) mode |= EBUR128_MODE_I;
    if (parts & loudnessTruePeak)   mode |= EBUR128_MODE_TRUE_PEAK;
    if (parts & loudnessRange)      mode |= EBUR128_MODE_LRA;
    if (parts & loudnessSamplePeak) mode |= EBUR128_MODE_SAMPLE_PEAK;

    const int channels = audio.getNumChannels();
    std::unique_ptr<ebur128_state, Ebur128Deleter> state (
        ebur128_init ((unsigned) channels, (unsigned long) std::lround (sampleRate), mode));
    if (state == nullptr)
        return out;

    constexpr int block = 65536;
    std::vector<float> interleaved ((size_t) block * (size_t) channels);
    const int n = audio.getNumSamples();

    for (int pos = 0; pos < n; pos += block)
    {
        const int count = std::min (block, n - pos);
        for (int ch = 0; ch < channels; ++ch)
        {
            const float* src = audio.getReadPointer (ch, pos);
            for (int i = 0; i < count; ++i)
                interleaved[(size_t) i * (size_t) channels + (size_t) ch] = src[i];
        }
        ebur128_add_frames_float (state.get(), interleaved.data(), (size_t) count);
    }

    if (parts & loudnessIntegrated)
    {
        double v = -HUGE_VAL;
        if (ebur128_loudness_global (state.get(), &v) == EBUR128_SUCCESS)
            out.integrated = v;
    }

    if (parts & loudnessRange)
    {
        double v = 0.0;
        if (ebur128_loudness_range (state.get(), &v) == EBUR128_SUCCESS && std::isfinite (v))
            out.range = v;
    }

    double tp = 0.0, sp = 0.0;
    for (int ch = 0; ch < channels; ++ch)
    {
        double v = 0.0;
        if ((parts & loudnessTruePeak) && ebur128_true_peak (state.get(), (unsigned) ch, &v) == EBUR128_SUCCESS)
            tp = std::max (tp, v);
        if ((parts & loudnessSamplePeak) && ebur128_sample_peak (state.get(), (unsigned) ch, &v) == EBUR128_SUCCESS)
            sp = std::max (sp, v);
    }
    if (parts & loudnessTruePeak)   out.truePeak = toDb (tp);
    if (parts & loudnessSamplePeak) out.samplePeak = toDb (sp);
    return out;
}

//==============================================================================
// Methods of the mix figures:
// - dynamicRange: the track is cut into 3 s blocks; the figure is the second
//   highest block peak over the RMS of the loudest 20 % of blocks, in dB
//   (the usual crest-style "DR" reading; a steady sine reads 3 dB). Read in
//   the audible band (see AudibleBand), without phase shift.
// - stereoWidth: side energy over mid plus side energy, doubled and capped
//   at 1 (mono 0, unrelated channels 1; typical mixes 0.15..0.5). Read in
//   the audible band.
// - bassWeight / brightness: energy share of the signal below 250 Hz
//   (4th-order Butterworth low-pass) and above 4 kHz (4th-order high-pass).
// - energy: half the loudness placed on -30..-8 LUFS, half the average rise
//   of the 100 ms level from frame to frame (4 dB reads as full accent).
// - mixQuality: 100 minus penalties for clipping, squashed or very open
//   dynamics, mono or phasey width, a low end or top end far off the usual
//   shares, and a very quiet mix.
MixAnalysis analyseMix (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    MixAnalysis a;
    const int n = audio.getNumSamples();
    const int channels = audio.getNumChannels();
    a.channels = channels;
    a.sampleRate = sampleRate;
    a.durationSeconds = n / sampleRate;
    a.loudness = measureLoudness (audio, sampleRate, loudnessAll);

    if (n == 0)
        return a;

    // Block figures for the dynamic range, in the audible band. The band is
    // filtered forward and then backward, which cancels the filter's phase
    // shift: shifted against the rest, a bass line would rebuild the peaks a
    // limiter flattened and read a limited master as more dynamic than it is.
    // (Both directions together cut 6 dB at 30 Hz, 72 dB per octave below.)
    {
        const int blockLen = std::max (1, (int) std::lround (3.0 * sampleRate));
        const size_t blocks = (size_t) ((n + blockLen - 1) / blockLen);
        std::vector<double> peaks (blocks, 0.0), meanSquares (blocks, 0.0);
        std::vector<float> band ((size_t) n);
        for (int ch = 0; ch < channels; ++ch)
        {
            AudibleBand forward (sampleRate), backward (sampleRate);
            const float* d = audio.getReadPointer (ch);
            for (int i = 0; i < n; ++i)
                band[(size_t) i] = (float) forward.process (d[i]);
            for (int i = n - 1; i >= 0; --i)
                band[(size_t) i] = (float) backward.process (band[(size_t) i]);
            for (int i = 0; i < n; ++i)
            {
                const double x = band[(size_t) i];
                const auto b = (size_t) (i / blockLen);
                peaks[b] = std::max (peaks[b], std::abs (x));
                meanSquares[b] += x * x;
            }
        }
        for (size_t b = 0; b < blocks; ++b)
            meanSquares[b] /= (double) std::min (blockLen, n - (int) b * blockLen) * channels;
        std::sort (peaks.begin(), peaks.end(), std::greater<>());
        std::sort (meanSquares.begin(), meanSquares.end(), std::greater<>());
        const double peak = peaks.size() > 1 ? peaks[1] : peaks[0];
        const size_t top = std::max<size_t> (1, (size_t) std::ceil (meanSquares.size() * 0.2));
        double ms = 0.0;
        for (size_t i = 0; i < top; ++i)
            ms += meanSquares[i];
        ms /= (double) top;
        a.dynamicRange = (peak > 0.0 && ms > 0.0) ? std::max (0.0, toDb (peak) - 10.0 * std::log10 (ms)) : 0.0;
    }

    // Width from mid and side energy in the audible band.
    if (channels >= 2)
    {
        const auto e = stereoEnergy (audio, sampleRate);
        a.stereoWidth = (e.mid + e.side()) > 0.0 ? std::min (1.0, 2.0 * e.side() / (e.mid + e.side())) : 0.0;
    }

    // Band shares.
    {
        const auto lp = Coeffs::makeLowPass (sampleRate, clampFreq (250.0, sampleRate));
        const auto hp = Coeffs::makeHighPass (sampleRate, clampFreq (4000.0, sampleRate));
        double total = 0.0, low = 0.0, high = 0.0;
        for (int ch = 0; ch < channels; ++ch)
        {
            const float* d = audio.getReadPointer (ch);
            Biquad l1 (lp), l2 (lp), h1 (hp), h2 (hp);
            for (int i = 0; i < n; ++i)
            {
                const double x = d[i];
                const double lo = l2.process (l1.process (x));
                const double hi = h2.process (h1.process (x));
                total += x * x;
                low += lo * lo;
                high += hi * hi;
            }
        }
        a.bassWeight = total > 0.0 ? std::clamp (low / total, 0.0, 1.0) : 0.0;
        a.brightness = total > 0.0 ? std::clamp (high / total, 0.0, 1.0) : 0.0;
    }

    // Energy: loudness plus frame-to-frame accent.
    {
        const int frame = std::max (1, (int) std::lround (0.1 * sampleRate));
        std::vector<double> levels;
        for (int pos = 0; pos + frame <= n; pos += frame)
        {
            double sum = 0.0;
            for (int ch = 0; ch < channels; ++ch)
            {
                const float* d = audio.getReadPointer (ch, pos);
                for (int i = 0; i < frame; ++i)
                    sum += (double) d[i] * d[i];
            }
            levels.push_back (10.0 * std::log10 (sum / ((double) frame * channels) + 1.0e-12));
        }
        double accent = 0.0;
        if (levels.size() > 1)
        {
            const double top = *std::max_element (levels.begin(), levels.end());
            const double floorDb = std::max (-60.0, top - 40.0);
            double rises = 0.0;
            int counted = 0;
            for (size_t i = 1; i < levels.size(); ++i)
            {
                if (levels[i] < floorDb && levels[i - 1] < floorDb)
                    continue;
                rises += std::max (0.0, levels[i] - levels[i - 1]);
                ++counted;
            }
            accent = counted > 0 ? rises / counted : 0.0;
        }
        const double lufs = a.loudness.integrated;
        const double loudNorm = std::isfinite (lufs) ? std::clamp ((lufs + 30.0) / 22.0, 0.0, 1.0) : 0.0;
        a.energy = std::clamp (0.5 * loudNorm + 0.5 * std::clamp (accent / 4.0, 0.0, 1.0), 0.0, 1.0);
    }

    // Readiness score.
    {
        double score = 100.0;
        if (a.loudness.samplePeak >= -0.1) score -= 15.0;
        if (a.loudness.truePeak > 0.0) score -= 5.0;
        if (a.dynamicRange < 6.0) score -= (6.0 - a.dynamicRange) * 5.0;
        if (a.dynamicRange > 16.0) score -= (a.dynamicRange - 16.0) * 2.0;
        if (channels >= 2 && a.stereoWidth < 0.05) score -= 8.0;
        if (a.stereoWidth > 0.8) score -= (a.stereoWidth - 0.8) * 50.0;
        if (a.bassWeight < 0.3) score -= (0.3 - a.bassWeight) * 60.0;
        if (a.bassWeight > 0.75) score -= (a.bassWeight - 0.75) * 60.0;
        if (a.brightness < 0.02) score -= (0.02 - a.brightness) * 150.0;
        if (a.brightness > 0.2) score -= (a.brightness - 0.2) * 150.0;
        const double lufs = a.loudness.integrated;
        if (! std::isfinite (lufs)) score = 0.0;
        else if (lufs < -28.0) score -= (-28.0 - lufs) * 1.5;
        a.mixQuality = std::round (std::clamp (score, 0.0, 100.0));
    }

    return a;
}

nlohmann::json analysisToJson (const MixAnalysis& a)
{
    auto num = [] (double v, int decimals) -> nlohmann::json
    {
        if (! std::isfinite (v))
            return nullptr;
        const double scale = std::pow (10.0, decimals);
        return std::round (v * scale) / scale;
    };

    return {
        { "lufs", num (a.loudness.integrated, 2) },
        { "truePeak", num (a.loudness.truePeak, 2) },
        { "samplePeak", num (a.loudness.samplePeak, 2) },
        { "loudnessRange", num (a.loudness.range, 2) },
        { "dynamicRange", num (a.dynamicRange, 2) },
        { "stereoWidth", num (a.stereoWidth, 3) },
        { "bassWeight", num (a.bassWeight, 3) },
        { "brightness", num (a.brightness, 3) },
        { "energy", num (a.energy, 3) },
        { "mixQuality", num (a.mixQuality, 0) },
        { "score", num (a.mixQuality, 0) },
        { "durationSeconds", num (a.durationSeconds, 3) },
        { "sampleRate", num (a.sampleRate, 0) },
        { "channels", a.channels },
    };
}

//==============================================================================
namespace
{
struct PresetCurve
{
    double highPassHz;
    std::vector<std::array<float, 6>> (*eq) (double sr);
    double compRatio;
    double compThresholdOverLoudness;   // dB above the track's loudness
    double sideHighDb = 0.0;            // the style's own widening, side above the split
};

std::vector<std::array<float, 6>> streamEq (double sr)
{
    return { Coeffs::makeLowShelf (sr, 100.0f, 0.7f, (float) fromDb (0.5)),
             Coeffs::makePeakFilter (sr, 300.0f, 0.9f, (float) fromDb (-0.75)),
             Coeffs::makeHighShelf (sr, clampFreq (10000.0, sr), 0.7f, (float) fromDb (1.0)) };
}

std::vector<std::array<float, 6>> warmEq (double sr)
{
    return { Coeffs::makeLowShelf (sr, 120.0f, 0.7f, (float) fromDb (2.0)),
             Coeffs::makePeakFilter (sr, 3000.0f, 1.0f, (float) fromDb (-1.0)),
             Coeffs::makeHighShelf (sr, clampFreq (8000.0, sr), 0.7f, (float) fromDb (-1.5)) };
}

std::vector<std::array<float, 6>> loudEq (double sr)
{
    return { Coeffs::makeLowShelf (sr, 80.0f, 0.7f, (float) fromDb (1.5)),
             Coeffs::makePeakFilter (sr, 350.0f, 1.0f, (float) fromDb (-1.5)),
             Coeffs::makePeakFilter (sr, 2500.0f, 0.9f, (float) fromDb (1.5)),
             Coeffs::makeHighShelf (sr, clampFreq (10000.0, sr), 0.7f, (float) fromDb (1.0)) };
}

std::vector<std::array<float, 6>> clubEq (double sr)
{
    return { Coeffs::makeLowShelf (sr, 60.0f, 0.7f, (float) fromDb (3.0)),
             Coeffs::makePeakFilter (sr, 250.0f, 1.0f, (float) fromDb (-1.5)),
             Coeffs::makeHighShelf (sr, clampFreq (10000.0, sr), 0.7f, (float) fromDb (1.0)) };
}

std::vector<std::array<float, 6>> festivalEq (double sr)
{
    return { Coeffs::makeLowShelf (sr, 100.0f, 0.7f, (float) fromDb (1.0)),
             Coeffs::makePeakFilter (sr, 500.0f, 0.8f, (float) fromDb (-1.0)),
             Coeffs::makeHighShelf (sr, clampFreq (7000.0, sr), 0.7f, (float) fromDb (2.5)) };
}

const PresetCurve& curveFor (const std::string& preset)
{
    static const PresetCurve stream { 25.0, streamEq, 1.5, 6.0 };
    static const PresetCurve warm { 25.0, warmEq, 1.5, 6.0 };
    static const PresetCurve loud { 30.0, loudEq, 2.5, 3.0 };
    static const PresetCurve club { 28.0, clubEq, 2.0, 4.0 };
    static const PresetCurve festival { 25.0, festivalEq, 1.3, 6.0, 1.5 };
    if (preset == "WARM") return warm;
    if (preset == "LOUD") return loud;
    if (preset == "CLUB") return club;
    if (preset == "FESTIVAL") return festival;
    return stream;
}

// The width a style's own widening may lead a mix to: well into "wide", short
// of the near-unrelated channels that read as phasey. A mix already wider is
// left as it is by the style (the width control still widens it).
constexpr double kStyleWidthCeiling = 0.6;

// Side gains of the width stage: the bass side by the low-end control, the
// side above the split by the style and the width control.
struct SideGains
{
    double low = 1.0, high = 1.0;
};

// Balance of side to mid energy in a track whose side the gains scale.
double sideBalance (const StereoEnergy& e, const SideGains& g)
{
    return (g.low * g.low * e.sideLow + g.high * g.high * e.sideHigh) / e.mid;
}

// The gain of the side above the split that brings a track to a balance,
// its bass side scaled by lowGain; within 3 dB of `nominal`, and `nominal`
// itself when the track has no such side to scale.
double highGainFor (const StereoEnergy& e, double balance, double lowGain, double nominal)
{
    if (e.mid <= 0.0 || e.sideHigh <= 0.0 || balance <= 0.0)
        return nominal;
    const double square = (balance * e.mid - lowGain * lowGain * e.sideLow) / e.sideHigh;
    return std::clamp (std::sqrt (std::max (0.0, square)), nominal * fromDb (-3.0), nominal * fromDb (3.0));
}

// The style's own side gain above the split for this source: its full gain,
// or as much of it as keeps the source within kStyleWidthCeiling.
double styleHighGain (const StereoEnergy& source, double sideHighDb)
{
    const double full = fromDb (sideHighDb);
    if (full <= 1.0 || source.mid <= 0.0 || source.sideHigh <= 0.0)
        return full;
    const double ceiling = kStyleWidthCeiling / (2.0 - kStyleWidthCeiling);   // width 2b/(1+b) as a balance b
    const double square = (ceiling * source.mid - source.sideLow) / source.sideHigh;
    return std::clamp (std::sqrt (std::max (0.0, square)), 1.0, full);
}

// Splits side into lows and highs: lows are kept apart so widening never
// spreads the bass, and tightening can fold it to the centre.
void processStereo (juce::AudioBuffer<float>& audio, double sr, double sideHighGain, double sideLowGain)
{
    if (audio.getNumChannels() < 2)
        return;
    float* l = audio.getWritePointer (0);
    float* r = audio.getWritePointer (1);
    const auto lp = Coeffs::makeLowPass (sr, clampFreq (kSideSplitHz, sr));
    Biquad f1 (lp), f2 (lp);
    for (int i = 0, n = audio.getNumSamples(); i < n; ++i)
    {
        const double m = 0.5 * ((double) l[i] + r[i]);
        const double s = 0.5 * ((double) l[i] - r[i]);
        const double sLow = f2.process (f1.process (s));
        const double sHigh = s - sLow;
        const double s2 = sLow * sideLowGain + sHigh * sideHighGain;
        l[i] = (float) (m + s2);
        r[i] = (float) (m - s2);
    }
}

// Linked feed-forward RMS compressor with a 6 dB soft knee.
void compress (juce::AudioBuffer<float>& audio, double sr, double thresholdDb, double ratio)
{
    if (ratio <= 1.0)
        return;
    const int n = audio.getNumSamples();
    const int channels = audio.getNumChannels();
    const double att = std::exp (-1.0 / (0.010 * sr));
    const double rel = std::exp (-1.0 / (0.150 * sr));
    const double knee = 6.0;
    double power = 0.0;
    for (int i = 0; i < n; ++i)
    {
        double p = 0.0;
        for (int ch = 0; ch < channels; ++ch)
        {
            const double x = audio.getSample (ch, i);
            p = std::max (p, x * x);
        }
        power = p > power ? att * power + (1.0 - att) * p : rel * power + (1.0 - rel) * p;
        const double level = 10.0 * std::log10 (power + 1.0e-15) + 3.0;   // RMS of a sine reads its peak
        const double over = level - thresholdDb;
        double reduction = 0.0;
        if (over >= knee / 2)
            reduction = over * (1.0 - 1.0 / ratio);
        else if (over > -knee / 2)
            reduction = (1.0 - 1.0 / ratio) * (over + knee / 2) * (over + knee / 2) / (2.0 * knee);
        const float g = (float) fromDb (-reduction);
        for (int ch = 0; ch < channels; ++ch)
            audio.getWritePointer (ch)[i] *= g;
    }
}

// Per-sample true-peak estimate: the largest magnitude of the sample and of
// the three 4x-oversampled points after it (windowed-sinc interpolation),
// over all channels, then widened by one sample so both neighbours of an
// inter-sample peak see it.
std::vector<float> truePeakEnvelope (const juce::AudioBuffer<float>& audio)
{
    constexpr int taps = 16, half = taps / 2, phases = 4;
    std::array<std::array<float, taps>, phases> kernel {};
    for (int p = 1; p < phases; ++p)
    {
        const double frac = (double) p / phases;
        double sum = 0.0;
        for (int k = 0; k < taps; ++k)
        {
            const double t = (k - half + 1) - frac;   // distance from sample (n + k - half + 1)
            const double sinc = std::abs (t) < 1.0e-12 ? 1.0 : std::sin (juce::MathConstants<double>::pi * t) / (juce::MathConstants<double>::pi * t);
            const double w = 0.5 * (1.0 + std::cos (juce::MathConstants<double>::pi * t / (half + 1)));
            kernel[(size_t) p][(size_t) k] = (float) (sinc * w);
            sum += sinc * w;
        }
        for (auto& v : kernel[(size_t) p])
            v = (float) (v / sum);
    }

    const int n = audio.getNumSamples();
    std::vector<float> env ((size_t) n, 0.0f);
    std::vector<float> padded ((size_t) n + taps * 2, 0.0f);
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
    {
        std::copy (audio.getReadPointer (ch), audio.getReadPointer (ch) + n, padded.begin() + taps);
        for (int i = 0; i < n; ++i)
        {
            const float* base = padded.data() + taps + i - half + 1;
            float peak = std::abs (base[half - 1]);
            for (int p = 1; p < phases; ++p)
            {
                float acc = 0.0f;
                for (int k = 0; k < taps; ++k)
                    acc += kernel[(size_t) p][(size_t) k] * base[k];
                peak = std::max (peak, std::abs (acc));
            }
            env[(size_t) i] = std::max (env[(size_t) i], peak);
        }
    }
    for (int i = n - 1; i > 0; --i)
        env[(size_t) i] = std::max (env[(size_t) i], env[(size_t) i - 1]);
    return env;
}

// Gain curve that keeps gain * peak under the ceiling: a look-ahead minimum
// followed by a box average of the same length (so the curve has reached its
// value by the time the peak arrives) and an exponential release.
std::vector<float> limiterGain (const std::vector<float>& peakEnv, double preGain, double ceiling,
                                double sr, double& deepestDb)
{
    const int n = (int) peakEnv.size();
    const int look = std::max (1, (int) std::lround (0.005 * sr));
    std::vector<float> need ((size_t) n);
    for (int i = 0; i < n; ++i)
    {
        const double p = peakEnv[(size_t) i] * preGain;
        need[(size_t) i] = (float) (p > ceiling ? ceiling / p : 1.0);
    }

    // m[i] = min(need[i .. i + look])
    std::vector<float> m ((size_t) n);
    std::deque<int> q;
    for (int i = n - 1; i >= 0; --i)
    {
        while (! q.empty() && need[(size_t) q.back()] >= need[(size_t) i])
            q.pop_back();
        q.push_back (i);
        while (q.front() > i + look)
            q.pop_front();
        m[(size_t) i] = need[(size_t) q.front()];
    }

    // s[i] = mean(m[i - look .. i]). Before the start the window counts as
    // m[0], which is no higher than what those positions would need, so the
    // first peaks are held down as well as the later ones.
    std::vector<float> g ((size_t) n);
    const double before = n > 0 ? m[0] : 1.0;
    double sum = look * before;
    const double rel = std::exp (-1.0 / (0.060 * sr));
    double r = 1.0;
    double deepest = 1.0;
    for (int i = 0; i < n; ++i)
    {
        sum += m[(size_t) i];
        sum -= (i - look - 1 >= 0) ? m[(size_t) (i - look - 1)] : before;
        const double s = std::min (1.0, sum / (look + 1));
        r = std::min (s, r * rel + (1.0 - rel));
        g[(size_t) i] = (float) r;
        deepest = std::min (deepest, r);
    }
    deepestDb = toDb (deepest);
    return g;
}
} // namespace

bool isKnownPreset (const std::string& preset)
{
    return preset == "STREAM" || preset == "WARM" || preset == "LOUD" || preset == "CLUB" || preset == "FESTIVAL";
}

juce::AudioBuffer<float> masterTrack (const juce::AudioBuffer<float>& input, double sr,
                                      const MasterSettings& settings, MasterReport& report)
{
    juce::AudioBuffer<float> audio (input);
    const auto& curve = curveFor (settings.preset);

    // Tonal curve of the style.
    std::vector<std::array<float, 6>> chain;
    chain.push_back (Coeffs::makeHighPass (sr, (float) curve.highPassHz, 0.707f));
    for (const auto& c : curve.eq (sr))
        chain.push_back (c);

    // The image is measured before anything touches the track; the width
    // stage at the end of the shaping answers for it.
    const auto sourceImage = stereoEnergy (input, sr);
    SideGains sideGains;

    // Low end: below 50 tightens (less sub and boom, lows folded to the
    // centre), above 50 gives fuller, warmer lows.
    const double low = std::clamp (settings.lowEndControl, 0, 100);
    if (low < 50)
    {
        const double t = (50.0 - low) / 50.0;
        chain.push_back (Coeffs::makeLowShelf (sr, 45.0f, 0.7f, (float) fromDb (-4.0 * t)));
        chain.push_back (Coeffs::makePeakFilter (sr, 110.0f, 0.9f, (float) fromDb (-2.0 * t)));
        sideGains.low = 1.0 - t;
    }
    else if (low > 50)
    {
        const double f = (low - 50.0) / 50.0;
        chain.push_back (Coeffs::makeLowShelf (sr, 90.0f, 0.7f, (float) fromDb (3.0 * f)));
    }

    // Clarity and presence: the 3 kHz presence region and the air above.
    const double clarity = (std::clamp (settings.clarityPresence, 0, 100) - 50.0) / 50.0;
    if (clarity != 0.0)
    {
        chain.push_back (Coeffs::makePeakFilter (sr, clampFreq (3000.0, sr), 0.9f, (float) fromDb (3.0 * clarity)));
        chain.push_back (Coeffs::makeHighShelf (sr, clampFreq (10000.0, sr), 0.7f, (float) fromDb (1.5 * clarity)));
    }

    applyChainAll (audio, chain);

    // Bus compression relative to the track's own loudness.
    const auto before = measureLoudness (audio, sr, loudnessIntegrated);
    if (std::isfinite (before.integrated))
        compress (audio, sr, before.integrated + curve.compThresholdOverLoudness, curve.compRatio);

    // Width: the style's own widening and the stereo enhance control (side
    // above the split from -6 dB at 0 to +6 dB at 100) on top of the image
    // the source had. The tonal curve and the compressor treat mid and side
    // alike, but the two differ in spectrum and dynamics (the mid holds the
    // bass and the kick), so on their own they move the balance between them:
    // a bass lift reads narrower, a treble lift or held-down kicks wider. The
    // side above the split takes that back; the bass side is never raised
    // for it. Mid and side are only scaled, never delayed or decorrelated, so
    // the mono sum stays what the tonal curve made it.
    const double width = (std::clamp (settings.stereoEnhance, 0, 100) - 50.0) / 50.0;
    sideGains.high = styleHighGain (sourceImage, curve.sideHighDb) * fromDb (6.0 * width);
    const double wantedBalance = sourceImage.mid > 0.0 ? sideBalance (sourceImage, sideGains) : 0.0;
    processStereo (audio, sr, highGainFor (stereoEnergy (audio, sr), wantedBalance, sideGains.low, sideGains.high),
                   sideGains.low);

    // Loudness normalisation with the limiter in the loop: the limiter takes
    // away some loudness, so the pre-gain is corrected until the limited
    // result sits on the target.
    const auto measured = measureLoudness (audio, sr, loudnessIntegrated);
    if (! std::isfinite (measured.integrated))
        return audio;

    const double target = settings.targetLufs;
    const double ceiling = fromDb (kCeilingDbtp - 0.35);
    double gainDb = target - measured.integrated;
    juce::AudioBuffer<float> out (audio.getNumChannels(), audio.getNumSamples());

    auto normalise = [&]
    {
        const auto peaks = truePeakEnvelope (audio);
        // Heavy limiting makes loudness grow slower than the pre-gain, so each
        // correction follows the slope of the last two passes (secant steps).
        double prevGainDb = NAN, prevResult = NAN;
        for (int pass = 0; pass < 10; ++pass)
        {
            const double preGain = fromDb (gainDb);
            double deepest = 0.0;
            const auto g = limiterGain (peaks, preGain, ceiling, sr, deepest);
            for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            {
                const float* src = audio.getReadPointer (ch);
                float* dst = out.getWritePointer (ch);
                for (int i = 0, n = audio.getNumSamples(); i < n; ++i)
                    dst[i] = (float) (src[i] * preGain * g[(size_t) i]);
            }
            report.gainDb = gainDb;
            report.maxReductionDb = -deepest;
            ++report.loudnessPasses;
            const double result = measureLoudness (out, sr, loudnessIntegrated).integrated;
            if (! std::isfinite (result) || std::abs (result - target) < 0.05)
                break;
            double slope = 1.0;
            if (std::isfinite (prevResult) && std::abs (gainDb - prevGainDb) > 1.0e-6)
                slope = std::clamp ((result - prevResult) / (gainDb - prevGainDb), 0.05, 1.0);
            prevGainDb = gainDb;
            prevResult = result;
            gainDb = std::min (gainDb + (target - result) / slope, 60.0);
        }
    };
    normalise();

    // Heavy limiting holds the centre's transients down more than the
    // steadier sides, which reads wider: when it moved the image by more than
    // 2 %, the side above the split gives that back before the track is
    // limited once more (from the gain found, so in a pass or two).
    if (wantedBalance > 0.0)
    {
        const auto limited = stereoEnergy (out, sr);
        if (limited.mid > 0.0 && std::abs (sideBalance (limited, {}) / wantedBalance - 1.0) > 0.02)
        {
            processStereo (audio, sr, highGainFor (limited, wantedBalance, 1.0, 1.0), 1.0);
            normalise();
        }
    }

    // Last guard: the limiter's margin covers interpolation between gain
    // steps; should a peak still pass the ceiling, trim the whole master.
    const auto check = measureLoudness (out, sr, loudnessTruePeak);
    if (std::isfinite (check.truePeak) && check.truePeak > kCeilingDbtp - 0.1)
        out.applyGain ((float) fromDb (kCeilingDbtp - 0.15 - check.truePeak));

    return out;
}

//==============================================================================
PreviewWindow choosePreviewWindow (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    // The page cannot see this service's audio, so the window depends on the
    // duration alone: the page's result vocabulary computes the same one.
    const double duration = audio.getNumSamples() / sampleRate;
    if (duration >= 89.99)
        return { 60.0, 30.0 };
    if (duration <= 40.0)
        return { 0.0, duration };
    return { duration - 30.0, 30.0 };
}

bool writeWav24 (const juce::File& target, const juce::AudioBuffer<float>& audio, double sampleRate)
{
    target.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (target);
    if (! stream->openedOk())
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned) audio.getNumChannels(), 24, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();   // the writer owns it now
    const bool ok = writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    writer.reset();
    if (! ok)
        target.deleteFile();
    return ok;
}

bool writeMp3 (const juce::File& target, const juce::AudioBuffer<float>& audio, double sampleRate,
               int startSample, int numSamples)
{
    struct LameDeleter { void operator() (lame_global_flags* g) const { lame_close (g); } };
    std::unique_ptr<lame_global_flags, LameDeleter> lame (lame_init());
    if (lame == nullptr)
        return false;

    const int channels = audio.getNumChannels();
    lame_set_in_samplerate (lame.get(), (int) std::lround (sampleRate));
    lame_set_num_channels (lame.get(), channels);
    lame_set_mode (lame.get(), channels > 1 ? JOINT_STEREO : MONO);
    lame_set_brate (lame.get(), 192);
    lame_set_quality (lame.get(), 2);
    lame_set_write_id3tag_automatic (lame.get(), 0);
    if (lame_init_params (lame.get()) < 0)
        return false;

    startSample = std::clamp (startSample, 0, audio.getNumSamples());
    numSamples = std::clamp (numSamples, 0, audio.getNumSamples() - startSample);

    juce::FileOutputStream out (target);
    if (! out.openedOk())
        return false;
    out.setPosition (0);
    out.truncate();

    constexpr int block = 8192;
    std::vector<unsigned char> mp3 ((size_t) (1.25 * block + 7200));
    const float* left = audio.getReadPointer (0, startSample);
    const float* right = audio.getReadPointer (channels > 1 ? 1 : 0, startSample);
    bool ok = true;

    for (int pos = 0; pos < numSamples && ok; pos += block)
    {
        const int count = std::min (block, numSamples - pos);
        const int bytes = lame_encode_buffer_ieee_float (lame.get(), left + pos, right + pos, count,
                                                         mp3.data(), (int) mp3.size());
        ok = bytes >= 0 && out.write (mp3.data(), (size_t) bytes);
    }
    if (ok)
    {
        const int bytes = lame_encode_flush (lame.get(), mp3.data(), (int) mp3.size());
        ok = bytes >= 0 && out.write (mp3.data(), (size_t) bytes);
    }
    // The tag frame that LAME reserved at the start carries the encoder delay
    // and padding; without it decoders keep them, and a 30 s preview at a
    // low sample rate decodes more than 0.1 s too long.
    if (ok)
    {
        const size_t tagBytes = lame_get_lametag_frame (lame.get(), mp3.data(), mp3.size());
        if (tagBytes > 0 && tagBytes <= mp3.size())
            ok = out.setPosition (0) && out.write (mp3.data(), tagBytes);
    }
    out.flush();
    ok = ok && ! out.getStatus().failed();
    if (! ok)
        target.deleteFile();
    return ok;
}

} // namespace kestrune::service
