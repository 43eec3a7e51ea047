#include "AudioFileReader.h"
#include "AudioLimits.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstring>
#include <mutex>

namespace kestrune
{

const juce::String& audioKindsRead()
{
    static const juce::String kinds { "WAV, AIFF, FLAC, MP3, M4A, MP4, AAC, Ogg, Opus, WebM or CAF" };
    return kinds;
}

const juce::StringArray& audioFileExtensions()
{
    static const juce::StringArray extensions { "wav", "wave", "aif", "aiff", "flac", "mp3", "m4a", "mp4", "aac",
                                                "ogg", "oga", "opus", "webm", "caf" };
    return extensions;
}

namespace
{
// The containers of those kinds, by libavformat's names. Anything else it
// recognises (a video-only format, a raw stream that merely starts like one)
// is not ours to read.
constexpr const char* containersRead[] { "wav", "aiff", "flac", "mp3", "mov,mp4,m4a,3gp,3g2,mj2", "aac",
                                         "ogg", "matroska,webm", "caf" };

// The probe's score below which a guess is only a guess: bytes that begin
// like one MP3 or ADTS frame and go on as something else score 1, a real
// stream of those frames 25 and more; the other containers, with their
// magic numbers, score 100.
constexpr int leastProbeScore = AVPROBE_SCORE_EXTENSION / 2;

constexpr int ioBufferBytes = 1 << 16;

int readFromStream (void* opaque, std::uint8_t* buffer, int size)
{
    auto& in = *static_cast<juce::InputStream*> (opaque);
    const int n = in.read (buffer, size);
    return n > 0 ? n : AVERROR_EOF;
}

std::int64_t seekInStream (void* opaque, std::int64_t offset, int whence)
{
    auto& in = *static_cast<juce::InputStream*> (opaque);
    if (whence & AVSEEK_SIZE)
        return in.getTotalLength();
    switch (whence & ~AVSEEK_FORCE)
    {
        case SEEK_SET: break;
        case SEEK_CUR: offset += in.getPosition(); break;
        case SEEK_END: offset += in.getTotalLength(); break;
        default: return -1;
    }
    return in.setPosition (offset) ? offset : -1;
}

// One pass of decoding a stream from its first byte: container, audio stream,
// decoder and the conversion of whatever sample format it gives to planar float.
class Decoder
{
public:
    explicit Decoder (juce::InputStream& s) : in (s) {}
    ~Decoder() { close(); }

    // What open() found.
    enum Opened { ok, unknownKind, damaged, noAudioStream, outsideLimits };

    // The header's figures, known once the audio stream is found (also when
    // they are outside the limits).
    int headerChannels = 0;
    int headerSampleRate = 0;

    // Every answer but `ok` leaves the decoder closed to reading (next()
    // answers 0), whatever was opened before.
    Opened open()
    {
        close();
        headerChannels = headerSampleRate = 0;
        if (! in.setPosition (0))
            return damaged;

        auto* buffer = static_cast<std::uint8_t*> (av_malloc (ioBufferBytes));
        io = avio_alloc_context (buffer, ioBufferBytes, 0, &in, readFromStream, nullptr, seekInStream);
        if (io == nullptr)
        {
            av_free (buffer);
            return damaged;
        }

        // Identified by content alone: no name is given for the probe to lean on.
        const AVInputFormat* container = nullptr;
        const int score = av_probe_input_buffer2 (io, &container, "", nullptr, 0, 0);
        if (score < leastProbeScore || container == nullptr || ! isContainerRead (container->name))
            return unknownKind;

        // From here the content is of a kind read: what fails is the file
        // itself (cut before its index, broken), not its kind.
        format = avformat_alloc_context();
        if (format == nullptr)
            return damaged;
        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (avformat_open_input (&format, nullptr, container, nullptr) < 0)
        {
            format = nullptr;   // freed by the failed open
            return damaged;
        }
        if (avformat_find_stream_info (format, nullptr) < 0)
            return damaged;

        const AVCodec* codec = nullptr;
        streamIndex = av_find_best_stream (format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (streamIndex == AVERROR_DECODER_NOT_FOUND)
            return unknownKind;   // audio of a codec not read (AC-3 in an MP4, say)
        if (streamIndex < 0 || codec == nullptr)
            return noAudioStream;
        for (unsigned i = 0; i < format->nb_streams; ++i)
            if ((int) i != streamIndex)
                format->streams[i]->discard = AVDISCARD_ALL;

        // The header's word on channels and rate is checked before a decoder
        // is sized by it.
        const auto* stream = format->streams[streamIndex];
        headerChannels = stream->codecpar->ch_layout.nb_channels;
        headerSampleRate = stream->codecpar->sample_rate;
        if (! headerWithinLimits (headerChannels, headerSampleRate))
            return outsideLimits;

        context = avcodec_alloc_context3 (codec);
        if (context == nullptr || avcodec_parameters_to_context (context, stream->codecpar) < 0)
            return damaged;
        context->pkt_timebase = stream->time_base;
        // One thread: the same samples every time, and no threads of the
        // library's own in a program that counts its threads.
        context->thread_count = 1;
        if (avcodec_open2 (context, codec, nullptr) < 0)
            return damaged;
        if (context->sample_rate <= 0 || context->ch_layout.nb_channels <= 0)
            return damaged;
        // The decoder may settle what the header left open (raw AAC, say).
        headerChannels = context->ch_layout.nb_channels;
        headerSampleRate = context->sample_rate;
        if (! headerWithinLimits (headerChannels, headerSampleRate))
            return outsideLimits;

        packet = av_packet_alloc();
        frame = av_frame_alloc();
        isOpen = packet != nullptr && frame != nullptr;
        return isOpen ? ok : damaged;
    }

    void close()
    {
        isOpen = false;
        swr_free (&convert);
        av_frame_free (&frame);
        av_packet_free (&packet);
        avcodec_free_context (&context);
        if (format != nullptr)
            avformat_close_input (&format);
        if (io != nullptr)
        {
            av_freep (&io->buffer);
            avio_context_free (&io);
        }
        flushed = ended = false;
        convertFormat = -1;
    }

    const AVStream& stream() const { return *format->streams[streamIndex]; }
    const AVFormatContext& container() const { return *format; }
    const AVCodecContext& codec() const { return *context; }

    // The next decoded frame into `out` (planar float, resized as needed):
    // its number of samples, 0 at the end of the stream. Packets the decoder
    // refuses (damaged, or cut off at the end of a cut file) are passed over.
    int next (juce::AudioBuffer<float>& out)
    {
        if (! isOpen)
            return 0;
        while (! ended)
        {
            const int got = avcodec_receive_frame (context, frame);
            if (got == 0)
            {
                const int n = convertFrame (out);
                av_frame_unref (frame);
                if (n > 0)
                    return n;
                continue;
            }
            if (got == AVERROR_EOF)
            {
                ended = true;
                break;
            }
            if (got != AVERROR (EAGAIN))
            {
                ended = true;
                break;
            }

            if (flushed)
            {
                ended = true;
                break;
            }

            const int read = av_read_frame (format, packet);
            if (read < 0)
            {
                avcodec_send_packet (context, nullptr);
                flushed = true;
                continue;
            }
            if (packet->stream_index == streamIndex)
                avcodec_send_packet (context, packet);   // a refused packet is skipped
            av_packet_unref (packet);
        }
        return 0;
    }

private:
    static bool isContainerRead (const char* name)
    {
        for (const auto* known : containersRead)
            if (std::strcmp (known, name) == 0)
                return true;
        return false;
    }

    int convertFrame (juce::AudioBuffer<float>& out)
    {
        const int channels = context->ch_layout.nb_channels;
        const int samples = frame->nb_samples;
        if (samples <= 0 || frame->ch_layout.nb_channels != channels || frame->sample_rate != context->sample_rate)
            return 0;   // a frame that does not belong to the stream as it began

        if (convert == nullptr || frame->format != convertFormat)
        {
            swr_free (&convert);
            AVChannelLayout layout {};
            if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                av_channel_layout_default (&layout, channels);
            else
                av_channel_layout_copy (&layout, &frame->ch_layout);
            const int made = swr_alloc_set_opts2 (&convert, &layout, AV_SAMPLE_FMT_FLTP, frame->sample_rate,
                                                  &layout, (AVSampleFormat) frame->format, frame->sample_rate, 0, nullptr);
            av_channel_layout_uninit (&layout);
            if (made < 0 || swr_init (convert) < 0)
            {
                swr_free (&convert);
                return 0;
            }
            convertFormat = frame->format;
        }

        out.setSize (channels, samples, false, false, true);
        auto** planes = reinterpret_cast<std::uint8_t**> (const_cast<float**> (out.getArrayOfWritePointers()));
        const int n = swr_convert (convert, planes, samples, const_cast<const std::uint8_t**> (frame->extended_data), samples);
        return juce::jmax (0, n);
    }

    juce::InputStream& in;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* context = nullptr;
    SwrContext* convert = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    int convertFormat = -1;
    bool flushed = false, ended = false, isOpen = false;
};

// The length a WAV file's header declares, in sample frames (0 when it
// declares none): libavformat gives a cut file's data chunk only the bytes on
// disk, so its duration is already what the file holds.
juce::int64 wavDeclaredFrames (juce::InputStream& in)
{
    char riff[12] {};
    if (! in.setPosition (0) || in.read (riff, 12) != 12 || std::memcmp (riff, "RIFF", 4) != 0 || std::memcmp (riff + 8, "WAVE", 4) != 0)
        return 0;

    juce::int64 blockAlign = 0;
    for (juce::int64 pos = 12; pos + 8 <= in.getTotalLength();)
    {
        char id[4] {};
        if (! in.setPosition (pos) || in.read (id, 4) != 4)
            return 0;
        const auto size = (juce::int64) (juce::uint32) in.readInt();
        if (std::memcmp (id, "fmt ", 4) == 0 && size >= 16)
        {
            in.skipNextBytes (12);
            blockAlign = (juce::uint16) in.readShort();
        }
        else if (std::memcmp (id, "data", 4) == 0)
        {
            return blockAlign > 0 && size != 0xffffffff ? size / blockAlign : 0;
        }
        pos += 8 + size + (size & 1);
    }
    return 0;
}

class Reader final : public AudioFileReader
{
public:
    explicit Reader (juce::InputStream* s) : AudioFileReader (s, "Audio file"), decoder (*s) {}

    Decoder::Opened open()
    {
        // Read before the decoder moves through the stream.
        const auto wavFrames = wavDeclaredFrames (*input);
        const auto opened = decoder.open();
        headerChannels = decoder.headerChannels;
        headerSampleRate = decoder.headerSampleRate;
        if (opened != Decoder::ok)
            return opened;

        const auto& stream = decoder.stream();
        const auto& codec = decoder.codec();
        sampleRate = codec.sample_rate;
        numChannels = (unsigned int) codec.ch_layout.nb_channels;
        usesFloatingPointData = true;
        const bool pcm = codec.codec_id >= AV_CODEC_ID_FIRST_AUDIO && codec.codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
        bitsPerSample = (unsigned int) (codec.bits_per_raw_sample > 0 ? codec.bits_per_raw_sample
                                        : pcm && stream.codecpar->bits_per_coded_sample > 0 ? stream.codecpar->bits_per_coded_sample
                                        : 32);
        containerName = decoder.container().iformat->name;
        codecName = codec.codec->name;

        // The header's or the index's word on the length; a guess from the
        // bit rate (a raw AAC or MP3 stream with no index) is no one's word.
        const bool guessed = decoder.container().duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
        if (! guessed && stream.duration > 0)
            declaredLengthInSamples = av_rescale_q (stream.duration, stream.time_base, AVRational { 1, codec.sample_rate });
        else if (! guessed && decoder.container().duration > 0)
            declaredLengthInSamples = av_rescale (decoder.container().duration, codec.sample_rate, AV_TIME_BASE);
        if (containerName == "wav")
            if (wavFrames > 0)
                declaredLengthInSamples = wavFrames;

        // What the file holds: every sample decoded, counted.
        const auto limit = (juce::int64) (longestCountedSeconds * sampleRate);
        juce::int64 held = 0;
        for (int n; held <= limit && (n = decoder.next (chunk)) > 0;)
            held += n;
        // The encoder's padding after the music, which the container's index
        // leaves out and the decoder still hands out (AAC in MP4 keeps up to
        // a frame of it): the index has the last word on that much.
        if (declaredLengthInSamples > 0 && held > declaredLengthInSamples
            && held - declaredLengthInSamples < (juce::int64) (sampleRate / 10))
            held = declaredLengthInSamples;
        lengthInSamples = held;
        if (declaredLengthInSamples <= 0)
            declaredLengthInSamples = held;

        return restart() ? Decoder::ok : Decoder::damaged;
    }

    int headerChannels = 0, headerSampleRate = 0;

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override
    {
        int done = 0;
        while (done < numSamples)
        {
            const auto pos = startSampleInFile + done;
            if (pos >= lengthInSamples)
                break;
            if (pos < chunkStart && ! restart())
                break;
            if (pos >= chunkStart + chunkLength)
            {
                // A decoder that could not be opened again gives nothing
                // (next() answers 0), and the read fails below.
                chunkStart += chunkLength;
                chunkLength = decoder.next (chunk);
                if (chunkLength <= 0)
                {
                    chunkLength = 0;
                    break;
                }
                continue;
            }

            const auto offset = (int) (pos - chunkStart);
            const int count = (int) juce::jmin ((juce::int64) (numSamples - done), chunkLength - (juce::int64) offset,
                                                lengthInSamples - pos);
            for (int ch = 0; ch < numDestChannels; ++ch)
            {
                if (destChannels[ch] == nullptr)
                    continue;
                auto* dest = reinterpret_cast<float*> (destChannels[ch]) + startOffsetInDestBuffer + done;
                if (ch < chunk.getNumChannels())
                    std::memcpy (dest, chunk.getReadPointer (ch, offset), sizeof (float) * (size_t) count);
                else
                    std::memset (dest, 0, sizeof (float) * (size_t) count);
            }
            done += count;
        }

        for (int ch = 0; ch < numDestChannels; ++ch)
            if (destChannels[ch] != nullptr && done < numSamples)
                std::memset (reinterpret_cast<float*> (destChannels[ch]) + startOffsetInDestBuffer + done, 0,
                             sizeof (float) * (size_t) (numSamples - done));

        // Past the end is silence, as for every reader; short of the end,
        // decoding that stops (a read error, a file changed since it was
        // counted, a decoder that would not open again) is a failed read,
        // never silence passed off as the music.
        const auto wanted = juce::jlimit ((juce::int64) 0, (juce::int64) numSamples, lengthInSamples - startSampleInFile);
        return done >= wanted;
    }

private:
    bool restart()
    {
        chunkStart = 0;
        chunkLength = 0;
        return decoder.open() == Decoder::ok;
    }

    Decoder decoder;
    juce::AudioBuffer<float> chunk;
    juce::int64 chunkStart = 0, chunkLength = 0;
};
} // namespace

AudioFileFormat::AudioFileFormat() : juce::AudioFormat ("Audio file", audioFileExtensions())
{
    // The library's own lines would go to the standard error of whatever
    // program reads a file; what matters is said by the reader's answers.
    static std::once_flag quiet;
    std::call_once (quiet, [] { av_log_set_level (AV_LOG_QUIET); });
}

juce::AudioFormatReader* AudioFileFormat::createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails)
{
    if (sourceStream == nullptr)
        return nullptr;
    auto reader = std::make_unique<Reader> (sourceStream);
    if (reader->open() == Decoder::ok)
        return reader.release();
    if (! deleteStreamIfOpeningFails)
        reader->input = nullptr;
    return nullptr;
}

AudioFileOpening openAudioFile (std::unique_ptr<juce::InputStream> stream)
{
    AudioFileOpening result;
    if (stream == nullptr)
    {
        result.fault = AudioFileOpening::unreadable;
        return result;
    }
    auto reader = std::make_unique<Reader> (stream.release());
    const auto opened = reader->open();
    result.channels = reader->headerChannels;
    result.sampleRate = reader->headerSampleRate;
    switch (opened)
    {
        case Decoder::ok:            result.reader = std::move (reader); break;
        case Decoder::unknownKind:   result.fault = AudioFileOpening::unknownKind; break;
        case Decoder::damaged:       result.fault = AudioFileOpening::damaged; break;
        case Decoder::noAudioStream: result.fault = AudioFileOpening::noAudioStream; break;
        case Decoder::outsideLimits: result.fault = AudioFileOpening::outsideLimits; break;
    }
    return result;
}

AudioFileFormats::AudioFileFormats()
{
    registerFormat (new AudioFileFormat(), true);
}

juce::int64 declaredLengthOf (const juce::AudioFormatReader& reader)
{
    if (const auto* ours = dynamic_cast<const AudioFileReader*> (&reader))
        return ours->declaredLengthInSamples;
    return reader.lengthInSamples;
}

} // namespace kestrune
