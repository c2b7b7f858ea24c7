/*
 * Checks the app catalogue, the reconnect schedule and the protocol limits. A table of expected
 * rows is compared field by field with each `AppId` accessor, in the order of `kAllAppIds`. The
 * raw-value lookup is checked for exact matching. The reconnect delays are checked inside and
 * outside the allowed attempt range, and the protocol constants are fixed at compile time.
 */
#include "pemrok/AppId.hpp"
#include "pemrok/ConnectionPolicy.hpp"
#include "pemrok/HttpMessage.hpp"
#include "pemrok/Protocol.hpp"

#include <gtest/gtest.h>

namespace pemrok {
namespace {

TEST(AppId, CatalogueRowsMatchTheirRawValues) {
    struct Row {
        AppId app;
        std::string_view raw, name, bundle, glyph;
    };
    const Row rows[] = {
        {AppId::ghostty, "ghostty", "Ghostty", "com.mitchellh.ghostty", "terminal"},
        {AppId::cursor, "cursor", "Cursor", "com.todesktop.230313mzl4w4u92", "curlybraces"},
        {AppId::dia, "dia", "Dia", "company.thebrowser.dia", "globe"},
        {AppId::zed, "zed", "Zed", "dev.zed.Zed", "bolt"},
        {AppId::obsidian, "obsidian", "Obsidian", "md.obsidian", "doc.text"},
        {AppId::whatsapp, "whatsapp", "WhatsApp", "net.whatsapp.WhatsApp", "message"},
    };
    // Asserting the count first stops the indexed loop from reading past `kAllAppIds` when the
    // catalogue and the table disagree.
    ASSERT_EQ(std::size(rows), kAllAppIds.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(kAllAppIds[i], row.app);
        EXPECT_EQ(rawValue(row.app), row.raw);
        EXPECT_EQ(id(row.app), row.raw);
        EXPECT_EQ(fromRawValue<AppId>(row.raw), row.app);
        EXPECT_EQ(displayName(row.app), row.name);
        EXPECT_EQ(bundleIdentifier(row.app), row.bundle);
        EXPECT_EQ(placeholderGlyph(row.app), row.glyph);
    }
    EXPECT_EQ(kTileOrder, kAllAppIds);
}

TEST(AppId, RawValueLookupIsExact) {
    // The lookup folds no case and trims no spaces, and an empty string matches nothing.
    EXPECT_EQ(fromRawValue<AppId>("WhatsApp"), std::nullopt);
    EXPECT_EQ(fromRawValue<AppId>("Ghostty"), std::nullopt);
    EXPECT_EQ(fromRawValue<AppId>(" zed"), std::nullopt);
    EXPECT_EQ(fromRawValue<AppId>(""), std::nullopt);
    EXPECT_EQ(displayName(*fromRawValue<AppId>("whatsapp")), "WhatsApp");
}

TEST(ConnectionPolicy, ReconnectScheduleDoublesAndCapsAtFifteen) {
    // The delay doubles from one second, so 1, 2, 4 and 8, and then 16 is capped to 15.
    const std::optional<double> expected[] = {1.0, 2.0, 4.0, 8.0, 15.0};
    for (int attempt = 0; attempt < ConnectionPolicy::maxReconnectAttempts; ++attempt) {
        EXPECT_EQ(ConnectionPolicy::reconnectDelay(attempt), expected[attempt]) << attempt;
    }
    // Negative attempts and attempts from five upward have no delay, which means giving up.
    for (int attempt : {-100, -1, 5, 6, 1000}) {
        EXPECT_EQ(ConnectionPolicy::reconnectDelay(attempt), std::nullopt) << attempt;
    }
}

TEST(ProtocolLimits, HaveTheirAgreedValues) {
    // A wrong constant fails the build; `SUCCEED` only records that the test ran.
    static_assert(protocolVersion == 1);
    static_assert(maxBodyBytes == 8192 && maxBodyBytesServer == 8192);
    static_assert(maxHeaderBytes == 16384 && maxHeaderCount == 64 && maxTargetBytes == 4096);
    static_assert(maxPhoneNameLength == 80);
    SUCCEED();
}

} // namespace
} // namespace pemrok
