#pragma once

// Files at and past the edges of what the program and the service take, made
// at test time, each with the words both must say of it (empty: taken) or
// what it is taken as. The program's probe and the service are held to the
// same table, so they cannot drift apart.

#include "RequiredProgram.h"

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <vector>

namespace kestrune::test
{

struct HostileAudioFile
{
    juce::File file;
    juce::String words;      // the refusal, the same in the program and the service; empty when taken
    juce::String kind = {};  // when taken: the kind by content
    int channels = 0;        // when taken: the file's channels
};

namespace hostile
{
inline void writeWavHeader (juce::OutputStream& out, juce::uint32 rate, int channels, juce::uint32 frames)
{
    const auto dataBytes = frames * (juce::uint32) channels * 2;
    out.write ("RIFF", 4);
    out.writeInt ((int) (36 + dataBytes));
    out.write ("WAVEfmt ", 8);
    out.writeInt (16);
    out.writeShort (1);
    out.writeShort ((short) channels);
    out.writeInt ((int) rate);
    out.writeInt ((int) (rate * (juce::uint32) channels * 2));   // wraps for a rate past any sense, as a hand-made header would
    out.writeShort ((short) (channels * 2));
    out.writeShort (16);
    out.write ("data", 4);
    out.writeInt ((int) dataBytes);
}

// Samples of a quiet ramp, so that the file holds sound, not only zeros.
inline void writeSamples (juce::OutputStream& out, int channels, juce::uint32 frames, bool bigEndian)
{
    for (juce::uint32 i = 0; i < frames; ++i)
        for (int ch = 0; ch < channels; ++ch)
        {
            const auto v = (short) ((i * 37 + (juce::uint32) ch) % 2000);
            if (bigEndian)
                out.writeShortBigEndian (v);
            else
                out.writeShort (v);
        }
}

inline bool writeWav (const juce::File& f, juce::uint32 rate, int channels, juce::uint32 frames)
{
    f.deleteFile();
    juce::FileOutputStream out (f);
    writeWavHeader (out, rate, channels, frames);
    writeSamples (out, channels, frames, false);
    out.flush();
    return out.getStatus().wasOk();
}

// A CAF header of 16-bit PCM up to its data chunk's first sample, written
// field by field as anyone may: it may name any number of channels, and a
// data chunk of `dataBytes` < 0 runs to the end of the file.
inline void writeCafHeader (juce::OutputStream& out, double rate, int channels, juce::int64 dataBytes, bool bigEndian)
{
    out.write ("caff", 4);
    out.writeShortBigEndian (1);
    out.writeShortBigEndian (0);
    out.write ("desc", 4);
    out.writeInt64BigEndian (32);
    out.writeDoubleBigEndian (rate);
    out.write ("lpcm", 4);
    out.writeIntBigEndian (bigEndian ? 0 : 2);   // integer samples; 2: little-endian
    out.writeIntBigEndian (channels * 2);
    out.writeIntBigEndian (1);
    out.writeIntBigEndian (channels);
    out.writeIntBigEndian (16);
    out.write ("data", 4);
    out.writeInt64BigEndian (dataBytes < 0 ? -1 : 4 + dataBytes);
    out.writeIntBigEndian (0);   // edit count
}

inline bool writeCaf (const juce::File& f, double rate, int channels, juce::uint32 frames)
{
    f.deleteFile();
    juce::FileOutputStream out (f);
    writeCafHeader (out, rate, channels, (juce::int64) frames * channels * 2, true);
    writeSamples (out, channels, frames, true);
    out.flush();
    return out.getStatus().wasOk();
}

inline bool keepFirstHalf (const juce::File& from, const juce::File& to)
{
    juce::MemoryBlock bytes;
    return from.loadFileAsData (bytes) && bytes.getSize() > 1000 && to.replaceWithData (bytes.getData(), bytes.getSize() / 2);
}

inline bool ffmpeg (const juce::String& source, const juce::String& encode, const juce::File& target)
{
    const auto command = "ffmpeg -nostdin -v error -y -f lavfi -i '" + source + "' " + encode + " '" + target.getFullPathName() + "'";
    return std::system (command.toRawUTF8()) == 0;
}
} // namespace hostile

/** The table, made in `folder`; empty when a file could not be made (ffmpeg
    missing: said by missingProgram). */
inline std::vector<HostileAudioFile> makeHostileAudioFiles (const juce::File& folder)
{
    using namespace hostile;
    if (! folder.createDirectory().wasOk())
        return {};
    const juce::String rsquo (juce::CharPointer_UTF8 ("\xe2\x80\x99"));
    const auto tooManyChannels = [] (int n) {
        return "This file has " + juce::String (n) + " channels; choose an audio file of up to 32 channels.";
    };
    const auto tone = [] (int channels, int rate, double seconds) {
        juce::StringArray parts;
        for (int ch = 0; ch < channels; ++ch)
            parts.add ("0.3*sin(2*PI*" + juce::String (220 * (ch + 1)) + "*t)");
        return "aevalsrc=" + parts.joinIntoString ("|") + ":s=" + juce::String (rate) + ":d=" + juce::String (seconds);
    };

    std::vector<HostileAudioFile> files {
        { folder.getChildFile ("rate-past-sense.wav"),
          "This file" + rsquo + "s sample rate is 2147483647 Hz; choose an audio file of 8 to 384 kHz." },
        { folder.getChildFile ("slow-rate.wav"),
          "This file" + rsquo + "s sample rate is 4000 Hz; choose an audio file of 8 to 384 kHz." },
        { folder.getChildFile ("many-channels.wav"), tooManyChannels (512) },
        { folder.getChildFile ("many-channels.caf"), tooManyChannels (200) },
        { folder.getChildFile ("thirty-minutes.wav"), "Choose a track no longer than 20 minutes." },
        { folder.getChildFile ("cut-before-index.m4a"),
          "This file looks cut short or damaged: its audio can" + rsquo + "t be read. Export it again, or choose another file." },
        { folder.getChildFile ("eight-channels.flac"), {}, "FLAC", 8 },
        { folder.getChildFile ("thirty-two-channels.wav"), {}, "WAV", 32 },
        { folder.getChildFile ("a-wav-named.m4a"), {}, "WAV", 2 },
        { folder.getChildFile ("an-mp3-named.wav"), {}, "MP3", 2 },
    };

    const auto cutM4a = folder.getChildFile ("whole.m4a");
    const bool made = writeWav (files[0].file, 2147483647u, 1, 4000)
                   && writeWav (files[1].file, 4000, 1, 4000)
                   && writeWav (files[2].file, 44100, 512, 200)
                   && writeCaf (files[3].file, 44100, 200, 200)
                   && writeWav (files[4].file, 8000, 1, 30 * 60 * 8000)
                   // An M4A as ffmpeg writes it, its index at the end, cut in the middle.
                   && ffmpeg (tone (2, 44100, 10), "-c:a aac", cutM4a)
                   && keepFirstHalf (cutM4a, files[5].file)
                   && ffmpeg (tone (8, 48000, 2), "-c:a flac", files[6].file)
                   && writeWav (files[7].file, 48000, 32, 48000)
                   && writeWav (files[8].file, 44100, 2, 44100)
                   && ffmpeg (tone (2, 44100, 2), "-c:a libmp3lame -b:a 128k -f mp3", files[9].file);
    cutM4a.deleteFile();
    return made ? files : std::vector<HostileAudioFile> {};
}

} // namespace kestrune::test
