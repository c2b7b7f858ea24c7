# The extension.js of one variant of the GNOME Shell extension: the variant's own file with the
# shared service (service.js, without its opening comment) put in at its marker. Used by
# embed.cmake for pemrokd's copy and by the install rules for the system-wide copy, so that both
# are the same text.
#   pemrok_assemble_extension(<folder of the extension sources> <variant folder: 43 or 45> <variable>)
function(pemrok_assemble_extension source_dir variant variable)
    file(READ "${source_dir}/service.js" service)
    string(FIND "${service}" "\n\n" header_end)
    if(header_end EQUAL -1)
        message(FATAL_ERROR "${source_dir}/service.js has no opening comment to leave out")
    endif()
    math(EXPR body_start "${header_end} + 2")
    string(SUBSTRING "${service}" ${body_start} -1 body)
    file(READ "${source_dir}/${variant}/extension.js.in" entry)
    string(FIND "${entry}" "@WINDOW_TRACKER_SERVICE@\n" marker)
    if(marker EQUAL -1)
        message(FATAL_ERROR "${source_dir}/${variant}/extension.js.in has no @WINDOW_TRACKER_SERVICE@ line")
    endif()
    string(REPLACE "@WINDOW_TRACKER_SERVICE@\n" "${body}" assembled "${entry}")
    set(${variable} "${assembled}" PARENT_SCOPE)
endfunction()
