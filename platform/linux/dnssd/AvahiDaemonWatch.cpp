#include "BusLink.hpp"
#include "SystemBusSignal.hpp"
#include "pemrok/AvahiDnsSd.hpp"

namespace pemrok {
namespace {

constexpr char kNameOwnerChanged[] = "NameOwnerChanged";
constexpr char kAvahiName[] = "org.freedesktop.Avahi";

} // namespace

DnsSdResponderWatcher avahiDaemonWatcher() {
    return [](std::function<void()> onAppeared) -> std::shared_ptr<void> {
        // The bus says so when a name gets a new owner: the Avahi daemon claims its name once it
        // is ready to take registrations. The name losing its owner is not reported: a
        // registration that depended on the daemon fails by itself then.
        return std::make_shared<SystemBusSignal>(
            SystemBusSignal::Match{dbus::busDaemonName, dbus::busDaemonInterface, kNameOwnerChanged,
                                   dbus::busDaemonPath, kAvahiName},
            [onAppeared = std::move(onAppeared)](GVariant* parameters) {
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
                    return;
                }
                const gchar* newOwner = nullptr;
                g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
                if (newOwner != nullptr && newOwner[0] != '\0') {
                    onAppeared();
                }
            });
    };
}

} // namespace pemrok
