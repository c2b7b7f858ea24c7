#pragma once

// Owning pointers for the GLib and GIO objects the desktop layer holds, each released the way
// its type wants.

#include <gio/gio.h>
#include <memory>

namespace pemrok::glib {

struct MainContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct MainLoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct SourceDestroy {
    // Detached from its context as well as released, so that it never fires afterwards.
    void operator()(GSource* source) const {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct StringFree {
    void operator()(gchar* text) const { g_free(text); }
};

using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;
using CancellablePtr = std::unique_ptr<GCancellable, ObjectUnref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using LaunchContextPtr = std::unique_ptr<GAppLaunchContext, ObjectUnref>;
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using StringPtr = std::unique_ptr<gchar, StringFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

} // namespace pemrok::glib
