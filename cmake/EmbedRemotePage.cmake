# Compiles the phone page's files into a header: run as a script with
#   -DPAGE_DIR=<folder of the page>  -DSYMBOL_DIR=<@mdi/svg's svg folder>  -DOUTPUT=<header>
#   -DPROTOCOL_HEADER=<core's Protocol.hpp>  -DICON_DIR=<folder of the drawn PNG icons>
# Every "@symbol:NAME@" in index.html becomes the path data of the symbol NAME.svg, so that the
# page carries its symbols inline and the icon set's files are never committed. Every
# "@protocol:NAME@" in app.js becomes the text of the wire word NAME of Protocol.hpp, so that the
# page speaks the same paths and header names as the service, written once.
file(READ "${PROTOCOL_HEADER}" protocol)
string(REGEX MATCHALL "inline constexpr std::string_view [A-Za-z]+ = \"[^\"]*\"" protocol_words
       "${protocol}")
set(assets
    "index.html|text/html~charset=utf-8"
    "app.js|text/javascript~charset=utf-8"
    "style.css|text/css~charset=utf-8"
    "manifest.webmanifest|application/manifest+json"
    "icon.svg|image/svg+xml"
    "icon-180.png|image/png"
    "icon-192.png|image/png"
    "icon-512.png|image/png")

set(declarations "")
set(entries "")
set(index 0)
foreach(asset IN LISTS assets)
    string(REPLACE "|" ";" parts "${asset}")
    list(GET parts 0 name)
    list(GET parts 1 type)
    # A semicolon would split a CMake list, so the types above write it as "~".
    string(REPLACE "~" "; " type "${type}")
    # The PNG icons are drawn as the build goes and taken byte for byte; the texts may change.
    if(name MATCHES "\\.png$")
        set(source "${ICON_DIR}/${name}")
    else()
        file(READ "${PAGE_DIR}/${name}" content)
        if(name STREQUAL "index.html")
            string(REGEX MATCHALL "@symbol:[a-z0-9-]+@" symbols "${content}")
            list(REMOVE_DUPLICATES symbols)
            foreach(symbol IN LISTS symbols)
                string(REGEX REPLACE "@symbol:([a-z0-9-]+)@" "\\1" symbol_name "${symbol}")
                file(READ "${SYMBOL_DIR}/${symbol_name}.svg" svg)
                string(REGEX MATCH " d=\"[^\"]*\"" path_data "${svg}")
                if(NOT path_data)
                    message(FATAL_ERROR "No path data in ${symbol_name}.svg")
                endif()
                string(REPLACE "${symbol}" "<path${path_data}/>" content "${content}")
            endforeach()
        endif()
        if(name STREQUAL "app.js")
            foreach(word IN LISTS protocol_words)
                string(REGEX REPLACE "inline constexpr std::string_view ([A-Za-z]+) = \"([^\"]*)\""
                       "\\1" word_name "${word}")
                string(REGEX REPLACE "inline constexpr std::string_view ([A-Za-z]+) = \"([^\"]*)\""
                       "\\2" word_text "${word}")
                string(REPLACE "@protocol:${word_name}@" "${word_text}" content "${content}")
            endforeach()
            string(REGEX MATCH "@protocol:[A-Za-z]+@" unknown "${content}")
            if(unknown)
                message(FATAL_ERROR "app.js names ${unknown}, which Protocol.hpp does not define")
            endif()
        endif()
        set(source "${OUTPUT}.${name}")
        file(WRITE "${source}" "${content}")
    endif()
    file(READ "${source}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND declarations "inline constexpr char remotePageAsset${index}[] = {${bytes}};\n")
    string(APPEND entries
        "    RemotePageAsset{\"${name}\", \"${type}\", {remotePageAsset${index}, ${size}}},\n")
    math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "#pragma once
// Generated from the phone page's files by cmake/EmbedRemotePage.cmake; do not edit.
#include <array>
#include <string_view>
namespace pemrok {
struct RemotePageAsset {
    std::string_view name;
    std::string_view contentType;
    std::string_view body;
};
${declarations}
inline constexpr std::array<RemotePageAsset, ${index}> remotePageAssets{
${entries}};
} // namespace pemrok
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
