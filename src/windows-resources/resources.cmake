# The Windows programs' resources (version, icon, manifest) and their symbols kept apart.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_zemtally_res ${CMAKE_CURRENT_LIST_DIR})
set(ZEMTALLY_ICO ${CMAKE_BINARY_DIR}/zemtally.ico)
set(_zemtally_pngs)
foreach(size 16 20 24 32 48 64 128 256)
  list(APPEND _zemtally_pngs ${PROJECT_SOURCE_DIR}/packaging/icons/zemtally-${size}.png)
endforeach()
add_custom_command(OUTPUT ${ZEMTALLY_ICO}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/packaging/windows/make-ico.py ${ZEMTALLY_ICO}
          ${_zemtally_pngs}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/make-ico.py ${_zemtally_pngs}
  COMMENT "Icon of the Windows programs")
add_custom_target(zemtally-ico DEPENDS ${ZEMTALLY_ICO})
set(ZEMTALLY_MANIFEST ${CMAKE_BINARY_DIR}/zemtally-agent.manifest)
configure_file(${_zemtally_res}/agent.manifest.in ${ZEMTALLY_MANIFEST} @ONLY)

find_program(ZEMTALLY_OBJCOPY NAMES x86_64-w64-mingw32-objcopy objcopy REQUIRED)

# TARGET gets the version resource (FILE_NAME and DESCRIPTION in its texts), the icon and the
# manifest; a Release build ships without symbols, which go to FILE_NAME.debug beside it.
function(zemtally_windows_resources target file_name description)
  set(ZEMTALLY_FILE_NAME ${file_name})
  set(ZEMTALLY_FILE_DESCRIPTION ${description})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${_zemtally_res}/agent.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${ZEMTALLY_ICO};${ZEMTALLY_MANIFEST}")
  target_sources(${target} PRIVATE ${rc})
  add_dependencies(${target} zemtally-ico)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${ZEMTALLY_OBJCOPY} --only-keep-debug ${file_name} ${file_name}.debug
      COMMAND ${ZEMTALLY_OBJCOPY} --strip-all --add-gnu-debuglink=${file_name}.debug ${file_name}
      WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
      VERBATIM)
  endif()
endfunction()
