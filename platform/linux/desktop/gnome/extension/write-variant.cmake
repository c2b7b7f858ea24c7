# Writes one variant's extension.js and metadata.json into a folder, for the system-wide install.
# Run with cmake -P and:
#   SOURCE_DIR  this folder
#   VARIANT     43 or 45
#   CATALOGUE   the file pemrok-extension-catalogue wrote
#   OUTPUT_DIR  the folder to write into

include("${SOURCE_DIR}/assemble.cmake")
pemrok_assemble_extension("${SOURCE_DIR}" ${VARIANT} "${CATALOGUE}" extension)
pemrok_extension_metadata("${SOURCE_DIR}" ${VARIANT} metadata)
foreach(file extension.js metadata.json)
    if(file MATCHES "^extension")
        set(contents "${extension}")
    else()
        set(contents "${metadata}")
    endif()
    file(WRITE "${OUTPUT_DIR}/${file}.tmp" "${contents}")
    file(COPY_FILE "${OUTPUT_DIR}/${file}.tmp" "${OUTPUT_DIR}/${file}" ONLY_IF_DIFFERENT)
    file(REMOVE "${OUTPUT_DIR}/${file}.tmp")
endforeach()
