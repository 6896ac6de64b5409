# Card libraries and handler plug-ins: each keeps its own singletons and shows nothing but its
# named entry points.
#
# corvane_card_library(<target> [EXPORTS <symbol>...])
#   hidden visibility (inline functions too), -Bsymbolic, no undefined symbols, prefix "lib".
#   With EXPORTS: a version script makes exactly these symbols global, and a check after every
#   link lists the library's exported dynamic symbols (nm -D --defined-only) and fails the build
#   on any other.
set(CORVANE_CHECK_EXPORTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CorvaneCheckExports.cmake)

function(corvane_card_library target)
  cmake_parse_arguments(C "" "" "EXPORTS" ${ARGN})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    PREFIX "lib")
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
  if(NOT C_EXPORTS)
    return()
  endif()
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}_exports.map)
  list(JOIN C_EXPORTS ";\n    " globals)
  file(GENERATE OUTPUT ${map} CONTENT "{\n  global:\n    ${globals};\n  local:\n    *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  find_program(CORVANE_NM NAMES nm REQUIRED)
  list(JOIN C_EXPORTS "," allowed)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CORVANE_NM} -DLIBRARY=$<TARGET_FILE:${target}> -DALLOWED=${allowed}
            -P ${CORVANE_CHECK_EXPORTS_SCRIPT}
    COMMENT "Checking the exported symbols of ${target}"
    VERBATIM)
endfunction()
