/*
 * Runs the checks one after another and prints each as soon as it is made, flushing so that a slow
 * probe shows how far the report has got. The order carries data. The Avahi session feeds the
 * browse, the browse feeds the advertisement verdict, and that verdict's addresses choose the
 * reach targets. Interface addresses are read once and serve the advertisement, reach and firewall
 * checks. The tally counts every reported check and yields the exit status.
 */
#include "Doctor.hpp"

#include "GnomeExtensionCheck.hpp"
#include "pemrok/FilePreferences.hpp"
#include "pemrok/Files.hpp"
#include "pemrok/Preferences.hpp"

namespace pemrok::doctor {
namespace {

// Names the distribution, for advice that differs between them.
constexpr char kOsRelease[] = "/etc/os-release";
constexpr char kOsReleaseFallback[] = "/usr/lib/os-release";
constexpr char kLoopbackAddress[] = "127.0.0.1";

// Takes the first of the two files that can be read; with neither, the empty text leads judgeAvahi
// to name no particular package.
std::string osRelease() {
    for (const char* path : {kOsRelease, kOsReleaseFallback}) {
        if (auto text = readFile(path)) {
            return std::move(*text);
        }
    }
    return {};
}

std::vector<FilteredInterface> filteredInterfaces(const std::vector<InterfaceAddress>& addresses) {
    std::vector<FilteredInterface> interfaces;
    for (const auto& name : networkInterfaces(addresses)) {
        FilteredInterface interface { name, false, false };
        for (const auto& address : addresses) {
            if (address.interface == name) {
                (address.ipv6 ? interface.ipv6 : interface.ipv4) = true;
            }
        }
        interfaces.push_back(std::move(interface));
    }
    return interfaces;
}

} // namespace

int runDoctor(std::FILE* out) {
    Tally tally;
    const auto report = [&](const Check& check) {
        tally.add(check);
        std::fputs(formatCheck(check).c_str(), out);
        std::fflush(out);
    };
    std::fputs("Pemrok doctor\n", out);
    std::fflush(out);

    const auto context = portContext();
    // Only the loopback address is asked here, so front() is its one answer.
    report(judgeHealth(fetchHealth({kLoopbackAddress}).front(), context));

    auto session = discovery::AvahiSession::connect();
    report(judgeAvahi(session ? std::nullopt : std::optional<AvahiError>(session.error()),
                      osRelease()));

    std::optional<BrowseResult> browse;
    // Without a session the browse stays empty, which judgeAdvertisement reports as Avahi being
    // unreachable.
    if (session) {
        browse = browseForThisService(**session);
    }
    const auto addresses = interfaceAddresses();
    const auto advertisement = judgeAdvertisement(readIdentity(FilePreferences::defaultFile()),
                                                  browse, networkInterfaces(addresses));
    report(advertisement.check);

    const auto targets = connectionTargets(advertisement.addresses, addresses);
    // With no targets the loop below does nothing, so this check stands in for the whole reach
    // section.
    if (targets.empty()) {
        report(noAddressCheck());
    }
    std::vector<std::string> local;
    for (const auto& target : targets) {
        if (target.local) {
            local.push_back(target.address);
        }
    }
    // All local targets are asked in one call; the loop advances the answer iterator only on local
    // targets, so it relies on the answers matching local one for one, in order.
    const auto answers = fetchHealth(local);
    auto answer = answers.begin();
    for (const auto& target : targets) {
        report(target.local ? judgeReach(target.address, *answer++, context)
                            : notLocalCheck(target.address));
    }
    if (!targets.empty()) {
        std::fputs(formatNote(reachNote(targets)).c_str(), out);
    }

    report(checkFirewalls(filteredInterfaces(addresses)));

    const auto environment = desktop::SessionEnvironment::current();
    const auto backend = desktop::detectBackend(environment);
    report(judgeDesktopSession(backend, environment));
    // GNOME Shell tells other programs nothing of its windows without our extension.
    if (backend == desktop::SessionBackend::gnomeShell) {
        report(judgeGnomeExtension(gnomeExtensionFacts()));
    }

    // The summary comes after every check, and the exit status depends only on failures.
    std::fprintf(out, "%s\n", summaryLine(tally).c_str());
    std::fflush(out);
    return tally.exitStatus();
}

} // namespace pemrok::doctor
