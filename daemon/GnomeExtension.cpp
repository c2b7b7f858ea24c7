/*
 * Installs Pemrok's GNOME Shell extension for the user and lets the doctor check whether it runs.
 * The Shell's version comes from the running Shell's ShellVersion property over the session bus
 * when its bus name has an owner, else from `gnome-shell --version`. shellMajorVersion and
 * variantFor turn that text into the legacy or modules variant, installFiles writes that variant's
 * files under the data home, and enabling goes through `gnome-extensions enable` on a running
 * Shell or else through org.gnome.shell's settings. The doctor's check only asks the bus whether
 * the extension's name has an owner. GLib objects are held in unique_ptrs whose deleters unref or
 * free them.
 */
#include "GnomeExtension.hpp"

#include "pemrok/Files.hpp"
#include "pemrok/XdgPaths.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <gio/gio.h>
#include <memory>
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
        // find_first_of gives npos after the last separator; min clamps it to the text's end, so
        // the last word reaches the end.
        const std::size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
        const std::string_view word = text.substr(start, end - start);
        if (!word.empty() && std::isdigit(static_cast<unsigned char>(word.front())) != 0) {
            int major = 0;
            const auto [rest, error] =
                std::from_chars(word.data(), word.data() + word.size(), major);
            // "43.9" parses 43 and stops at '.', so it counts; "4x" stops at 'x' and gives
            // nothing. The first word starting with a digit decides, and no later word is tried.
            // The end test comes first, so rest is never dereferenced past the text.
            const bool wholeNumber = rest == word.data() + word.size() || *rest == '.';
            // A number too big for int makes from_chars report out of range, which also gives
            // nothing.
            if (error != std::errc{} || !wholeNumber) {
                return std::nullopt;
            }
            return major;
        }
        // Skips the separator; after the last word start passes the size and the loop ends with
        // nothing.
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<Variant> variantFor(int majorVersion) {
    if (majorVersion < kFirstSupportedShell) {
        return std::nullopt;
    }
    // 42 gives nothing, 43 and 44 give legacy, 45 and later give modules.
    return majorVersion < kFirstModuleShell ? Variant::legacy : Variant::modules;
}

std::filesystem::path extensionDirectory(const std::filesystem::path& dataHome) {
    return dataHome / "gnome-shell" / "extensions" / std::string(extensionUuid);
}

std::optional<std::string> installFiles(const std::filesystem::path& dataHome, Variant variant) {
    const std::filesystem::path folder = extensionDirectory(dataHome);
    std::error_code error;
    // An existing folder is no error, so installing again overwrites the earlier copy's files.
    std::filesystem::create_directories(folder, error);
    if (error) {
        return "could not create " + folder.string() + " (" + error.message() + ")";
    }
    // The Shell runs as the user and only reads the files; others may read them as they may read
    // any installed extension's.
    std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(kFolderMode), error);
    for (const ExtensionFile& file : extensionFiles(variant)) {
        const std::filesystem::path path = folder / file.name;
        // A nonzero Errno is a failure; the loop stops at the first file that fails, leaving any
        // files written before it in place.
        if (const Errno failed = writeFileAtomically(path, file.contents, kFileMode); failed) {
            return "could not write " + path.string() + " (" +
                   std::generic_category().message(failed) + ")";
        }
    }
    return std::nullopt;
}

// Appends only when absent: ["a"] with "b" gives ["a", "b"], and ["b"] with "b" stays ["b"].
std::vector<std::string> withEnabled(std::vector<std::string> enabled, std::string_view uuid) {
    if (std::find(enabled.begin(), enabled.end(), uuid) == enabled.end()) {
        enabled.emplace_back(uuid);
    }
    return enabled;
}

} // namespace pemrok::gnome

namespace pemrok::doctor {
namespace {

using namespace gnome;

constexpr char kShellSchema[] = "org.gnome.shell";
constexpr char kEnabledKey[] = "enabled-extensions";
constexpr char kDisabledKey[] = "disabled-extensions";
constexpr char kShellBusName[] = "org.gnome.Shell";
constexpr char kShellPath[] = "/org/gnome/Shell";
constexpr char kDBusName[] = "org.freedesktop.DBus";
constexpr char kDBusPath[] = "/org/freedesktop/DBus";
// The exit status of installGnomeExtension for every failure.
constexpr int kFailed = 1;
// The time limit of each question to the session bus, as for the firewall tools.
constexpr std::chrono::milliseconds kBusTimeout = toolTimeout;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

// Removes the remote D-Bus error name from the message so that only the text the other side gave
// is shown.
std::string messageOf(GError* error) {
    if (error == nullptr) {
        return "unknown error";
    }
    g_dbus_error_strip_remote_error(error);
    return error->message;
}

// A connection of our own to the session bus, closed when it goes.
Expected<ConnectionPtr, std::string> sessionBus() {
    GError* rawError = nullptr;
    ConnectionPtr bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &rawError)};
    // Owning rawError here frees it on both paths; it is set only when the call failed.
    const ErrorPtr error{rawError};
    if (!bus) {
        return Unexpected{"the session bus could not be reached (" + messageOf(error.get()) + ")"};
    }
    return bus;
}

// Calls a method on the session bus and returns its answer.
Expected<VariantPtr, std::string> call(GDBusConnection* bus, const char* name, const char* path,
                                       const char* interface, const char* method,
                                       GVariant* parameters, const char* replyType) {
    GError* rawError = nullptr;
    VariantPtr reply{
        g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                    G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                    static_cast<gint>(kBusTimeout.count()), nullptr, &rawError)};
    const ErrorPtr error{rawError};
    if (!reply) {
        return Unexpected{messageOf(error.get())};
    }
    return reply;
}

// Any failed call counts as no owner, so an unreachable bus reads as no Shell running.
bool nameHasOwner(GDBusConnection* bus, const char* name) {
    const auto reply = call(bus, kDBusName, kDBusPath, kDBusName, "NameHasOwner",
                            g_variant_new("(s)", name), "(b)");
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply->get(), "(b)", &owned);
    }
    return owned != FALSE;
}

// The running Shell's version, from its own ShellVersion property.
std::optional<std::string> runningShellVersion(GDBusConnection* bus) {
    const auto reply = call(bus, kShellBusName, kShellPath, "org.freedesktop.DBus.Properties",
                            "Get", g_variant_new("(ss)", kShellBusName, "ShellVersion"), "(v)");
    if (!reply) {
        return std::nullopt;
    }
    GVariant* rawValue = nullptr;
    // "(v)" hands out a new reference to the boxed value, which value then owns.
    g_variant_get(reply->get(), "(v)", &rawValue);
    const VariantPtr value{rawValue};
    // The property's value can be of any type; only a string is taken as a version.
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
        return std::nullopt;
    }
    return std::string(g_variant_get_string(value.get(), nullptr));
}

// The installed Shell's version, from `gnome-shell --version`.
std::optional<std::string> installedShellVersion() {
    const auto program = findProgram("gnome-shell");
    if (!program) {
        return std::nullopt;
    }
    const auto run = runProgram({*program, "--version"});
    if (!run || run->exitStatus != 0) {
        return std::nullopt;
    }
    // The output keeps its trailing line break, which shellMajorVersion treats as a separator.
    return run->output;
}

// Takes ownership of list and frees it; a null list gives an empty vector.
std::vector<std::string> strings(gchar** list) {
    std::vector<std::string> result;
    for (gchar** item = list; item != nullptr && *item != nullptr; ++item) {
        result.emplace_back(*item);
    }
    g_strfreev(list);
    return result;
}

// The pointers borrow from values and end in the null GSettings expects, so values must outlive
// the call.
void setStrings(GSettings* settings, const char* key, const std::vector<std::string>& values) {
    std::vector<const gchar*> pointers;
    for (const std::string& value : values) {
        pointers.push_back(value.c_str());
    }
    pointers.push_back(nullptr);
    g_settings_set_strv(settings, key, pointers.data());
}

// Adds the extension to the Shell's enabled extensions, and takes it off its disabled ones, in
// the user's settings.
std::optional<std::string> enableInSettings() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    const SchemaPtr schema{
        source == nullptr ? nullptr : g_settings_schema_source_lookup(source, kShellSchema, TRUE)};
    // GSettings aborts the process for a schema that is not installed.
    if (!schema) {
        return std::string("GNOME Shell's settings (") + kShellSchema + ") are not installed";
    }
    // Uses the default backend and the schema's own path.
    const SettingsPtr settings{g_settings_new_full(schema.get(), nullptr, nullptr)};
    setStrings(
        settings.get(), kEnabledKey,
        withEnabled(strings(g_settings_get_strv(settings.get(), kEnabledKey)), extensionUuid));
    // The disabled list is only edited when the installed schema has that key; an entry there
    // would keep the extension off.
    if (g_settings_schema_has_key(schema.get(), kDisabledKey) != FALSE) {
        auto disabled = strings(g_settings_get_strv(settings.get(), kDisabledKey));
        std::erase(disabled, std::string(extensionUuid));
        setStrings(settings.get(), kDisabledKey, disabled);
    }
    // Writes the changes out before the process exits, which could otherwise lose them.
    g_settings_sync();
    return std::nullopt;
}

} // namespace

// Failing to ask is reported as unknown, so it never counts towards the failures.
Check judgeGnomeExtension(const Expected<bool, std::string>& running) {
    const std::string name = "GNOME Shell extension " + std::string(extensionUuid);
    if (!running) {
        return {Mark::unknown, name + ": could not check (" + running.error() + ")", {}};
    }
    if (*running) {
        return {Mark::pass, name + " is running", {}};
    }
    return {Mark::fail,
            name + " is not running: Pemrok cannot tell which app is in front or bring one forward",
            {"Install and enable it with: pemrokd doctor --install-gnome-extension",
             "Then log out and in again: on Wayland, GNOME Shell loads new extensions only when "
             "you log in.",
             "If it is installed, check that it is enabled in the Extensions app."}};
}

// Unlike nameHasOwner, a bus that does not answer is returned as an error rather than as no owner.
Expected<bool, std::string> gnomeExtensionRunning() {
    auto bus = sessionBus();
    if (!bus) {
        return Unexpected{bus.error()};
    }
    const std::string name(extensionBusName);
    const auto reply = call(bus->get(), kDBusName, kDBusPath, kDBusName, "NameHasOwner",
                            g_variant_new("(s)", name.c_str()), "(b)");
    if (!reply) {
        return Unexpected{"the session bus did not answer (" + reply.error() + ")"};
    }
    gboolean owned = FALSE;
    g_variant_get(reply->get(), "(b)", &owned);
    return owned != FALSE;
}

int installGnomeExtension(std::FILE* out) {
    auto bus = sessionBus();
    // No bus means the Shell is treated as not running and its version is read from the installed
    // program.
    const bool shellRunning = bus && nameHasOwner(bus->get(), kShellBusName);
    auto version = shellRunning ? runningShellVersion(bus->get()) : std::nullopt;
    if (!version) {
        version = installedShellVersion();
    }
    // No version text, or text without a leading number, both end here as no GNOME Shell.
    const auto major = version ? shellMajorVersion(*version) : std::nullopt;
    if (!major) {
        std::fputs("GNOME Shell was not found: the extension is only for GNOME sessions.\n", out);
        return kFailed;
    }
    const auto variant = variantFor(*major);
    // Below 43 variantFor gives nothing; the message's 43 matches kFirstSupportedShell.
    if (!variant) {
        std::fprintf(out,
                     "GNOME Shell %d is too old for Pemrok's extension (it needs 43 or later).\n",
                     *major);
        return kFailed;
    }

    const std::filesystem::path dataHome = xdg::dataHome();
    // An empty data home leaves no place to install to.
    if (dataHome.empty()) {
        std::fputs("There is no home folder to install the extension into.\n", out);
        return kFailed;
    }
    if (const auto failure = installFiles(dataHome, *variant)) {
        std::fprintf(out, "The extension could not be installed: %s.\n", failure->c_str());
        return kFailed;
    }
    std::fprintf(out, "Installed the GNOME Shell %d extension %s into %s\n", *major,
                 std::string(extensionUuid).c_str(), extensionDirectory(dataHome).c_str());

    // The running Shell enables it at once where it can; otherwise the setting it reads at login
    // says to.
    bool enabled = false;
    // Only a running Shell is asked to enable it; the tool must exit with 0 for that to count.
    if (shellRunning) {
        if (const auto tool = findProgram("gnome-extensions")) {
            const auto run = runProgram({*tool, "enable", std::string(extensionUuid)});
            enabled = run && run->exitStatus == 0;
        }
    }
    // Reached when the Shell is not running, the tool is missing or it failed; the settings are
    // then edited directly.
    if (!enabled) {
        if (const auto failure = enableInSettings()) {
            std::fprintf(out, "The extension could not be enabled: %s.\n", failure->c_str());
            return kFailed;
        }
    }
    std::fputs("Enabled it. Log out and in again so that GNOME Shell loads it: on Wayland the "
               "Shell loads new extensions only when you log in.\n",
               out);
    return 0;
}

} // namespace pemrok::doctor
