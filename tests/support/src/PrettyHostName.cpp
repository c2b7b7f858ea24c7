#include "pemrok/testing/PrettyHostName.hpp"

#include "Mount.hpp"
#include "pemrok/testing/PrivateNamespaces.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

namespace pemrok::testing {
namespace {

constexpr char kEtc[] = "/etc";
constexpr char kMachineInfo[] = "machine-info";

// A double-quoted shell word: inside, only these need a backslash.
std::string quoted(std::string_view text) {
    std::string word = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\' || c == '`' || c == '$') {
            word.push_back('\\');
        }
        word.push_back(c);
    }
    return word + "\"";
}

} // namespace

PrettyHostName::PrettyHostName(std::string_view name) {
    requirePrivateNamespaces("PrettyHostName");
    // overlayfs wants its upper and work folders on one file system that supports it; a tmpfs
    // always does, whatever the temporary folder lives on.
    layersMount_ = std::make_unique<Mount>("tmpfs", layers_.path(), "tmpfs", "mode=0700");
    const auto upper = layers_.path() / "upper";
    const auto work = layers_.path() / "work";
    std::filesystem::create_directory(upper);
    std::filesystem::create_directory(work);
    std::ofstream(upper / kMachineInfo) << "PRETTY_HOSTNAME=" << quoted(name) << "\n";
    etcMount_ =
        std::make_unique<Mount>("overlay", kEtc, "overlay",
                                std::string("lowerdir=") + kEtc + ",upperdir=" + upper.string() +
                                    ",workdir=" + work.string());
}

PrettyHostName::~PrettyHostName() {
    etcMount_.reset();
    layersMount_.reset();
}

} // namespace pemrok::testing
