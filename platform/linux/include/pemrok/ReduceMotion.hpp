#pragma once

namespace pemrok {

// Whether the desktop asks for reduced motion: PEMROK_REDUCE_MOTION=1 forces it (and 0 turns it
// off); otherwise GNOME's org.gnome.desktop.interface enable-animations set to false, or KDE's
// AnimationDurationFactor of 0 in kdeglobals, ask for it.
bool desktopPrefersReducedMotion();

} // namespace pemrok
