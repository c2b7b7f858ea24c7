/*
 * Works out which form of the GNOME Shell extension a Shell takes and installs it for the user.
 * The Shell's version text is parsed to a major number, variantFor maps that number to the legacy
 * or module form, and installFiles creates the extension's folder under the data home and writes
 * that form's files into it. withEnabled adds the extension's uuid to the enabled list without
 * duplicating it.
 */
#include "GnomeExtension.hpp"

#include "BusLink.hpp"
#include "GLibPointers.hpp"
#include "pemrok/Files.hpp"
#include "pemrok/XdgPaths.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <gio/gio.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>

namespace pemrok::gnome {
namespace {

// The lowest Shell whose extension system the legacy variant fits, and the first of the ES module
// extensions.
constexpr int kFirstSupportedShell = 43;
constexpr int kFirstModuleShell = 45;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

} // namespace

std::optional<int> shellMajorVersion(std::string_view text) {
    // The version is the first word that starts with a digit.
    std::size_t start = 0;
    while (start < text.size()) {
        // A missing separator gives npos, which is clamped to the text's end so the last word is
        // still read; start then passes the end and the loop stops.
        const std::size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
        const std::string_view word = text.substr(start, end - start);
        if (!word.empty() && std::isdigit(static_cast<unsigned char>(word.front())) != 0) {
            int major = 0;
            const auto [rest, error] =
                std::from_chars(word.data(), word.data() + word.size(), major);
            // For "46.alpha", from_chars stops at '.' and gives 46; for "43beta" it stops at 'b',
            // so that word is no version and nothing is returned.
            const bool wholeNumber = rest == word.data() + word.size() || *rest == '.';
            // Only the first word that starts with a digit is tried; an out-of-range number such
            // as "99999999999" also gives nothing.
            if (error != std::errc{} || !wholeNumber) {
                return std::nullopt;
            }
            return major;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<Variant> variantFor(int majorVersion) {
    if (majorVersion < kFirstSupportedShell) {
        return std::nullopt;
    }
    // For example, 42 gives nothing, 44 gives legacy, and 45 or later gives modules.
    return majorVersion < kFirstModuleShell ? Variant::legacy : Variant::modules;
}

bool declares(Variant variant, int shellMajor) {
    const auto majors = declaredShellMajors(variant);
    return std::find(majors.begin(), majors.end(), shellMajor) != majors.end();
}

std::filesystem::path extensionDirectory(const std::filesystem::path& dataHome) {
    return dataHome / "gnome-shell" / "extensions" / std::string(extensionUuid);
}

std::optional<std::string> installFiles(const std::filesystem::path& dataHome, Variant variant) {
    const std::filesystem::path folder = extensionDirectory(dataHome);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return "could not create " + folder.string() + " (" + error.message() + ")";
    }
    // The Shell runs as the user and only reads the files; others may read them as they may read
    // any installed extension's.
    std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(kFolderMode), error);
    // The files are written in order, and the first failure returns at once, leaving the files
    // already written in place.
    for (const ExtensionFile& file : extensionFiles(variant)) {
        const std::filesystem::path path = folder / file.name;
        if (const Errno failed = writeFileAtomically(path, file.contents, kFileMode); failed) {
            return "could not write " + path.string() + " (" +
                   std::generic_category().message(failed) + ")";
        }
    }
    return std::nullopt;
}

std::vector<std::string> withEnabled(std::vector<std::string> enabled, std::string_view uuid) {
    // Adding "a" to ["a", "b"] leaves the list as it is; adding "c" gives ["a", "b", "c"].
    if (std::find(enabled.begin(), enabled.end(), uuid) == enabled.end()) {
        enabled.emplace_back(uuid);
    }
    return enabled;
}

} // namespace pemrok::gnome
