// pemrok-remote's QR reader on pictures drawn by the real qrencode: the exact bytes back from an
// opaque picture and from one whose background is transparent black (as some screenshots are,
// and which a screen shows white), and a clear refusal of files that are not PNG pictures or hold
// no code.

#include "QrImage.hpp"
#include "pemrok/testing/Process.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>

namespace pemrok::remote {
namespace {

using namespace std::chrono_literals;

constexpr char kPayload[] =
    R"({"version":1,"macId":"0F1E2D3C-4B5A-4968-8776-655443322110","sessionId":)"
    R"("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D","bootstrapSecret":)"
    R"("c2VjcmV0LW9mLXRoZS1wYWlyaW5nLXNlc3Npb24tMzI"})";

TEST(QrImageTest, ReadsTheExactBytesOfTheCodeInAPngPicture) {
    const testing::TempDirectory folder;
    struct Case {
        std::string name;
        std::vector<std::string> colours;
    };
    const Case cases[] = {
        {"opaque", {}},
        {"transparent background", {"--background=00000000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picture = folder.path() / "code.png";
        std::vector<std::string> argv{QRENCODE_PATH, "-l", "M", "-s", "4", "-o", picture.string()};
        argv.insert(argv.end(), c.colours.begin(), c.colours.end());
        argv.push_back(kPayload);
        const auto drawn = testing::runToEnd(argv, 10s);
        ASSERT_EQ(drawn.status, 0) << drawn.output;
        const auto read = readQrImage(picture);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, kPayload);
    }
}

TEST(QrImageTest, RefusesWhatIsNoPngPictureOfACode) {
    const testing::TempDirectory folder;
    const auto text = folder.path() / "code.png";
    std::ofstream(text) << kPayload;
    EXPECT_EQ(readQrImage(text).error(), QrImageError::unreadable);
    EXPECT_EQ(readQrImage(folder.path() / "missing.png").error(), QrImageError::unreadable);

    // A picture of something else: a QR code's worth of white.
    const auto blank = folder.path() / "blank.png";
    const auto drawn = testing::runToEnd(
        {QRENCODE_PATH, "-o", blank.string(), "--foreground=FFFFFF", "blank"}, 10s);
    ASSERT_EQ(drawn.status, 0) << drawn.output;
    EXPECT_EQ(readQrImage(blank).error(), QrImageError::noCode);
}

} // namespace
} // namespace pemrok::remote
