/*
 * Turns the outcome of connecting to the Avahi daemon into a Check whose install advice fits the
 * distribution. The distribution comes from os-release text: avahiPackage tries its ID first and
 * then each word of ID_LIKE against a fixed table, so a derivative with ID_LIKE="ubuntu debian"
 * gets avahi-daemon. describe and afterAvahiStarts give wording that the advertisement check
 * reuses.
 */
#include "AvahiCheck.hpp"

#include "DoctorText.hpp"
#include "pemrok/Text.hpp"

#include <array>
#include <avahi-common/error.h>

namespace pemrok::doctor {
namespace {

// Pairs an os-release ID with the name of the package that holds the Avahi daemon there.
struct DistributionPackage {
    std::string_view id;
    std::string_view package;
};

// By the IDs that os-release gives the families' main distributions.
constexpr std::array<DistributionPackage, 10> kAvahiPackages{{
    {"debian", "avahi-daemon"},
    {"ubuntu", "avahi-daemon"},
    {"fedora", "avahi"},
    {"rhel", "avahi"},
    {"centos", "avahi"},
    {"arch", "avahi"},
    {"opensuse", "avahi"},
    {"suse", "avahi"},
    {"opensuse-leap", "avahi"},
    {"opensuse-tumbleweed", "avahi"},
}};

// The value of `key` in os-release's text, without its quotes.
std::string_view osReleaseValue(std::string_view osRelease, std::string_view key) {
    // The first matching line wins. The key must be followed directly by '=', so looking up ID
    // skips "ID_LIKE=debian": it starts with "ID", but the next character is '_'.
    for (const auto line : text::lines(osRelease)) {
        auto entry = pemrok::text::trimAscii(line);
        if (!entry.starts_with(key) || entry.substr(key.size(), 1) != "=") {
            continue;
        }
        entry.remove_prefix(key.size() + 1);
        // Strips one pair of matching quotes, so "ubuntu" or 'ubuntu' gives ubuntu; a lone or
        // mismatched quote stays. The result views into osRelease, so that text must outlive it.
        if (entry.size() >= 2 && (entry.front() == '"' || entry.front() == '\'') &&
            entry.back() == entry.front()) {
            entry = entry.substr(1, entry.size() - 2);
        }
        return entry;
    }
    // An absent key gives an empty view.
    return {};
}

std::optional<std::string> packageFor(std::string_view id) {
    for (const auto& known : kAvahiPackages) {
        if (known.id == id) {
            return std::string(known.package);
        }
    }
    return std::nullopt;
}

} // namespace

std::string describe(const AvahiError& error) {
    return error.text + " (" + std::to_string(error.code) + ")";
}

std::optional<std::string> avahiPackage(std::string_view osRelease) {
    if (auto package = packageFor(osReleaseValue(osRelease, "ID"))) {
        return package;
    }
    // ID_LIKE words are tried in the order written, and the first known one wins.
    for (const auto like : text::words(osReleaseValue(osRelease, "ID_LIKE"))) {
        if (auto package = packageFor(like)) {
            return package;
        }
    }
    return std::nullopt;
}

std::string afterAvahiStarts() {
    return "Then type `retry` in pemrokd's console, or use Restart service in Pemrok's window, so "
           "that it advertises this computer again.";
}

Check judgeAvahi(const std::optional<AvahiError>& failure, std::string_view osRelease) {
    const std::string title = "The Avahi daemon is reachable";
    if (!failure) {
        return {Mark::pass, title, {}};
    }
    // Only a daemon that is not running gets the enable-and-install advice; every other error gets
    // the general advice to check Avahi and D-Bus.
    if (failure->code == AVAHI_ERR_NO_DAEMON) {
        const auto package = avahiPackage(osRelease);
        return {Mark::fail,
                title + ": " + describe(*failure),
                {"Start it: `sudo systemctl enable --now avahi-daemon` (install " +
                     (package ? "the " + *package + " package"
                              : std::string("your distribution's Avahi daemon package")) +
                     " if it is missing). It needs the system D-Bus running.",
                 afterAvahiStarts()}};
    }
    return {Mark::fail,
            title + ": " + describe(*failure),
            {"Check the Avahi daemon and the system D-Bus (`systemctl status avahi-daemon dbus`); "
             "restarting them may help.",
             afterAvahiStarts()}};
}

} // namespace pemrok::doctor
