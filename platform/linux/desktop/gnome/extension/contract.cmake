# The GNOME Shell extension's contract on the session bus (its bus name, object path and
# interface), written once in an interface file that the extension's JavaScript, the GNOME
# tracker's C++ and the tests all take. Included both when the build is configured and by the
# scripts run with cmake -P.

set(PEMROK_GNOME_CONTRACT_FILE
    "${CMAKE_CURRENT_LIST_DIR}/../../../dbus/app.pemrok.WindowTracker1.xml")
cmake_path(NORMAL_PATH PEMROK_GNOME_CONTRACT_FILE)

# Sets <prefix>_XML (the whole file), <prefix>_BUS_NAME, <prefix>_OBJECT_PATH and
# <prefix>_INTERFACE from the contract file, and fails when one is missing or the text could not
# stand inside a JavaScript template literal or a C++ raw string.
function(pemrok_read_gnome_contract prefix)
    file(READ "${PEMROK_GNOME_CONTRACT_FILE}" xml)
    foreach(pattern IN ITEMS "<node name=\"([^\"]+)\"" "<interface name=\"([^\"]+)\""
                             "<annotation name=\"app.pemrok.BusName\" value=\"([^\"]+)\"")
        if(NOT xml MATCHES "${pattern}")
            message(FATAL_ERROR "${PEMROK_GNOME_CONTRACT_FILE} has no match for ${pattern}")
        endif()
        list(APPEND values "${CMAKE_MATCH_1}")
    endforeach()
    foreach(forbidden IN ITEMS "`" "\${" ")xml\"")
        string(FIND "${xml}" "${forbidden}" clash)
        if(NOT clash EQUAL -1)
            message(FATAL_ERROR "${PEMROK_GNOME_CONTRACT_FILE} holds ${forbidden}")
        endif()
    endforeach()
    list(GET values 0 path)
    list(GET values 1 interface)
    list(GET values 2 name)
    string(STRIP "${xml}" xml)
    set(${prefix}_XML "${xml}" PARENT_SCOPE)
    set(${prefix}_OBJECT_PATH "${path}" PARENT_SCOPE)
    set(${prefix}_INTERFACE "${interface}" PARENT_SCOPE)
    set(${prefix}_BUS_NAME "${name}" PARENT_SCOPE)
endfunction()
