# The GNOME Shell major versions of record: those each variant of the extension declares in its
# metadata, and those the GNOME end-to-end suite runs it on. The Shell loads an extension only
# when its metadata names the Shell's major version, so a variant that stops short of a Shell
# people run is refused there; pemrok_check_shell_versions makes configuring fail as soon as the
# declared and the tested versions drift apart.

# The Shells the tests run on: Debian 12's, Debian 13's and the newest in Debian unstable (the
# Debian roots of the end-to-end suites). When a root's Shell moves on, its major goes here, and
# the check below asks for the modules variant to declare it.
set(PEMROK_TESTED_SHELL_MAJORS 43 48 51)

# GNOME Shell 45 changed extensions to ES modules; the legacy variant is for the Shells before.
set(PEMROK_FIRST_MODULES_SHELL 45)
set(PEMROK_LEGACY_SHELL_MAJORS 43 44)
set(PEMROK_MODULES_SHELL_MAJORS 45 46 47 48 49 50 51)

# Fails with a message that says what to change when the lists do not fit together: each variant
# declares an unbroken run of majors on its side of the ES module change, every tested major is
# declared by the variant for it, and the modules variant ends at the newest tested Shell (a
# Shell newer than any tested one is not promised to work, and one that is tested is declared).
function(pemrok_check_shell_versions)
    set(record "platform/linux/desktop/gnome/extension/shell-versions.cmake")
    foreach(variant LEGACY MODULES)
        string(TOLOWER ${variant} name)
        set(declared ${PEMROK_${variant}_SHELL_MAJORS})
        list(GET declared 0 previous)
        list(SUBLIST declared 1 -1 rest)
        foreach(major IN LISTS rest)
            math(EXPR expected "${previous} + 1")
            if(NOT major EQUAL expected)
                list(JOIN declared ", " text)
                message(FATAL_ERROR "${record}: the ${name} variant declares ${text}, "
                                    "which skips ${expected}")
            endif()
            set(previous ${major})
        endforeach()
        foreach(major IN LISTS declared)
            if(variant STREQUAL "LEGACY" AND NOT major LESS PEMROK_FIRST_MODULES_SHELL)
                message(FATAL_ERROR "${record}: the legacy variant cannot run on GNOME Shell "
                                    "${major}, which loads ES modules only")
            elseif(variant STREQUAL "MODULES" AND major LESS PEMROK_FIRST_MODULES_SHELL)
                message(FATAL_ERROR "${record}: the modules variant cannot run on GNOME Shell "
                                    "${major}, which has no ES module extensions")
            endif()
        endforeach()
    endforeach()
    set(newest 0)
    foreach(major IN LISTS PEMROK_TESTED_SHELL_MAJORS)
        if(major LESS PEMROK_FIRST_MODULES_SHELL)
            set(variant LEGACY)
        else()
            set(variant MODULES)
        endif()
        list(FIND PEMROK_${variant}_SHELL_MAJORS ${major} found)
        if(found EQUAL -1)
            list(JOIN PEMROK_${variant}_SHELL_MAJORS ", " declared)
            message(FATAL_ERROR "${record}: GNOME Shell ${major} is tested, but the variant "
                                "for it declares only ${declared}")
        endif()
        if(major GREATER newest)
            set(newest ${major})
        endif()
    endforeach()
    list(GET PEMROK_MODULES_SHELL_MAJORS -1 last)
    if(NOT last EQUAL newest)
        message(FATAL_ERROR "${record}: the modules variant declares GNOME Shell up to ${last}, "
                            "but the newest tested is ${newest}; the two must end together")
    endif()
endfunction()

# The variant's declared majors as the items of a JSON array of strings: "45", "46", ...
function(pemrok_shell_versions_json variant variable)
    if(variant STREQUAL "43")
        set(declared ${PEMROK_LEGACY_SHELL_MAJORS})
    else()
        set(declared ${PEMROK_MODULES_SHELL_MAJORS})
    endif()
    set(quoted)
    foreach(major IN LISTS declared)
        list(APPEND quoted "\"${major}\"")
    endforeach()
    list(JOIN quoted ", " json)
    set(${variable} "${json}" PARENT_SCOPE)
endfunction()
