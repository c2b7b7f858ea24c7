# Writes a C++ source file that holds the extension's files for each GNOME Shell variant, so that
# pemrokd can install them wherever it runs from. Run with cmake -P and:
#   SOURCE_DIR  this folder
#   OUTPUT      the C++ file to write
# The metadata is shared by the variants; only the Shell versions it names differ.

set(delimiter "pemrok_extension")

include("${SOURCE_DIR}/assemble.cmake")

function(embed variable variant)
    pemrok_assemble_extension("${SOURCE_DIR}" ${variant} contents)
    string(FIND "${contents}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "the extension for ${variant} holds the raw string delimiter ${delimiter}")
    endif()
    set(${variable} "R\"${delimiter}(${contents})${delimiter}\"" PARENT_SCOPE)
endfunction()

function(metadata variable versions)
    file(READ "${SOURCE_DIR}/metadata.json.in" template)
    string(REPLACE "@SHELL_VERSIONS@" "${versions}" contents "${template}")
    set(${variable} "R\"${delimiter}(${contents})${delimiter}\"" PARENT_SCOPE)
endfunction()

metadata(legacy_metadata "\"43\", \"44\"")
metadata(modules_metadata "\"45\", \"46\", \"47\"")
embed(legacy_extension 43)
embed(modules_extension 45)

file(WRITE "${OUTPUT}.tmp" "// Generated from gnome-extension/ by embed.cmake; do not edit.
#include \"GnomeExtension.hpp\"

namespace pemrok::gnome {
namespace {

constexpr ExtensionFile kLegacy[] = {
    {\"metadata.json\", ${legacy_metadata}},
    {\"extension.js\", ${legacy_extension}},
};

constexpr ExtensionFile kModules[] = {
    {\"metadata.json\", ${modules_metadata}},
    {\"extension.js\", ${modules_extension}},
};

} // namespace

std::span<const ExtensionFile> extensionFiles(Variant variant) {
    switch (variant) {
    case Variant::legacy:
        return kLegacy;
    case Variant::modules:
        return kModules;
    }
    return {};
}

} // namespace pemrok::gnome
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
