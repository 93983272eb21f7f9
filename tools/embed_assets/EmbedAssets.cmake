include_guard(GLOBAL)

# olvarn_embed_assets(<target> <dist folder> [FUNCTION <qualified function name>])
#
# Makes a static library <target> whose one generated source holds every file below the folder
# as a brotli stream, with the lookup data and script hashes; the source defines
# `const olvarn::app_config::AssetTable& <function>()` (default: the program's own
# olvarn::app_config::embedded_asset_table). The source is generated again whenever a file in
# the folder changes, appears or goes away.
function(olvarn_embed_assets target dist)
  cmake_parse_arguments(ARG "" "FUNCTION" "" ${ARGN})
  if(NOT ARG_FUNCTION)
    set(ARG_FUNCTION olvarn::app_config::embedded_asset_table)
  endif()
  get_filename_component(dist "${dist}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${dist}")
    message(FATAL_ERROR "The front end to embed is missing: ${dist} does not exist. "
                        "Build it first with `npm ci && npm run build` in web/, then configure again.")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dist}/*")
  list(SORT files)
  # A removed file leaves every remaining input older than the output; the list file changes
  # then and makes the build step run again.
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.files)
  list(JOIN files "\n" files_text)
  set(old_text "")
  if(EXISTS ${list_file})
    file(READ ${list_file} old_text)
  endif()
  if(NOT old_text STREQUAL files_text)
    file(WRITE ${list_file} "${files_text}")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND embed_assets ${dist} ${out} ${ARG_FUNCTION}
    DEPENDS embed_assets ${files} ${list_file}
    COMMENT "Embedding the files of ${dist}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC olvarn_app_config)
  olvarn_warnings(${target})
endfunction()
