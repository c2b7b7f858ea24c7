# Writes a C++ source file that holds the extension's files for each GNOME Shell variant, so that
# pemrokd can install them wherever it runs from, and the Shell versions each declares. Run with
# cmake -P and:
#   SOURCE_DIR  this folder
#   CATALOGUE   the file pemrok-extension-catalogue wrote
#   OUTPUT      the C++ file to write
# The metadata is shared by the variants; only the Shell versions it names differ.

set(delimiter "pemrok_extension")

include("${SOURCE_DIR}/assemble.cmake")
include("${SOURCE_DIR}/shell-versions.cmake")

function(raw_string variable contents what)
    string(FIND "${contents}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${what} holds the raw string delimiter ${delimiter}")
    endif()
    set(${variable} "R\"${delimiter}(${contents})${delimiter}\"" PARENT_SCOPE)
endfunction()

foreach(variant 43 45)
    pemrok_assemble_extension("${SOURCE_DIR}" ${variant} "${CATALOGUE}" extension)
    raw_string(extension_${variant} "${extension}" "the extension for ${variant}")
    pemrok_extension_metadata("${SOURCE_DIR}" ${variant} metadata)
    raw_string(metadata_${variant} "${metadata}" "the metadata for ${variant}")
endforeach()
list(JOIN PEMROK_LEGACY_SHELL_MAJORS ", " legacy_majors)
list(JOIN PEMROK_MODULES_SHELL_MAJORS ", " modules_majors)

file(WRITE "${OUTPUT}.tmp" "// Generated from platform/linux/desktop/gnome/extension/ by embed.cmake; do not edit.
#include \"GnomeExtension.hpp\"

namespace pemrok::gnome {
namespace {

constexpr ExtensionFile kLegacy[] = {
    {\"metadata.json\", ${metadata_43}},
    {\"extension.js\", ${extension_43}},
};

constexpr ExtensionFile kModules[] = {
    {\"metadata.json\", ${metadata_45}},
    {\"extension.js\", ${extension_45}},
};

constexpr int kLegacyMajors[] = {${legacy_majors}};
constexpr int kModulesMajors[] = {${modules_majors}};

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

std::span<const int> declaredShellMajors(Variant variant) {
    switch (variant) {
    case Variant::legacy:
        return kLegacyMajors;
    case Variant::modules:
        return kModulesMajors;
    }
    return {};
}

} // namespace pemrok::gnome
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
