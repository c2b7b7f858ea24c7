#include "SystemBusSignal.hpp"
#include "pemrok/WakeMonitor.hpp"

namespace pemrok {
namespace {

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kManagerInterface[] = "org.freedesktop.login1.Manager";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kPrepareForSleep[] = "PrepareForSleep";

} // namespace

struct LogindWakeMonitor::Impl {
    explicit Impl(std::function<void()> onWake)
        : signal({kLogindName, kManagerInterface, kPrepareForSleep, kManagerPath, {}},
                 [onWake = std::move(onWake)](GVariant* parameters) {
                     if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
                         return;
                     }
                     gboolean goingToSleep = FALSE;
                     g_variant_get(parameters, "(b)", &goingToSleep);
                     if (!goingToSleep) {
                         onWake();
                     }
                 }) {}

    SystemBusSignal signal;
};

LogindWakeMonitor::LogindWakeMonitor(std::function<void()> onWake)
    : impl_(std::make_unique<Impl>(std::move(onWake))) {}

LogindWakeMonitor::~LogindWakeMonitor() = default;

bool LogindWakeMonitor::listening() const noexcept {
    return impl_->signal.listening();
}

WakeWatcher logindWakeWatcher() {
    return [](std::function<void()> onWake) -> std::shared_ptr<void> {
        return std::make_shared<LogindWakeMonitor>(std::move(onWake));
    };
}

} // namespace pemrok
