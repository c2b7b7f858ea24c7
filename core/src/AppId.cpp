#include "pemrok/AppId.hpp"

namespace pemrok {

std::string_view displayName(AppId app) {
    switch (app) {
    case AppId::ghostty:
        return "Ghostty";
    case AppId::cursor:
        return "Cursor";
    case AppId::dia:
        return "Dia";
    case AppId::zed:
        return "Zed";
    case AppId::obsidian:
        return "Obsidian";
    case AppId::whatsapp:
        return "WhatsApp";
    }
    return {};
}

std::string_view bundleIdentifier(AppId app) {
    switch (app) {
    case AppId::ghostty:
        return "com.mitchellh.ghostty";
    case AppId::cursor:
        return "com.todesktop.230313mzl4w4u92";
    case AppId::dia:
        return "company.thebrowser.dia";
    case AppId::zed:
        return "dev.zed.Zed";
    case AppId::obsidian:
        return "md.obsidian";
    case AppId::whatsapp:
        return "net.whatsapp.WhatsApp";
    }
    return {};
}

std::string_view placeholderGlyph(AppId app) {
    switch (app) {
    case AppId::ghostty:
        return "terminal";
    case AppId::cursor:
        return "curlybraces";
    case AppId::dia:
        return "globe";
    case AppId::zed:
        return "bolt";
    case AppId::obsidian:
        return "doc.text";
    case AppId::whatsapp:
        return "message";
    }
    return {};
}

} // namespace pemrok
