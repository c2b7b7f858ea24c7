/*
 * Checks whether Pemrok's GNOME Shell extension is installed, enabled and answering, and installs
 * and enables it on request. gnomeExtensionFacts opens a session-bus connection of its own and
 * asks the running Shell for its version, for whether user extensions are on, and for what it
 * knows of the extension. It then looks for an installed copy in the XDG data folders and asks
 * whether the extension owns its bus name. judgeGnomeExtension turns those facts into one Check
 * with hints. installGnomeExtension picks the copy for the Shell's major version, writes it into
 * the user's data folder, enables it through gnome-extensions or GSettings, and reports the
 * Shell's new state to `out`.
 */
#include "GnomeExtensionCheck.hpp"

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

namespace pemrok::doctor {
namespace {

using namespace gnome;

constexpr char kShellSchema[] = "org.gnome.shell";
constexpr char kEnabledKey[] = "enabled-extensions";
constexpr char kDisabledKey[] = "disabled-extensions";
constexpr char kShellBusName[] = "org.gnome.Shell";
constexpr char kShellPath[] = "/org/gnome/Shell";
constexpr char kExtensionsInterface[] = "org.gnome.Shell.Extensions";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
// Where data folders are looked for when XDG_DATA_DIRS names none, as the XDG base directory
// specification says.
constexpr char kDefaultDataDirs[] = "/usr/local/share:/usr/share";
// Exit status of installGnomeExtension for any failure; success returns 0.
constexpr int kFailed = 1;
// The time limit of each question to the session bus, as for the firewall tools.
constexpr std::chrono::milliseconds kBusTimeout = toolTimeout;

using namespace glib;

// Deleter that lets unique_ptr drop a schema reference, since a schema is not a GObject and
// ObjectUnref does not fit it.
struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

// Strips the remote D-Bus error name that GLib puts in front of the message, leaving only the
// text. A failed call that set no error reads "unknown error".
std::string messageOf(GError* error) {
    if (error == nullptr) {
        return "unknown error";
    }
    g_dbus_error_strip_remote_error(error);
    return error->message;
}

// A connection of our own to the session bus, closed when it goes. A bus that does not answer
// is given as long as any other question of the doctor, so that the doctor never hangs on it.
Expected<ConnectionPtr, std::string> sessionBus() {
    std::string why;
    // Both ways of failing give the same wording, with the reason the dbus helpers put in why.
    const auto address = dbus::busAddress(dbus::Bus::session, &why);
    if (!address) {
        return Unexpected{"the session bus could not be reached (" + why + ")"};
    }
    const MainContextPtr context{g_main_context_new()};
    ConnectionPtr bus = dbus::connectWithin(context.get(), *address,
                                            std::chrono::steady_clock::now() + kBusTimeout, &why);
    if (!bus) {
        return Unexpected{"the session bus could not be reached (" + why + ")"};
    }
    return bus;
}

// Calls a method on the session bus and returns its answer.
Expected<VariantPtr, std::string> call(GDBusConnection* bus, const char* name, const char* path,
                                       const char* interface, const char* method,
                                       GVariant* parameters, const char* replyType) {
    GError* rawError = nullptr;
    // G_DBUS_CALL_FLAGS_NO_AUTO_START keeps the bus from launching a service to answer, so an
    // absent Shell reads as an error. Passing the reply type makes GLib reject an answer of any
    // other shape.
    VariantPtr reply{
        g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                    G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                    static_cast<gint>(kBusTimeout.count()), nullptr, &rawError)};
    // ErrorPtr owns the error from here on, so it is freed on both return paths.
    const ErrorPtr error{rawError};
    if (!reply) {
        return Unexpected{messageOf(error.get())};
    }
    return reply;
}

// Asks the bus daemon's NameHasOwner; a failed call counts as not owned.
bool nameHasOwner(GDBusConnection* bus, const char* name) {
    const auto reply = call(bus, dbus::busDaemonName, dbus::busDaemonPath, dbus::busDaemonInterface,
                            "NameHasOwner", g_variant_new("(s)", name), "(b)");
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply->get(), "(b)", &owned);
    }
    return owned != FALSE;
}

// A property of the running Shell's, when it has one of that type.
std::optional<VariantPtr> shellProperty(GDBusConnection* bus, const char* interface,
                                        const char* name, const GVariantType* type) {
    // Goes through the standard Properties.Get method, whose answer wraps the value in one more
    // variant; the value is unpacked and refused unless it has the type asked for.
    const auto reply = call(bus, kShellBusName, kShellPath, kPropertiesInterface, "Get",
                            g_variant_new("(ss)", interface, name), "(v)");
    if (!reply) {
        return std::nullopt;
    }
    GVariant* rawValue = nullptr;
    g_variant_get(reply->get(), "(v)", &rawValue);
    // "(v)" hands back a new reference, which VariantPtr then owns and releases.
    VariantPtr value{rawValue};
    if (!g_variant_is_of_type(value.get(), type)) {
        return std::nullopt;
    }
    return value;
}

// The running Shell's version, from its own ShellVersion property.
std::optional<std::string> runningShellVersion(GDBusConnection* bus) {
    // ShellVersion lives on the org.gnome.Shell interface itself, so the bus name is passed as the
    // interface name.
    const auto value = shellProperty(bus, kShellBusName, "ShellVersion", G_VARIANT_TYPE_STRING);
    if (!value) {
        return std::nullopt;
    }
    return std::string(g_variant_get_string(value->get(), nullptr));
}

// What the running Shell knows of the extension: nothing when it has not loaded it, or why it
// could not be asked.
Expected<std::optional<ShellExtensionInfo>, std::string> extensionInfo(GDBusConnection* bus) {
    const std::string uuid(extensionUuid);
    const auto reply = call(bus, kShellBusName, kShellPath, kExtensionsInterface,
                            "GetExtensionInfo", g_variant_new("(s)", uuid.c_str()), "(a{sv})");
    if (!reply) {
        return Unexpected{"GNOME Shell did not say (" + reply.error() + ")"};
    }
    GVariant* rawInfo = nullptr;
    // "@a{sv}" returns the dictionary as a new reference of its own, owned by info below.
    g_variant_get(reply->get(), "(@a{sv})", &rawInfo);
    const VariantPtr info{rawInfo};
    // The Shell answers with nothing at all for an extension it does not know.
    if (g_variant_n_children(info.get()) == 0) {
        return std::optional<ShellExtensionInfo>{};
    }
    ShellExtensionInfo known;
    double state = 0;
    // The Shell gives the state as a double; a missing key, or a number shellExtensionState does
    // not know, leaves known.state empty, which judgeGnomeExtension reports as unknown.
    if (g_variant_lookup(info.get(), "state", "d", &state) != FALSE) {
        known.state = shellExtensionState(state);
    }
    const gchar* error = nullptr;
    // "&s" borrows the string from info, so it is copied into known before info is released.
    if (g_variant_lookup(info.get(), "error", "&s", &error) != FALSE && error != nullptr) {
        known.error = error;
    }
    return std::optional<ShellExtensionInfo>{std::move(known)};
}

// The folders the Shell looks for extensions in, the user's own first.
std::vector<std::filesystem::path> extensionFolders() {
    std::vector<std::filesystem::path> folders;
    // The user's folder goes first, so a copy there is the one gnomeExtensionFacts finds and
    // judges ahead of a system one.
    if (const auto dataHome = xdg::dataHome(); !dataHome.empty()) {
        folders.push_back(extensionDirectory(dataHome));
    }
    const char* configured = std::getenv("XDG_DATA_DIRS");
    // An unset or empty XDG_DATA_DIRS falls back to the defaults.
    const std::string_view dataDirs =
        configured != nullptr && *configured != '\0' ? configured : kDefaultDataDirs;
    std::size_t start = 0;
    // Splits at colons; "<=" lets the last piece be read. E.g. "/usr/local/share:/usr/share" gives
    // two folders, then start becomes 28, past the size 27, and the loop ends. Empty pieces and
    // relative paths are skipped.
    while (start <= dataDirs.size()) {
        const std::size_t end = std::min(dataDirs.find(':', start), dataDirs.size());
        const std::filesystem::path folder(dataDirs.substr(start, end - start));
        if (folder.is_absolute()) {
            folders.push_back(extensionDirectory(folder));
        }
        start = end + 1;
    }
    return folders;
}

// Whether the metadata of the copy in `folder` declares the Shell of this major version; nothing
// when it cannot be read.
std::optional<bool> metadataDeclares(const std::filesystem::path& folder, int shellMajor) {
    // Nothing is returned for a missing file, for text that does not parse (exceptions are off, so
    // a bad parse yields a value that is not an object) or for a missing shell-version array;
    // entries that are not strings are passed over.
    const auto text = readFile(folder / "metadata.json");
    if (!text) {
        return std::nullopt;
    }
    const auto metadata = nlohmann::json::parse(*text, nullptr, false);
    if (!metadata.is_object() || !metadata.contains("shell-version") ||
        !metadata["shell-version"].is_array()) {
        return std::nullopt;
    }
    for (const auto& version : metadata["shell-version"]) {
        if (version.is_string() && shellMajorVersion(version.get<std::string>()) == shellMajor) {
            return true;
        }
    }
    return false;
}

// "45 to 51", "43 and 44", or "43" for a single one.
std::string majorsText(Variant variant) {
    // Two majors are joined with "and"; three or more give the first and last as returned, e.g.
    // {45, 46, 47} gives "45 to 47".
    const auto majors = declaredShellMajors(variant);
    if (majors.empty()) {
        return "none";
    }
    if (majors.size() == 1) {
        return std::to_string(majors.front());
    }
    return std::to_string(majors.front()) + (majors.size() == 2 ? " and " : " to ") +
           std::to_string(majors.back());
}

// The installed Shell's version, from `gnome-shell --version`.
std::optional<std::string> installedShellVersion() {
    // Used when no running Shell could be asked; the whole output is returned and
    // shellMajorVersion reads the major from it.
    const auto program = findProgram("gnome-shell");
    if (!program) {
        return std::nullopt;
    }
    const auto run = runProgram({*program, "--version"});
    if (!run || run->exitStatus != 0) {
        return std::nullopt;
    }
    return run->output;
}

// Takes ownership of list and frees it with g_strfreev; a null list gives an empty vector.
std::vector<std::string> strings(gchar** list) {
    std::vector<std::string> result;
    for (gchar** item = list; item != nullptr && *item != nullptr; ++item) {
        result.emplace_back(*item);
    }
    g_strfreev(list);
    return result;
}

// The pointers view into values, which must outlive the call; the array ends with the null that
// g_settings_set_strv needs.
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
    // The schema is looked up first, searching parent sources too, so that a missing schema is
    // reported instead of ending the process in g_settings_new_full.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    const SchemaPtr schema{
        source == nullptr ? nullptr : g_settings_schema_source_lookup(source, kShellSchema, TRUE)};
    // GSettings aborts the process for a schema that is not installed.
    if (!schema) {
        return std::string("GNOME Shell's settings (") + kShellSchema + ") are not installed";
    }
    const SettingsPtr settings{g_settings_new_full(schema.get(), nullptr, nullptr)};
    // The enabled list is read, passed through withEnabled with the uuid and written back, so the
    // user's other enabled extensions stay.
    setStrings(
        settings.get(), kEnabledKey,
        withEnabled(strings(g_settings_get_strv(settings.get(), kEnabledKey)), extensionUuid));
    // disabled-extensions is rewritten only when this Shell's schema has that key.
    if (g_settings_schema_has_key(schema.get(), kDisabledKey) != FALSE) {
        auto disabled = strings(g_settings_get_strv(settings.get(), kDisabledKey));
        // std::erase removes every copy of the uuid, not just the first.
        std::erase(disabled, std::string(extensionUuid));
        setStrings(settings.get(), kDisabledKey, disabled);
    }
    // Flushes the pending writes, so they are not lost if the process exits right after.
    g_settings_sync();
    return std::nullopt;
}

} // namespace

// Matches only numbers equal to an enumerator's integer value: a number equal to one state's value
// gives that state, and a fraction such as 2.5 gives nothing.
std::optional<ShellExtensionState> shellExtensionState(double number) {
    for (const ShellExtensionState state :
         {ShellExtensionState::enabled, ShellExtensionState::disabled, ShellExtensionState::error,
          ShellExtensionState::outOfDate, ShellExtensionState::downloading,
          ShellExtensionState::initialized, ShellExtensionState::deactivating,
          ShellExtensionState::activating, ShellExtensionState::uninstalled}) {
        if (number == static_cast<double>(static_cast<int>(state))) {
            return state;
        }
    }
    return std::nullopt;
}

namespace {

constexpr char kLogInAgain[] = "Then log out and in again: on Wayland, GNOME Shell loads an "
                               "extension's new files only when you log in.";

std::string extensionName() {
    return "GNOME Shell extension " + std::string(extensionUuid);
}

Check notInstalled() {
    return {Mark::fail,
            extensionName() +
                " is not installed: Pemrok cannot tell which app is in front or bring one forward",
            {"Install and enable it with: pemrokd doctor --install-gnome-extension", kLogInAgain}};
}

Check outOfDate(const GnomeExtensionFacts& facts) {
    // Without a known major the text says "this GNOME Shell" instead of a number.
    const std::string shell =
        facts.shellMajor ? "GNOME Shell " + std::to_string(*facts.shellMajor) : "this GNOME Shell";
    Check check{Mark::fail,
                extensionName() + " is out of date for " + shell +
                    ": the installed copy does not declare this version, so the Shell does not "
                    "run it",
                {}};
    const auto variant = facts.shellMajor ? variantFor(*facts.shellMajor) : std::nullopt;
    // When this Pemrok has no copy declaring the running major, reinstalling cannot help, so only
    // the supported majors are named. Without a known major, the reinstall hints are given
    // instead.
    if (facts.shellMajor && (!variant || !declares(*variant, *facts.shellMajor))) {
        check.hints.push_back("This Pemrok's extension supports GNOME Shell " +
                              majorsText(Variant::legacy) + " and " + majorsText(Variant::modules) +
                              "; install a Pemrok that supports " + shell + ".");
        return check;
    }
    check.hints.push_back(
        "Install the copy for this Shell with: pemrokd doctor --install-gnome-extension");
    check.hints.push_back(kLogInAgain);
    return check;
}

// The extension is installed and known to the Shell, which does not run it.
Check notEnabled(const GnomeExtensionFacts& facts) {
    // With user extensions off, enabling this one alone would not run it, so that cause is
    // reported first.
    if (!facts.userExtensionsEnabled) {
        return {Mark::fail,
                extensionName() + " is installed, but extensions are turned off in GNOME Shell",
                {"Turn extensions on in the Extensions app, or with: gsettings set "
                 "org.gnome.shell disable-user-extensions false"}};
    }
    return {Mark::fail,
            extensionName() +
                " is disabled: Pemrok cannot tell which app is in front or bring one forward",
            {"Enable it with: gnome-extensions enable " + std::string(extensionUuid),
             "or turn it on in the Extensions app."}};
}

} // namespace

Check judgeGnomeExtension(const Expected<GnomeExtensionFacts, std::string>& facts) {
    // Facts that could not be gathered give unknown, never fail.
    if (!facts) {
        return {Mark::unknown, extensionName() + ": could not check (" + facts.error() + ")", {}};
    }
    // No info, or an uninstalled state, means the Shell has not loaded the extension, so the copy
    // on disk decides the answer.
    if (!facts->info || facts->info->state == ShellExtensionState::uninstalled) {
        // The Shell reads the extensions folders when the user logs in, so one installed since
        // is not known to it yet.
        if (!facts->installed) {
            return notInstalled();
        }
        // Compared with false so that a fit that could not be told, which is empty, falls through
        // to the "not loaded yet" answer.
        if (facts->installedFitsShell == false) {
            return outOfDate(*facts);
        }
        return {Mark::fail,
                extensionName() + " is installed, but GNOME Shell has not loaded it yet",
                {"Log out and in again: on Wayland, GNOME Shell loads new extensions only when "
                 "you log in."}};
    }
    const ShellExtensionInfo& info = *facts->info;
    // A state number the enum does not name is reported as unknown rather than guessed.
    if (!info.state) {
        return {Mark::unknown,
                extensionName() + ": could not check (GNOME Shell reports a state this Pemrok "
                                  "does not know)",
                {}};
    }
    switch (*info.state) {
    case ShellExtensionState::enabled:
        // Enabled alone does not pass: the extension must also own its bus name, which
        // gnomeExtensionFacts put in serving.
        if (facts->serving) {
            return {Mark::pass, extensionName() + " is enabled and running", {}};
        }
        return {Mark::fail,
                extensionName() + " is enabled, but it does not answer on the session bus",
                {"Install it again with: pemrokd doctor --install-gnome-extension", kLogInAgain}};
    case ShellExtensionState::disabled:
    case ShellExtensionState::initialized:
    case ShellExtensionState::deactivating:
        return notEnabled(*facts);
    case ShellExtensionState::error:
        return {Mark::fail,
                extensionName() + " failed in GNOME Shell: " +
                    (info.error.empty() ? std::string("the Shell gave no reason") : info.error),
                {"Install it again with: pemrokd doctor --install-gnome-extension", kLogInAgain}};
    case ShellExtensionState::outOfDate:
        return outOfDate(*facts);
    case ShellExtensionState::downloading:
    case ShellExtensionState::activating:
        return {Mark::unknown,
                extensionName() + ": could not check (GNOME Shell is still starting it; run the "
                                  "doctor again in a moment)",
                {}};
    // Handled before the switch, so it only breaks out to the not-installed answer.
    case ShellExtensionState::uninstalled:
        break;
    }
    return notInstalled();
}

// Fails only when the bus, the Shell's name or the extension query fails; a version or extensions
// setting that cannot be read just leaves that fact empty.
Expected<GnomeExtensionFacts, std::string> gnomeExtensionFacts() {
    auto bus = sessionBus();
    if (!bus) {
        return Unexpected{bus.error()};
    }
    // A session where nobody owns the Shell's name is reported as such, before any call to the
    // Shell is made.
    if (!nameHasOwner(bus->get(), kShellBusName)) {
        return Unexpected{std::string("GNOME Shell does not answer on the session bus")};
    }
    GnomeExtensionFacts facts;
    if (const auto version = runningShellVersion(bus->get())) {
        facts.shellMajor = shellMajorVersion(*version);
    }
    if (const auto enabled = shellProperty(bus->get(), kExtensionsInterface,
                                           "UserExtensionsEnabled", G_VARIANT_TYPE_BOOLEAN)) {
        facts.userExtensionsEnabled = g_variant_get_boolean(enabled->get()) != FALSE;
    }
    auto info = extensionInfo(bus->get());
    if (!info) {
        return Unexpected{info.error()};
    }
    facts.info = std::move(*info);
    // The first folder holding metadata.json counts as the installed copy and only its metadata is
    // checked; without a known major the fit stays unknown.
    for (const std::filesystem::path& folder : extensionFolders()) {
        std::error_code error;
        if (std::filesystem::exists(folder / "metadata.json", error)) {
            facts.installed = true;
            if (facts.shellMajor) {
                facts.installedFitsShell = metadataDeclares(folder, *facts.shellMajor);
            }
            break;
        }
    }
    // extensionBusName is copied into a string so that c_str gives a null-terminated name for the
    // call.
    facts.serving = nameHasOwner(bus->get(), std::string(extensionBusName).c_str());
    return facts;
}

// Prints each outcome to out and returns 0 or kFailed.
int installGnomeExtension(std::FILE* out) {
    auto bus = sessionBus();
    // A bus that cannot be reached counts as no running Shell, and the installed gnome-shell is
    // asked for its version instead.
    const bool shellRunning = bus && nameHasOwner(bus->get(), kShellBusName);
    auto version = shellRunning ? runningShellVersion(bus->get()) : std::nullopt;
    if (!version) {
        version = installedShellVersion();
    }
    const auto major = version ? shellMajorVersion(*version) : std::nullopt;
    if (!major) {
        std::fputs("GNOME Shell was not found: the extension is only for GNOME sessions.\n", out);
        return kFailed;
    }
    // variantFor picks the copy to install for this major; nothing means no copy is for a Shell
    // this old.
    const auto variant = variantFor(*major);
    if (!variant) {
        std::fprintf(out,
                     "GNOME Shell %d is too old for Pemrok's extension (it needs 43 or later).\n",
                     *major);
        return kFailed;
    }
    // The Shell refuses an extension whose metadata does not name its version; installing one
    // would only leave it out of date.
    if (!declares(*variant, *major)) {
        std::fprintf(out,
                     "GNOME Shell %d would not run Pemrok's extension: this Pemrok's copy is for "
                     "GNOME Shell %s. Install a Pemrok that supports GNOME Shell %d.\n",
                     *major, majorsText(*variant).c_str(), *major);
        return kFailed;
    }

    // Installs only into the user's data folder, the first one gnomeExtensionFacts looks in.
    const std::filesystem::path dataHome = xdg::dataHome();
    if (dataHome.empty()) {
        std::fputs("There is no home folder to install the extension into.\n", out);
        return kFailed;
    }
    if (const auto failure = installFiles(dataHome, *variant)) {
        std::fprintf(out, "The extension could not be installed: %s.\n", failure->c_str());
        return kFailed;
    }
    std::fprintf(out, "Installed the extension %s for GNOME Shell %s into %s\n",
                 std::string(extensionUuid).c_str(), majorsText(*variant).c_str(),
                 extensionDirectory(dataHome).c_str());

    // The running Shell enables it at once where it already knows it; otherwise the setting it
    // reads at login says to.
    bool enabledByShell = false;
    // gnome-extensions is tried only with the Shell running; when it is not installed or exits
    // non-zero, the setting is written directly instead.
    if (shellRunning) {
        if (const auto tool = findProgram("gnome-extensions")) {
            const auto run = runProgram({*tool, "enable", std::string(extensionUuid)});
            enabledByShell = run && run->exitStatus == 0;
        }
    }
    if (!enabledByShell) {
        if (const auto failure = enableInSettings()) {
            std::fprintf(out, "The extension could not be enabled: %s.\n", failure->c_str());
            return kFailed;
        }
    }
    // Without a running Shell there is no state to ask, so the setting written for the next login
    // is the whole result.
    if (!shellRunning) {
        std::fputs("Enabled it for your next login. Log out and in again so that GNOME Shell "
                   "loads it.\n",
                   out);
        return 0;
    }

    // What the running Shell now says of it is what counts.
    const auto info = extensionInfo(bus->get());
    if (!info) {
        std::fprintf(out, "Enabled it, but whether GNOME Shell runs it is not known: %s.\n",
                     info.error().c_str());
        return kFailed;
    }
    // Not loaded yet counts as success, since the next login loads it.
    if (!*info || (*info)->state == ShellExtensionState::uninstalled) {
        std::fputs("Enabled it. Log out and in again so that GNOME Shell loads it: on Wayland the "
                   "Shell loads new extensions only when you log in.\n",
                   out);
        return 0;
    }
    const auto state = (*info)->state;
    if (!state) {
        std::fputs("Enabled it, but GNOME Shell reports a state this Pemrok does not know.\n", out);
        return kFailed;
    }
    switch (*state) {
    // activating counts as running.
    case ShellExtensionState::enabled:
    case ShellExtensionState::activating:
        std::fputs("Enabled it: GNOME Shell runs it now.\n", out);
        return 0;
    case ShellExtensionState::error:
    case ShellExtensionState::outOfDate:
        // The Shell keeps what it loaded at login; the copy just installed replaces it at the
        // next one.
        std::fprintf(out,
                     "Enabled it. GNOME Shell still has the copy it loaded when you logged in, "
                     "which %s. Log out and in again so that it loads this one.\n",
                     *state == ShellExtensionState::error ? ("failed: " + (*info)->error).c_str()
                                                          : "was out of date for it");
        return 0;
    // These states all fall through to the check of the user-extensions switch below.
    case ShellExtensionState::disabled:
    case ShellExtensionState::initialized:
    case ShellExtensionState::deactivating:
    case ShellExtensionState::downloading:
    case ShellExtensionState::uninstalled:
        break;
    }
    // A Shell whose switch cannot be read gets the general message that points to the Extensions
    // app.
    const auto userExtensions = shellProperty(bus->get(), kExtensionsInterface,
                                              "UserExtensionsEnabled", G_VARIANT_TYPE_BOOLEAN);
    if (userExtensions && g_variant_get_boolean(userExtensions->get()) == FALSE) {
        std::fputs("GNOME Shell did not enable it: extensions are turned off. Turn them on in the "
                   "Extensions app, or with: gsettings set org.gnome.shell "
                   "disable-user-extensions false\n",
                   out);
    } else {
        std::fputs("GNOME Shell did not enable it; see the Extensions app for why.\n", out);
    }
    return kFailed;
}

} // namespace pemrok::doctor
