/*
 * Checks the in-memory stream and the zlib compression that runs from one such stream to another.
 * A CMemStream lays a position and a capacity over a buffer the test owns, so the buffer has to
 * outlive it. Deflate and Inflate read the first stream, write the second and return a zlib code,
 * 0 for success. After Deflate, the output's Count is the compressed length. A new stream of that
 * length over the same buffer then feeds Inflate, which keeps the unused tail of the buffer out of
 * the input.
 */
#include "device_link/ZStream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

TEST(CMemStream, ReadsAndWritesWithinTheBuffer) {
    uint8_t buffer[4] = {};
    CMemStream s(buffer, sizeof buffer);
    const uint8_t src[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(s.Write(src, 6), 4u) << "a full buffer takes only what fits";
    EXPECT_TRUE(s.AtEnd());
    EXPECT_EQ(s.Count(), 4u);
    // The write left the stream at its end, so without this the read would return nothing.
    s.Rewind();
    uint8_t dst[8] = {};
    EXPECT_EQ(s.Read(dst, 8), 4u);
    EXPECT_EQ(dst[3], 4);
    EXPECT_EQ(s.Read(nullptr, 1), 0u);
    EXPECT_EQ(s.Write(nullptr, 1), 0u);
}

TEST(CMemStream, WithoutABufferStillCountsWritesUpToItsCapacity) {
    CMemStream s(static_cast<void*>(nullptr), 100);
    const uint8_t src[60] = {};
    EXPECT_EQ(s.Write(src, 10), 10u);
    EXPECT_EQ(s.Count(), 10u);
    uint8_t dst[1];
    EXPECT_EQ(s.Read(dst, 1), 0u);
    EXPECT_TRUE(s.AtEnd()) << "nothing to read";
    EXPECT_EQ(s.Write(src, 60), 60u);
    // 10 and 60 bytes are already counted, so 30 of the 100 remain and the other half of this
    // write is refused.
    EXPECT_EQ(s.Write(src, 60), 30u) << "only what the capacity leaves";
    EXPECT_EQ(s.Count(), 100u);
}

TEST(zStream, InflatingIntoAnOutputTooSmallFailsWhateverItsSize) {
    const std::vector<uint8_t> plain(300, 'p');
    // compressBound is zlib's upper limit for the compressed size, so Deflate does not run out of
    // room here.
    std::vector<uint8_t> packed(compressBound(plain.size()));
    CMemStream pin(plain.data(), 300), pout(packed.data(), static_cast<uint32_t>(packed.size()));
    ASSERT_EQ(zStream::Deflate(pin, pout, 9), 0);
    struct Case {
        uint32_t capacity;
        int result;
    };
    // An empty output has no buffer at all, which must not make it a mere counter.
    const Case cases[] = {{0, Z_BUF_ERROR}, {300, Z_OK}, {299, Z_BUF_ERROR}};
    // The 300 bytes fit exactly at capacity 300, while 299 is one short and must fail. Count must
    // stay within the capacity after a failure too.
    for (const Case& c : cases) {
        std::vector<uint8_t> output(c.capacity);
        CMemStream in(packed.data(), pout.Count()), out(output.data(), c.capacity);
        EXPECT_EQ(zStream::Inflate(in, out), c.result) << c.capacity;
        EXPECT_LE(out.Count(), c.capacity) << c.capacity;
    }
    // The same holds for an output without a buffer that is given a size.
    CMemStream in(packed.data(), pout.Count()), counter(static_cast<void*>(nullptr), 299);
    EXPECT_EQ(zStream::Inflate(in, counter), Z_BUF_ERROR);
}

TEST(zStream, ZerosDeflateSmallAndInflateBack) {
    // back starts as 0xEE so that the final compare passes only if Inflate really wrote the zeros.
    std::vector<uint8_t> zeros(10000, 0), packed(12000), back(10000, 0xEE);
    CMemStream in(zeros.data(), 10000), out(packed.data(), 12000);
    ASSERT_EQ(zStream::Deflate(in, out, 9), 0);
    EXPECT_LT(out.Count(), 100u);
    CMemStream zin(packed.data(), out.Count()), zout(back.data(), 10000);
    ASSERT_EQ(zStream::Inflate(zin, zout), 0);
    EXPECT_EQ(zout.Count(), 10000u);
    EXPECT_EQ(back, zeros);
}

TEST(zStream, RandomDataOfManySizesRoundTrips) {
    std::mt19937 rng(7);
    // Sizes just below, at and just above 2048 catch off-by-one errors at that boundary. Size 0
    // still gives a compressed stream, and inflating it into an empty output must succeed, unlike
    // the 300 bytes sent to capacity 0 above.
    for (uint32_t size : {0u, 1u, 2047u, 2048u, 2049u, 100000u}) {
        std::vector<uint8_t> data(size);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> packed(compressBound(size));
        CMemStream in(data.data(), size), out(packed.data(), static_cast<uint32_t>(packed.size()));
        ASSERT_EQ(zStream::Deflate(in, out, 9), 0) << size;
        std::vector<uint8_t> back(size);
        CMemStream zin(packed.data(), out.Count()), zout(back.data(), size);
        ASSERT_EQ(zStream::Inflate(zin, zout), 0) << size;
        EXPECT_EQ(back, data) << size;
    }
}

TEST(zStream, FailuresAreReportedNotSwallowed) {
    // Ten different bytes do not shrink, and the compressed format adds bytes of its own, so the
    // result needs more than 12.
    std::vector<uint8_t> ten = {0x10, 0x9A, 0x31, 0xE2, 0x07, 0xC4, 0x5B, 0x88, 0xF3, 0x2D},
                         small(12);
    CMemStream in(ten.data(), 10), out(small.data(), 12);
    // A full output gives Z_ERRNO from Deflate but Z_BUF_ERROR from Inflate, so a caller cannot
    // test both for one code.
    EXPECT_EQ(zStream::Deflate(in, out, 9), Z_ERRNO)
        << "output too small for the compressed stream";

    const uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> sink(64);
    CMemStream gin(garbage, sizeof garbage), gout(sink.data(), 64);
    EXPECT_EQ(zStream::Inflate(gin, gout), Z_DATA_ERROR);

    std::vector<uint8_t> data(5000, 'a'), packed(6000);
    CMemStream din(data.data(), 5000), dout(packed.data(), 6000);
    ASSERT_EQ(zStream::Deflate(din, dout, 9), 0);
    const uint32_t whole = dout.Count();

    std::vector<uint8_t> back(5000);
    // Only the last four bytes are missing, so much of the output may already be written when the
    // failure comes. The result code, not the output, tells whether the stream was complete.
    CMemStream cut(packed.data(), whole - 4), cutOut(back.data(), 5000);
    EXPECT_EQ(zStream::Inflate(cut, cutOut), Z_DATA_ERROR)
        << "a truncated stream is not a good one";

    std::vector<uint8_t> tooSmall(4000);
    CMemStream full(packed.data(), whole), fullOut(tooSmall.data(), 4000);
    EXPECT_EQ(zStream::Inflate(full, fullOut), Z_BUF_ERROR) << "a full output stream is an error";
}
