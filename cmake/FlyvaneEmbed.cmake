# flyvane_embed_files(<target> ROOT <folder> HEADER <header> NAMESPACE <ns>
#                     TYPE <record type> ARRAY <name> COUNT <name>
#                     [FILES <relative paths...>] [SOURCES <more sources...>])
# A static library holding the files' bytes in one generated table (see
# cmake/embed_files.cmake). Without FILES the whole folder is taken and the
# glob is re-checked at build time, so added, removed or edited files
# regenerate the table.
function(flyvane_embed_files target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ROOT;HEADER;NAMESPACE;TYPE;ARRAY;COUNT" "FILES;SOURCES")
  if(arg_FILES)
    set(inputs "")
    foreach(path IN LISTS arg_FILES)
      list(APPEND inputs "${arg_ROOT}/${path}")
    endforeach()
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${arg_ROOT}/*")
  endif()
  set(generator "${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DROOT=${arg_ROOT}" "-DFILES=${arg_FILES}" "-DOUTPUT=${output}"
            "-DHEADER=${arg_HEADER}" "-DNAMESPACE=${arg_NAMESPACE}" "-DARRAY_TYPE=${arg_TYPE}"
            "-DARRAY=${arg_ARRAY}" "-DCOUNT=${arg_COUNT}" -P "${generator}"
    DEPENDS ${inputs} "${generator}"
    COMMENT "Embedding the files under ${arg_ROOT}"
    VERBATIM)
  add_library(${target} STATIC "${output}" ${arg_SOURCES})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
endfunction()

# The page's table: every file under <folder>, with its lookup.
function(flyvane_embed_page target folder)
  flyvane_embed_files(${target} ROOT "${folder}" HEADER server/embedded_assets.hpp NAMESPACE rc::server
                      TYPE EmbeddedAsset ARRAY embeddedAssets COUNT embeddedAssetCount
                      SOURCES "${PROJECT_SOURCE_DIR}/server/embedded_assets.cpp")
endfunction()
