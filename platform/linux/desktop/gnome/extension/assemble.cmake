# The extension.js of one variant of the GNOME Shell extension: the variant's own file with the
# shared service (service.js, without its opening comment) put in at its marker, and the
# catalogue's desktop ids (the file pemrok-extension-catalogue writes) put into the service. Used
# by embed.cmake for pemrokd's copy and by write-variant.cmake for the system-wide copy, so that
# both are the same text.
#   pemrok_assemble_extension(<folder of the extension sources> <variant folder: 43 or 45>
#                             <catalogue file> <variable>)
function(pemrok_assemble_extension source_dir variant catalogue_file variable)
    file(READ "${source_dir}/service.js" service)
    string(FIND "${service}" "\n\n" header_end)
    if(header_end EQUAL -1)
        message(FATAL_ERROR "${source_dir}/service.js has no opening comment to leave out")
    endif()
    math(EXPR body_start "${header_end} + 2")
    string(SUBSTRING "${service}" ${body_start} -1 body)
    file(READ "${catalogue_file}" catalogue)
    string(STRIP "${catalogue}" catalogue)
    if(NOT catalogue MATCHES "^\\[\"[^\n]*\"\\]$")
        message(FATAL_ERROR "${catalogue_file} holds no list of desktop ids")
    endif()
    string(FIND "${body}" "@CATALOGUE_DESKTOP_IDS@" catalogue_marker)
    if(catalogue_marker EQUAL -1)
        message(FATAL_ERROR "${source_dir}/service.js has no @CATALOGUE_DESKTOP_IDS@")
    endif()
    string(REPLACE "@CATALOGUE_DESKTOP_IDS@" "${catalogue}" body "${body}")
    file(READ "${source_dir}/${variant}/extension.js.in" entry)
    string(FIND "${entry}" "@WINDOW_TRACKER_SERVICE@\n" marker)
    if(marker EQUAL -1)
        message(FATAL_ERROR "${source_dir}/${variant}/extension.js.in has no @WINDOW_TRACKER_SERVICE@ line")
    endif()
    string(REPLACE "@WINDOW_TRACKER_SERVICE@\n" "${body}" assembled "${entry}")
    set(${variable} "${assembled}" PARENT_SCOPE)
endfunction()

# The variant's metadata.json, naming the Shell versions it declares (shell-versions.cmake).
function(pemrok_extension_metadata source_dir variant variable)
    include("${source_dir}/shell-versions.cmake")
    pemrok_shell_versions_json(${variant} versions)
    file(READ "${source_dir}/metadata.json.in" template)
    string(REPLACE "@SHELL_VERSIONS@" "${versions}" contents "${template}")
    set(${variable} "${contents}" PARENT_SCOPE)
endfunction()
