#pragma once

// How much audio a file really holds.
//
// JUCE's WAV, AIFF and FLAC readers take their length from the file's header
// and pad a read past the end of the data with silence, so a file cut short
// (an interrupted copy, a full disk, a half-finished upload) reads as its full
// declared length: two seconds of audio followed by minutes of zeros. These
// helpers measure what the file holds instead: for uncompressed formats from
// where the sample data starts and how many bytes follow, for FLAC from the
// last frame that is complete on disk (its CRC checks out), for MP3 from the
// whole frames (an encoder's frame count says nothing of a cut file). Ogg
// Vorbis already counts what it can decode.
//
// Header-only because the desktop session, the plug-in and the stand-in
// service each need it and share no library.

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace kestrune
{

namespace held_detail
{

inline std::uint8_t flacCrc8 (const std::uint8_t* data, size_t size) noexcept
{
    std::uint8_t crc = 0;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (std::uint8_t) ((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

inline const std::array<std::uint16_t, 256>& flacCrc16Table() noexcept
{
    static const auto table = []
    {
        std::array<std::uint16_t, 256> t {};
        for (int i = 0; i < 256; ++i)
        {
            auto crc = (std::uint16_t) (i << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = (std::uint16_t) ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1);
            t[(size_t) i] = crc;
        }
        return t;
    }();
    return table;
}

struct FlacStreamInfo
{
    int minBlock = 0, maxBlock = 0, channels = 0, bits = 0;
    juce::int64 maxFrameBytes = 0;
    juce::int64 audioStart = 0;   // first byte after the metadata blocks
};

inline bool readFlacStreamInfo (juce::InputStream& in, FlacStreamInfo& info)
{
    std::uint8_t head[10] {};
    if (in.read (head, 10) != 10)
        return false;

    juce::int64 start = 0;
    if (head[0] == 'I' && head[1] == 'D' && head[2] == '3')
    {
        // An ID3v2 tag in front of the stream: its size is four 7-bit bytes.
        const juce::int64 size = ((juce::int64) (head[6] & 0x7f) << 21) | ((head[7] & 0x7f) << 14)
                               | ((head[8] & 0x7f) << 7) | (head[9] & 0x7f);
        start = 10 + size + ((head[5] & 0x10) != 0 ? 10 : 0);
    }

    std::uint8_t magic[4] {};
    if (! in.setPosition (start) || in.read (magic, 4) != 4 || std::memcmp (magic, "fLaC", 4) != 0)
        return false;

    bool haveInfo = false;
    for (bool last = false; ! last;)
    {
        std::uint8_t block[4] {};
        if (in.read (block, 4) != 4)
            return false;
        last = (block[0] & 0x80) != 0;
        const int type = block[0] & 0x7f;
        const juce::int64 length = ((juce::int64) block[1] << 16) | (block[2] << 8) | block[3];
        const auto next = in.getPosition() + length;

        if (type == 0 && length >= 34)
        {
            std::uint8_t s[34] {};
            if (in.read (s, 34) != 34)
                return false;
            info.minBlock = (s[0] << 8) | s[1];
            info.maxBlock = (s[2] << 8) | s[3];
            info.maxFrameBytes = ((juce::int64) s[7] << 16) | (s[8] << 8) | s[9];
            info.channels = ((s[12] >> 1) & 7) + 1;
            info.bits = (((s[12] & 1) << 4) | (s[13] >> 4)) + 1;
            haveInfo = true;
        }

        if (! in.setPosition (next))
            return false;
    }

    info.audioStart = in.getPosition();
    return haveInfo && info.maxBlock > 0;
}

struct FlacFrame
{
    juce::int64 firstSample = 0;
    int blockSize = 0;
    int headerBytes = 0;
};

// Parses a frame header at p (avail bytes readable); false unless it is a
// well-formed header of this stream whose CRC-8 matches.
inline bool parseFlacFrameHeader (const std::uint8_t* p, size_t avail, const FlacStreamInfo& info, FlacFrame& frame)
{
    if (avail < 6 || p[0] != 0xff || (p[1] & 0xfe) != 0xf8)
        return false;

    const bool variable = (p[1] & 1) != 0;
    const int sizeCode = p[2] >> 4, rateCode = p[2] & 0x0f;
    const int assignment = p[3] >> 4, depthCode = (p[3] >> 1) & 7;

    if (sizeCode == 0 || rateCode == 15 || assignment > 10 || depthCode == 3 || (p[3] & 1) != 0)
        return false;
    if ((assignment < 8 ? assignment + 1 : 2) != info.channels)
        return false;

    // The frame or sample number, in UTF-8's variable-length coding.
    size_t pos = 4;
    const std::uint8_t first = p[pos++];
    int extra = 0;
    std::uint64_t number = 0;
    if ((first & 0x80) == 0)         { number = first; }
    else if ((first & 0xe0) == 0xc0) { number = first & 0x1f; extra = 1; }
    else if ((first & 0xf0) == 0xe0) { number = first & 0x0f; extra = 2; }
    else if ((first & 0xf8) == 0xf0) { number = first & 0x07; extra = 3; }
    else if ((first & 0xfc) == 0xf8) { number = first & 0x03; extra = 4; }
    else if ((first & 0xfe) == 0xfc) { number = first & 0x01; extra = 5; }
    else if (first == 0xfe)          { number = 0; extra = 6; }
    else return false;

    if (avail < pos + (size_t) extra + 4)
        return false;
    for (int i = 0; i < extra; ++i)
    {
        const std::uint8_t b = p[pos++];
        if ((b & 0xc0) != 0x80)
            return false;
        number = (number << 6) | (b & 0x3f);
    }

    int blockSize = 0;
    if (sizeCode == 1)       blockSize = 192;
    else if (sizeCode <= 5)  blockSize = 576 << (sizeCode - 2);
    else if (sizeCode == 6)  blockSize = p[pos++] + 1;
    else if (sizeCode == 7)  { blockSize = ((p[pos] << 8) | p[pos + 1]) + 1; pos += 2; }
    else                     blockSize = 256 << (sizeCode - 8);

    if (rateCode == 12)                        pos += 1;
    else if (rateCode == 13 || rateCode == 14) pos += 2;

    if (avail < pos + 1 || flacCrc8 (p, pos) != p[pos])
        return false;

    const int fixedBlock = info.minBlock == info.maxBlock ? info.maxBlock : blockSize;
    frame.firstSample = variable ? (juce::int64) number : (juce::int64) number * fixedBlock;
    frame.blockSize = blockSize;
    frame.headerBytes = (int) pos + 1;
    return true;
}

// Samples up to the end of the last FLAC frame that is whole on disk; the
// declared length when the stream cannot be parsed (left to the decoder).
inline juce::int64 heldFlacSamples (const juce::File& file, juce::int64 declared)
{
    juce::FileInputStream in (file);
    FlacStreamInfo info;
    if (! in.openedOk() || ! readFlacStreamInfo (in, info))
        return declared;

    const auto fileSize = in.getTotalLength();
    // A frame is never larger than its samples stored verbatim plus headers.
    const juce::int64 frameLimit = info.maxFrameBytes > 0
                                       ? info.maxFrameBytes
                                       : (juce::int64) info.maxBlock * info.channels * 4 + 4096;
    const auto& table = flacCrc16Table();

    for (juce::int64 window = std::max<juce::int64> (1 << 20, 4 * frameLimit);; window *= 4)
    {
        const auto start = std::max (info.audioStart, fileSize - window);
        std::vector<std::uint8_t> bytes ((size_t) (fileSize - start));
        if (! in.setPosition (start) || in.read (bytes.data(), (int) bytes.size()) != (int) bytes.size())
            return declared;

        const auto size = bytes.size();
        std::vector<size_t> headers;
        std::vector<FlacFrame> frames;
        for (size_t i = 0; i + 1 < size; ++i)
        {
            FlacFrame f;
            if (bytes[i] == 0xff && parseFlacFrameHeader (bytes.data() + i, size - i, info, f))
            {
                headers.push_back (i);
                frames.push_back (f);
            }
        }

        // Where a frame may end: at the next frame, at the end of the file, or
        // before a tag appended to it (ID3v1, or APEv2 whose footer gives its
        // size without a header).
        std::vector<size_t> ends (headers);
        ends.push_back (size);
        if (size >= 128 && std::memcmp (bytes.data() + size - 128, "TAG", 3) == 0)
            ends.push_back (size - 128);
        const char* const ape = "APETAGEX";
        for (auto at = std::search (bytes.begin(), bytes.end(), ape, ape + 8); at != bytes.end();
             at = std::search (at + 1, bytes.end(), ape, ape + 8))
        {
            const auto pos = (size_t) (at - bytes.begin());
            ends.push_back (pos);
            if (pos + 32 <= size)
            {
                const auto tagBytes = (size_t) juce::ByteOrder::littleEndianInt (bytes.data() + pos + 12);
                if (tagBytes <= pos + 32)
                    ends.push_back (pos + 32 - tagBytes);
            }
        }
        std::sort (ends.begin(), ends.end());

        for (size_t k = headers.size(); k-- > 0;)
        {
            const auto begin = headers[k];
            const auto limit = std::min (size, begin + (size_t) frameLimit);
            auto end = std::upper_bound (ends.begin(), ends.end(), begin + (size_t) frames[k].headerBytes);
            std::uint16_t crc = 0;
            size_t i = begin;

            // A whole frame ends with its CRC-16, so the CRC over the frame
            // including those two bytes is zero.
            for (; end != ends.end() && *end <= limit; ++end)
            {
                for (; i < *end; ++i)
                    crc = (std::uint16_t) ((crc << 8) ^ table[(size_t) ((crc >> 8) ^ bytes[i])]);
                if (crc == 0)
                    return std::min (declared, frames[k].firstSample + frames[k].blockSize);
            }
        }

        if (start == info.audioStart)
            return 0;
    }
}

// Where the MPEG audio starts: past any ID3v2 tags at the front.
inline juce::int64 mpegAudioStart (juce::InputStream& in, juce::int64 size)
{
    juce::int64 pos = 0;
    for (std::uint8_t id3[10]; pos + 10 <= size && in.setPosition (pos) && in.read (id3, 10) == 10
                               && std::memcmp (id3, "ID3", 3) == 0;)
        pos += 10 + (((juce::int64) (id3[6] & 0x7f) << 21) | ((id3[7] & 0x7f) << 14) | ((id3[8] & 0x7f) << 7) | (id3[9] & 0x7f))
             + ((id3[5] & 0x10) != 0 ? 10 : 0);
    return pos;
}

// Samples in the MPEG audio frames that are whole on disk, walking the frames
// from the first; the declared length wherever the walk cannot be sure (free
// format, or data that is neither a frame nor a closing tag).
inline juce::int64 heldMpegSamples (const juce::File& file, juce::int64 declared)
{
    juce::FileInputStream raw (file);
    if (! raw.openedOk())
        return declared;
    const auto size = raw.getTotalLength();
    juce::BufferedInputStream in (raw, 1 << 16);

    auto readAt = [&] (juce::int64 pos, std::uint8_t* out, int n)
    {
        return pos + n <= size && in.setPosition (pos) && in.read (out, n) == n;
    };

    juce::int64 pos = mpegAudioStart (in, size);

    static const int bitrates[5][16] = {
        { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0 },   // MPEG-1 layer I
        { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0 },      // MPEG-1 layer II
        { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 },       // MPEG-1 layer III
        { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0 },      // MPEG-2/2.5 layer I
        { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0 },           // MPEG-2/2.5 layers II, III
    };
    static const int rates[3][3] = { { 44100, 48000, 32000 }, { 22050, 24000, 16000 }, { 11025, 12000, 8000 } };

    juce::int64 samples = 0;
    bool first = true;

    for (;;)
    {
        std::uint8_t h[4] {};
        if (! readAt (pos, h, 4))
            break;   // the end of the file

        const int version = (h[1] >> 3) & 3;   // 0: 2.5, 2: 2, 3: 1
        const int layer = (h[1] >> 1) & 3;     // 1: III, 2: II, 3: I
        const int bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;

        if (h[0] != 0xff || (h[1] & 0xe0) != 0xe0 || version == 1 || layer == 0 || bitrateIndex == 15 || rateIndex == 3)
        {
            // Tags may close the stream; anything else is left to the decoder.
            if (std::memcmp (h, "TAG", 3) == 0 || std::memcmp (h, "APET", 4) == 0 || std::memcmp (h, "LYRI", 4) == 0)
                break;
            return declared;
        }
        if (bitrateIndex == 0)
            return declared;   // free format: the frame length is not in the header

        const bool mpeg1 = version == 3;
        const int table = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
        const int bitrate = bitrates[table][bitrateIndex] * 1000;
        const int rate = rates[mpeg1 ? 0 : (version == 2 ? 1 : 2)][rateIndex];
        const juce::int64 length = layer == 3 ? (12 * bitrate / rate + padding) * 4
                                              : (layer == 1 && ! mpeg1 ? 72 : 144) * bitrate / rate + padding;
        const int frameSamples = layer == 3 ? 384 : (layer == 1 && ! mpeg1 ? 576 : 1152);

        if (pos + length > size)
            break;   // the last frame is cut off

        if (first)
        {
            // An encoder's Xing or Info frame carries no audio.
            std::vector<std::uint8_t> frame ((size_t) length);
            const char* const xing = "Xing";
            const char* const info = "Info";
            const bool carriesAudio = readAt (pos, frame.data(), (int) length)
                                      && std::search (frame.begin(), frame.end(), xing, xing + 4) == frame.end()
                                      && std::search (frame.begin(), frame.end(), info, info + 4) == frame.end();
            samples += carriesAudio ? frameSamples : 0;
            first = false;
        }
        else
        {
            samples += frameSamples;
        }
        pos += length;
    }

    return std::min (declared, samples);
}

// What an encoder added around the music of an MP3, as its LAME tag (in the
// Xing or Info frame before the audio) records it: the encoder's delay at the
// start and its padding at the end, in samples, and the number of audio frames.
struct MpegEncoderGap
{
    int delay = 0, padding = 0;
    int frameSamples = 1152;
    juce::int64 frames = -1;   // -1 when the tag does not say
};

inline std::optional<MpegEncoderGap> readMpegEncoderGap (const juce::File& file)
{
    juce::FileInputStream in (file);
    if (! in.openedOk())
        return std::nullopt;
    const auto size = in.getTotalLength();
    const auto start = mpegAudioStart (in, size);

    std::uint8_t frame[200] {};
    if (start + (juce::int64) sizeof (frame) > size || ! in.setPosition (start) || in.read (frame, sizeof (frame)) != (int) sizeof (frame))
        return std::nullopt;
    if (frame[0] != 0xff || (frame[1] & 0xe0) != 0xe0 || ((frame[1] >> 1) & 3) != 1)
        return std::nullopt;   // not a layer III frame

    const bool mpeg1 = ((frame[1] >> 3) & 3) == 3;
    const bool mono = (frame[3] >> 6) == 3;
    const auto* p = frame + 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    if (std::memcmp (p, "Xing", 4) != 0 && std::memcmp (p, "Info", 4) != 0)
        return std::nullopt;

    const auto flags = juce::ByteOrder::bigEndianInt (p + 4);
    p += 8;
    MpegEncoderGap gap;
    gap.frameSamples = mpeg1 ? 1152 : 576;
    if ((flags & 1) != 0) { gap.frames = juce::ByteOrder::bigEndianInt (p); p += 4; }
    if ((flags & 2) != 0) p += 4;     // byte count
    if ((flags & 4) != 0) p += 100;   // seek table
    if ((flags & 8) != 0) p += 4;     // quality

    // The LAME extension: the encoder's name (LAME, or Lavc/Lavf from
    // FFmpeg's use of it) and, 21 bytes on, 12 bits of delay and 12 of padding.
    if (p + 24 > frame + sizeof (frame))
        return std::nullopt;
    for (int i = 0; i < 4; ++i)
        if (! std::isalnum (p[i]))
            return std::nullopt;   // an encoder that wrote no LAME extension
    gap.delay = (p[21] << 4) | (p[22] >> 4);
    gap.padding = ((p[22] & 0x0f) << 8) | p[23];
    return gap;
}

} // namespace held_detail

/** The number of sample frames that the file really holds: the reader's
    length, cut to the data on disk for WAV, AIFF and FLAC files. The reader
    must have been made for this file. */
inline juce::int64 heldLengthInSamples (const juce::File& file, const juce::AudioFormatReader& reader)
{
    const auto declared = reader.lengthInSamples;
    const auto format = reader.getFormatName();

    if (format == "WAV file" || format == "AIFF file")
    {
        std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped;
        if (format == "WAV file")
            mapped.reset (juce::WavAudioFormat().createMemoryMappedReader (file));
        else
            mapped.reset (juce::AiffAudioFormat().createMemoryMappedReader (file));

        if (mapped == nullptr)
            return declared;

        // A mapping covers only what is on disk, and its section ends at the
        // last whole frame there (the pages are only reserved, not read). It
        // fails when not even one frame of data is on disk.
        if (! mapped->mapEntireFile())
            return 0;
        return std::min (declared, std::max<juce::int64> (0, mapped->getMappedSection().getEnd()));
    }

    if (format == "FLAC file")
        return held_detail::heldFlacSamples (file, declared);

    if (format == "MP3 file")
        return held_detail::heldMpegSamples (file, declared);

    return declared;
}


/** Where the recording lies among the samples that a reader gives. */
struct HeldSpan
{
    juce::int64 start = 0, length = 0;
};

/** The samples of the reader that are the recording: the held length, and
    for an MP3 whose LAME tag records them, without the encoder's delay and
    padding. JUCE's decoder hands those out as they are, and with its
    synthesis filter's own 529 samples of delay, so a master of an MP3 began
    late by both and ran long by the padding. Gapless decoders trim exactly
    this. The reader must have been made for this file. */
inline HeldSpan heldAudioSpan (const juce::File& file, const juce::AudioFormatReader& reader)
{
    const auto held = heldLengthInSamples (file, reader);
    if (reader.getFormatName() != "MP3 file")
        return { 0, held };

    const auto gap = held_detail::readMpegEncoderGap (file);
    constexpr int decoderDelay = 529;
    if (! gap.has_value())
        return { 0, held };

    const juce::int64 start = gap->delay + decoderDelay;
    const auto coded = gap->frames >= 0 ? gap->frames * gap->frameSamples : held;
    const auto music = coded - gap->delay - gap->padding;
    if (music <= 0 || start >= held)
        return { 0, held };
    // A file cut short keeps what it holds.
    return { start, std::min (music, held - start) };
}

} // namespace kestrune
