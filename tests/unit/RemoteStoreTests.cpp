// pemrok-remote's store on real files: stores written before a field was added, what a write
// killed part way leaves behind, and two processes changing the store at the same moment.

#include "RemoteStore.hpp"
#include "pemrok/testing/TempDirectory.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pemrok::remote {
namespace {

namespace fs = std::filesystem;

const Uuid kMacId = *Uuid::parse("0F1E2D3C-4B5A-4968-8776-655443322110");
constexpr char kSecret[] = "c2VjcmV0LW9mLXRoZS1wYWlyaW5nLXNlc3Npb24tMzI";

TEST(RemoteStoreTest, AStoreWithoutHostNamesLoadsAndTheHostNameIsKeptFromNowOn) {
    const testing::TempDirectory folder;
    const RemoteStore store(folder.path());
    std::ofstream(store.file())
        << R"({"version":1,"phoneId":"11112222-3333-4444-8555-666677778888",)"
        << R"("pairings":[{"macId":")" << kMacId.string() << R"(","name":"Studio","credential":")"
        << kSecret << R"("}]})";
    const auto old = store.load();
    ASSERT_TRUE(old);
    ASSERT_EQ(old->pairings.size(), 1u);
    EXPECT_EQ(old->pairings[0], (Pairing{kMacId, "Studio", kSecret, ""}));

    ASSERT_TRUE(store.update([](RemoteState& state) {
        state.remember({kMacId, "Studio", kSecret, "studio.local"});
    }));
    EXPECT_EQ(store.load()->pairings[0].host, "studio.local");
}

TEST(RemoteStoreTest, TemporaryFilesOfAKilledWriteAreRemovedUnderTheLock) {
    const testing::TempDirectory folder;
    const RemoteStore store(folder.path() / "pemrok-remote");
    ASSERT_TRUE(store.update([](RemoteState&) {}));
    // What writeFileAtomically leaves when the run is killed between writing and renaming.
    const auto stale = store.folder() / ".tmp-Ab12Cd";
    std::ofstream(stale) << "{\"credential\":\"" << kSecret << "\"}";
    const auto unrelated = store.folder() / ".tmp-notes.txt";
    std::ofstream(unrelated) << "kept";

    ASSERT_TRUE(store.update([](RemoteState& state) { state.forget(kMacId); }));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(unrelated));
}

TEST(RemoteStoreTest, TwoProcessesUpdatingTheStoreAtOnceKeepEveryChange) {
    const testing::TempDirectory folder;
    const RemoteStore store(folder.path() / "pemrok-remote");
    ASSERT_TRUE(store.update([](RemoteState&) {}));
    constexpr int kProcesses = 2;
    constexpr int kUpdates = 60;
    // Both start when the pipe closes, so that their updates overlap.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int process = 0; process < kProcesses; ++process) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(start[1]);
            char byte = 0;
            const auto started = ::read(start[0], &byte, 1);
            static_cast<void>(started);
            bool ok = true;
            for (int i = 0; i < kUpdates && ok; ++i) {
                ok = static_cast<bool>(store.update([&](RemoteState& state) {
                    state.remember({Uuid::random(),
                                    "Computer " + std::to_string(process) + "-" + std::to_string(i),
                                    kSecret});
                }));
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto kept = store.load();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->pairings.size(), static_cast<std::size_t>(kProcesses * kUpdates));
}

} // namespace
} // namespace pemrok::remote
