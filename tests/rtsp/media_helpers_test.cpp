// The ADTS and WAV helpers, the JPEG marker walk and the AAC configuration, as tables of cases.
#include "rtsp/Live555DynamicRTSPServer.h"
#include "rtsp/QV_ADTSAudioFileSource.h"
#include "rtsp/QV_JPEGVideoStreamFramer.h"
#include "rtsp/QV_WAVAudioFileSource.h"
#include "rtsp/qv_adts.h"
#include "rtsp/qv_wav.h"
#include "../temp_dir.h"
#include "source_callbacks.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

typedef std::vector<uint8_t> bytes;

// An ADTS header: protection absent, profile 1, index 4 (44100 Hz), 2 channels, the frame length given.
bytes adts(uint32_t frame_len, bool crc = false)
{
    // The bytes follow the ADTS bit layout. The 13-bit frame length is split over three bytes, and
    // the buffer fullness is all ones (0x7FF). For 371 (0x173): 371 >> 11 & 3 is 0, 371 >> 3 is 46
    // (0x2E), and (371 & 7) << 5 | 0x1F is 0x7F. Setting crc clears bit 0 of byte 1, which asks
    // for a 2-byte CRC after the header.
    return {0xFF,
            uint8_t(crc ? 0xF0 : 0xF1),
            0x50,
            uint8_t(0x80 | (frame_len >> 11 & 3)),
            uint8_t(frame_len >> 3),
            uint8_t((frame_len & 7) << 5 | 0x1F),
            0xFC};
}

TEST(Adts, HeaderFieldsAndSync)
{
    qv_adts_header h;
    bytes b = adts(371);
    ASSERT_EQ(QV_ADTSReadHeader(b.data(), uint32_t(b.size()), &h), 0);
    EXPECT_EQ(h.syncword, 0xFFF);
    EXPECT_EQ(h.protection_absent, 1);
    EXPECT_EQ(h.profile, 1);
    EXPECT_EQ(h.sampling_frequency_index, 4);
    EXPECT_EQ(h.channel_configuration, 2);
    EXPECT_EQ(h.frame_length, 371);
    EXPECT_EQ(h.buffer_fullness, 0x7FF);
    // A protection_absent of 1 gives the 7-byte header with no CRC after it.
    EXPECT_EQ(QV_ADTSHeaderSize(&h), 7u);
    // With 0xE1, byte 1 has 0xE in its top nibble, so the 12-bit sync word reads 0xFFE instead of
    // 0xFFF.
    b[1] = 0xE1; // broken sync
    EXPECT_EQ(QV_ADTSReadHeader(b.data(), uint32_t(b.size()), &h), -1);
    EXPECT_EQ(QV_ADTSReadHeader(b.data(), 6, &h), -1);
}

// One finder input with its expected return. The offset from the buffer start and the length are
// checked only when result is 0.
struct find_case {
    const char *what;
    bytes buf;
    int result;
    uint32_t offset, length;
};

TEST(Adts, FrameFinderSkipsHeadersShorterThanThemselves)
{
    // Appends n zero bytes, so a declared length can fit in the buffer with no sync word after the
    // frame.
    auto pad = [](bytes b, size_t n) {
        b.resize(b.size() + n, 0);
        return b;
    };
    // adts(0) declares a frame shorter than its own header, so the finder must step past it to the
    // next sync word at offset 7.
    bytes two = adts(0);
    bytes good = pad(adts(10), 3);
    two.insert(two.end(), good.begin(), good.end());
    // With CRC the header takes 9 bytes, so length 8 is refused and 9 accepted; without CRC,
    // length 6 is refused. A length reaching past the buffer (8191 against 107 bytes) gives -1,
    // and so does a six-byte buffer.
    const find_case cases[] = {
        {"whole frame", pad(adts(10), 3), 0, 0, 10},
        {"length 0 then a frame", two, 0, 7, 10},
        {"length 6 is no frame", pad(adts(6), 10), -1, 0, 0},
        {"length 8 with CRC is no frame", pad(adts(8, true), 10), -1, 0, 0},
        {"length 9 with CRC", pad(adts(9, true), 2), 0, 0, 9},
        {"length 8191 past the end", pad(adts(8191), 100), -1, 0, 0},
        {"six bytes only", bytes{0xFF, 0xF1, 0, 0, 0, 0}, -1, 0, 0},
    };
    for (const find_case &c : cases) {
        const uint8_t *frame = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(QV_ADTSFindFrame(c.buf.data(), uint32_t(c.buf.size()), &frame, &len), c.result) << c.what;
        if (c.result == 0) {
            // The offset comes from pointer subtraction, so frame must point into c.buf itself.
            EXPECT_EQ(uint32_t(frame - c.buf.data()), c.offset) << c.what;
            EXPECT_EQ(len, c.length) << c.what;
        }
    }
}

struct header_case {
    int format, channels, frequency, bits;
    uint32_t byte_rate, align, out_bits, out_channels, out_frequency;
};

// Builds a value from n little-endian bytes, walking from the highest address down and shifting
// left one byte per step. For example, 0x44 0xAC gives 0xAC44, which is 44100.
uint32_t le(const uint8_t *p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

TEST(Wav, HeaderPerFormat)
{
    // For format 1 the byte rate is frequency × channels × bits / 8 (44100 × 2 × 2 = 176400), and
    // align is channels × bytes per sample. Formats 6 and 7 write 8 bits whatever was asked, and
    // 17 writes 4 bits with align 1024. Format 69 writes 1 channel at 8000 Hz with 4 bits even
    // when given 2 channels at 44100 Hz.
    const header_case cases[] = {
        {1, 2, 44100, 16, 176400, 4, 16, 2, 44100}, {1, 1, 8000, 24, 24000, 3, 24, 1, 8000},
        {6, 1, 8000, 16, 8000, 1, 8, 1, 8000},      {7, 2, 8000, 16, 16000, 2, 8, 2, 8000},
        {17, 1, 8000, 16, 4000, 1024, 4, 1, 8000},  {69, 2, 44100, 16, 4000, 1, 4, 1, 8000},
    };
    for (const header_case &c : cases) {
        uint8_t h[QV_WAV_HEADER_LEN];
        QV_WavMakeHeader(h, 1000, c.format, c.channels, c.frequency, c.bits);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(h), 4), "RIFF");
        // The RIFF size counts everything after its own 8 bytes: 1000 data bytes plus 36 header
        // bytes gives 1036.
        EXPECT_EQ(le(h + 4, 4), 1036u);
        EXPECT_EQ(le(h + 22, 2), c.out_channels) << c.format;
        EXPECT_EQ(le(h + 24, 4), c.out_frequency) << c.format;
        EXPECT_EQ(le(h + 28, 4), c.byte_rate) << c.format;
        EXPECT_EQ(le(h + 32, 2), c.align) << c.format;
        EXPECT_EQ(le(h + 34, 2), c.out_bits) << c.format;
        EXPECT_EQ(le(h + 40, 4), 1000u);
    }
}

TEST(Wav, WriterCountsWhatItWroteAndReaderRestoresThePosition)
{
    qv_wav_writer *w = nullptr;
    // A null path gives -1, and a path whose directory does not exist gives -2.
    EXPECT_EQ(QV_WavWriterOpen(&w, nullptr, 8000, 1, 16, 1), -1);
    EXPECT_EQ(QV_WavWriterOpen(&w, "/nonexistent/dir/x.wav", 8000, 1, 16, 1), -2);
    EXPECT_EQ(QV_WavWriterWrite(nullptr, "x", 1), -1);
    EXPECT_EQ(QV_WavWriterClose(nullptr), -1);
    temp_dir dir("media_helpers_test");
    ASSERT_NE(dir.path(), "");
    std::string path = dir.file("helpers.wav");
    ASSERT_EQ(QV_WavWriterOpen(&w, path.c_str(), 8000, 1, 16, 1), 0);
    bytes pcm(1600, 0x11);
    // Returns the byte count, which the header written on close must report.
    EXPECT_EQ(QV_WavWriterWrite(w, pcm.data(), uint32_t(pcm.size())), 1600);
    EXPECT_EQ(QV_WavWriterWrite(w, nullptr, 0xFFFFFFFFu - 36u), -3); // would pass the 32-bit RIFF size
    EXPECT_EQ(QV_WavWriterClose(w), 0);

    FILE *fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    // Starting away from offset 0 shows that the reader reads the header wherever the caller left
    // the file and then puts the position back.
    fseek(fp, 50, SEEK_SET);
    qv_wav_format f = {};
    ASSERT_EQ(QV_WavReadHeader(fp, &f), 0);
    EXPECT_EQ(ftell(fp), 50);
    EXPECT_EQ(f.format, 1);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.frequency, 8000);
    EXPECT_EQ(f.bits, 16);
    fclose(fp);
    // The Python wave module parses the file independently. 1600 bytes of 16-bit mono are 800
    // frames, so only the accepted write is counted, not the refused one.
    std::string python =
        "python3 -c \"import wave; w = wave.open('" + path + "'); print(w.getnframes(), w.getframerate())\"";
    FILE *py = popen(python.c_str(), "r");
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof(line), py), nullptr);
    pclose(py);
    EXPECT_STREQ(line, "800 8000\n");

    // Each string spoils exactly one of the three magic fields (RIFF, WAVE, fmt), and the rest of
    // the 60 bytes stays zero.
    for (const char *bad : {"RIFX....WAVEfmt ", "RIFF....WAVXfmt ", "RIFF....WAVEfmX "}) {
        FILE *b = tmpfile();
        bytes body(60, 0);
        std::copy(bad, bad + 16, body.begin());
        fwrite(body.data(), 1, body.size(), b);
        EXPECT_EQ(QV_WavReadHeader(b, &f), -1) << bad;
        // After fwrite the position is 60, and a refused header must leave it there.
        EXPECT_EQ(ftell(b), 60);
        fclose(b);
    }
    FILE *short_file = tmpfile();
    fwrite("RIFF....WAVEfmt ", 1, 16, short_file);
    // The magic fields are right, but the file ends before the format fields.
    EXPECT_EQ(QV_WavReadHeader(short_file, &f), -1);
    fclose(short_file);
}

struct duration_case {
    int frequency, channels, bits;
    uint32_t bytes;
    uint64_t us;
};

TEST(WavSource, DurationsCountSamplesAndBadFormatsGiveNone)
{
    // Duration is bytes / (frequency × channels × bytes per sample). For example, 1600 bytes of
    // 16-bit mono at 8000 Hz are 800 samples, which is 100000 us. 4-bit samples take half a byte
    // each (400 bytes hold 800 samples). 20-bit samples count as 3 bytes like 24-bit ones, so 2400
    // bytes give 100000 us for both.
    const duration_case cases[] = {
        {8000, 1, 16, 1600, 100000}, {8000, 2, 8, 1600, 100000},  {8000, 1, 4, 400, 100000},
        {8000, 1, 24, 2400, 100000}, {8000, 1, 20, 2400, 100000}, {44100, 2, 16, 176400, 1000000},
    };
    for (const duration_case &c : cases) {
        QV_WAVAudioFileSource *s = QV_WAVAudioFileSource::createNew(
            nullptr, "a", 1, c.frequency, c.channels, c.bits, open_ok, read_none, close_none, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->frameDuration(c.bytes), c.us) << c.bits << " bits";
        delete s;
    }
    // A zero frequency or a zero channel count yields no source, and the ADTS source refuses a
    // zero third argument likewise.
    EXPECT_EQ(
        QV_WAVAudioFileSource::createNew(nullptr, "a", 1, 0, 1, 16, open_ok, read_none, close_none, nullptr),
        nullptr);
    EXPECT_EQ(QV_WAVAudioFileSource::createNew(nullptr, "a", 1, 8000, 0, 16, open_ok, read_none, close_none,
                                               nullptr),
              nullptr);
    EXPECT_EQ(
        QV_ADTSAudioFileSource::createNew(nullptr, "a", 0, 2, open_ok, read_none, close_none, nullptr, 1),
        nullptr);
}

TEST(Aac, ConfigurationText)
{
    // The text is four hex digits of a 16-bit value: 5 bits of profile + 1, 4 bits of frequency
    // index, 4 bits of channels, then 3 zero bits. For 44100 Hz (index 4), stereo, profile 1:
    // 00010 0100 0010 000 is 0x1210. 7000 Hz, which matches no table entry, comes out as index 12.
    const struct {
        int profile, frequency, channels;
        const char *text;
    } cases[] = {{1, 44100, 2, "1210"},
                 {1, 48000, 2, "1190"},
                 {1, 8000, 1, "1588"},
                 {0, 96000, 1, "0808"},
                 {1, 7000, 1, "1608"}};
    for (const auto &c : cases) {
        // Holds four digits and the terminating NUL.
        char text[5];
        QV_AACConfigString(c.profile, c.frequency, c.channels, text);
        EXPECT_STREQ(text, c.text) << c.frequency;
    }
}

// Accepted names use only letters, digits, dots, dashes and underscores. Empty, null, a slash,
// dot-dot, a space and a percent escape are each refused.
TEST(DynamicServer, StreamNamesThatMayReachTheLookup)
{
    const struct {
        const char *name;
        bool ok;
    } cases[] = {{"cam.jpg", true}, {"a-b_c.9", true}, {"", false},    {"../x", false}, {"..", false},
                 {"a b", false},    {"%2e%2e", false}, {"a/b", false}, {nullptr, false}};
    for (const auto &c : cases)
        EXPECT_EQ(Live555DynamicRTSPServer::acceptableStreamName(c.name), c.ok) << (c.name ? c.name : "null");
    // 63 characters is the longest name accepted.
    EXPECT_TRUE(Live555DynamicRTSPServer::acceptableStreamName(std::string(63, 'a').c_str()));
    EXPECT_FALSE(Live555DynamicRTSPServer::acceptableStreamName(std::string(64, 'a').c_str()));
}

// A 4:2:0 picture: SOI, a DQT with the given segment, SOF0, SOS, one scan byte, EOI.
bytes jpeg(const bytes &dqt, uint8_t precision = 8, uint8_t comps = 3, uint16_t w = 320, uint16_t h = 240)
{
    // The DQT segment is spliced between SOI and SOF0.
    bytes b = {0xFF, 0xD8};
    b.insert(b.end(), dqt.begin(), dqt.end());
    bytes sof = {
        0xFF,       0xC0, 0, uint8_t(8 + 3 * comps), precision, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8),
        uint8_t(w), comps};
    // Component 1 samples 2×2, and components 2 and 3 sample 1×1 with table 1, which gives 4:2:0.
    // With comps 1, only the first component is written.
    const uint8_t comp[3][3] = {{1, 0x22, 0}, {2, 0x11, 1}, {3, 0x11, 1}};
    for (int i = 0; i < comps && i < 3; i++)
        sof.insert(sof.end(), comp[i], comp[i] + 3);
    b.insert(b.end(), sof.begin(), sof.end());
    // SOS, one scan byte (0x55), then EOI. Dropping the last two bytes removes only the EOI.
    bytes tail = {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 0x3F, 0, 0x55, 0xFF, 0xD9};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

bytes dqt_segment(int tables, uint8_t pq = 0)
{
    // Each table takes one Pq/Tq byte and 64 entries, plus 2 bytes for the length field itself, so
    // two tables make 132.
    uint16_t len = uint16_t(2 + 65 * tables);
    bytes b = {0xFF, 0xDB, uint8_t(len >> 8), uint8_t(len)};
    for (int t = 0; t < tables; t++) {
        // pq goes in the high nibble (1 asks for 16-bit entries) and the table id in the low
        // nibble. Every entry of table t is t + 1, so the tables can be told apart.
        b.push_back(uint8_t(pq << 4 | t));
        b.insert(b.end(), 64, uint8_t(t + 1));
    }
    return b;
}

struct walk_case {
    const char *what;
    bytes frame;
    int result;
};

TEST(JpegWalk, AcceptsBoundedPicturesOnly)
{
    // second's id byte sits at index 4, after the marker and length, and is set to 1. So separate
    // holds tables 0 and 1 in two segments, and three appends table 1 to a two-table segment.
    bytes separate = dqt_segment(1);
    bytes second = dqt_segment(1);
    second[4] = 1;
    separate.insert(separate.end(), second.begin(), second.end());
    bytes three = dqt_segment(2);
    three.insert(three.end(), second.begin(), second.end());
    bytes good = jpeg(dqt_segment(2));
    bytes no_eoi(good.begin(), good.end() - 2);
    bytes past_end = good;
    // Bytes 2 and 3 are the DQT marker, so index 4 is the high byte of its length, raised to 0xFF.
    past_end[2 + 2] = 0xFF; // DQT length far past the picture
    bytes len0 = good, len1 = good;
    // Lengths 0 and 1 are smaller than the 2 bytes the length field itself occupies.
    len0[2 + 2] = 0, len0[2 + 3] = 0;
    len1[2 + 2] = 0, len1[2 + 3] = 1;
    bytes no_soi(good.begin() + 2, good.end());
    const walk_case cases[] = {
        {"two tables in one DQT", good, 0},
        {"two DQT segments", jpeg(separate), 0},
        {"no EOI still walks", no_eoi, 0},
        {"three tables", jpeg(three), -1},
        {"16-bit tables", jpeg(dqt_segment(2, 1)), -1},
        {"precision 12", jpeg(dqt_segment(2), 12), -1},
        {"one component", jpeg(dqt_segment(2), 8, 1), -1},
        {"length past the end", past_end, -1},
        {"length 0", len0, -1},
        {"length 1", len1, -1},
        {"no SOI", no_soi, -1},
        {"empty", bytes{}, -1},
    };
    // The callbacks open and read nothing; parseFrame is called directly on each buffer.
    QV_ByteStreamFileSource *in =
        QV_ByteStreamFileSource::createNew(nullptr, "j", open_ok, read_none, close_none, nullptr);
    QV_JPEGVideoStreamSource *s = QV_JPEGVideoStreamSource::createNew(nullptr, in);
    for (const walk_case &c : cases)
        EXPECT_EQ(s->parseFrame(c.frame.data(), uint32_t(c.frame.size())), c.result) << c.what;
    // Each truncated buffer must return 0 or a negative code, never a positive one. A cut at
    // good.size() - 2 would be the no_eoi case.
    for (size_t cut = 1; cut < good.size() - 2; cut++) // cut at every byte before the scan's end
        EXPECT_LE(s->parseFrame(good.data(), uint32_t(cut)), 0);
    ASSERT_EQ(s->parseFrame(good.data(), uint32_t(good.size())), 0);
    uint8_t precision;
    uint16_t length;
    // Two 64-entry tables give 128 bytes, and entry 64 is the first of table 1, whose entries are
    // all 2. Width and height are 320 and 240 in units of 8 pixels.
    const uint8_t *tables = s->quantizationTables(precision, length);
    EXPECT_EQ(length, 128);
    EXPECT_EQ(tables[64], 2);
    EXPECT_EQ(s->type(), 1);
    EXPECT_EQ(s->qFactor(), 255);
    EXPECT_EQ(s->width(), 40);
    EXPECT_EQ(s->height(), 30);
    // 4096 / 8 is 512, which is beyond 255, so width() reports 0 while widthPixels() keeps 4096.
    bytes big = jpeg(dqt_segment(2), 8, 3, 4096, 4096);
    ASSERT_EQ(s->parseFrame(big.data(), uint32_t(big.size())), 0);
    EXPECT_EQ(s->widthPixels(), 4096);
    EXPECT_EQ(s->width(), 0);
    delete s;
}

} // namespace
