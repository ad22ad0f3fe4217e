/*
 * Checks the frame format, a six-byte header of type and payload length followed by the payload,
 * and the reader that cuts a byte stream back into frames. Bytes go in through append in pieces of
 * any size; next is then called until it yields no frame, or an error that is final for that
 * reader.
 */
#include "voice/framing.h"

#include <gtest/gtest.h>

namespace parlotta::voice {
namespace {

// Borrows the text, so a span over a temporary is valid only until the end of the full expression.
std::span<const std::uint8_t> view(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Framing, HeaderIsBigEndianTypeAndLength) {
  // The literal is split because \x02 would otherwise swallow "ab" as further hex digits; the
  // explicit size of 8 keeps the zero bytes.
  EXPECT_EQ(encodeFrame(0x0109, "ab"), std::string("\x01\x09\x00\x00\x00\x02"
                                                   "ab",
                                                   8));
}

TEST(Framing, CutsFramesAcrossArbitraryChunks) {
  const std::string stream =
      encodeFrame(3, "ping") + encodeFrame(1, "") + encodeFrame(9, std::string(70000, 'x'));
  // Chunks of 1 and 5 bytes split even a header, while the whole stream delivers three frames in
  // one append.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader reader;
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      reader.append(view(stream.substr(at, chunk)));
      for (;;) {
        auto next = reader.next();
        ASSERT_TRUE(next.has_value());
        if (!next->has_value()) break;
        frames.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, 3);
    EXPECT_EQ(frames[0].payload, "ping");
    EXPECT_EQ(frames[1].type, 1);
    EXPECT_EQ(frames[1].payload, "");
    EXPECT_EQ(frames[2].payload.size(), 70000u);
  }
}

TEST(Framing, LengthOverTenMebibytesFailsAndStaysFailed) {
  struct Case {
    std::uint32_t length;
    bool ok;
  };
  for (const Case c :
       {Case{10 * 1024 * 1024, true}, Case{10 * 1024 * 1024 + 1, false}, Case{0xFFFFFFFF, false}}) {
    SCOPED_TRACE(c.length);
    std::string header("\x00\x07", 2);
    // Highest byte first: 10 MiB is written as 00 A0 00 00.
    for (int shift = 24; shift >= 0; shift -= 8)
      header.push_back(static_cast<char>((c.length >> shift) & 0xFF));
    FrameReader reader;
    reader.append(view(header));
    auto next = reader.next();
    EXPECT_EQ(next.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(next.error().message().find("over the bound"), std::string::npos);
      reader.append(view(encodeFrame(3, "x")));
      EXPECT_FALSE(reader.next().has_value());
    } else {
      EXPECT_FALSE(next->has_value());  // waits for the payload
    }
  }
}

}  // namespace
}  // namespace parlotta::voice
