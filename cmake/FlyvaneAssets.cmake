# flyvane_add_asset_table(<target> <folder>)
# A static library holding the embedded asset table (server/embedded_assets.hpp)
# generated from every file under <folder>. The glob is re-checked at build
# time, so added, removed or edited files regenerate the table.
function(flyvane_add_asset_table target folder)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  set(generator "${PROJECT_SOURCE_DIR}/tools/embed_assets.cmake")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DASSET_DIR=${folder}" "-DOUTPUT=${output}" -P "${generator}"
    DEPENDS ${inputs} "${generator}" "${PROJECT_SOURCE_DIR}/cmake/embed_bytes.cmake"
    COMMENT "Embedding the files under ${folder}"
    VERBATIM)
  add_library(${target} STATIC "${output}" "${PROJECT_SOURCE_DIR}/server/embedded_assets.cpp")
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
endfunction()
