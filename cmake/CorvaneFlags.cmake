# One set of warnings for every target of the tree.
add_compile_options(-Wall -Wextra)
if(CORVANE_WERROR)
  add_compile_options(-Werror)
endif()

if(CORVANE_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# corvane_static_module(<target> LIBS <deps...>): a static PIC library of the folder's *.cpp,
# linked into every program and card library that uses it (each library keeps its own copy).
function(corvane_static_module target)
  cmake_parse_arguments(M "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_LIBS})
  endif()
endfunction()

# corvane_version_record(<target> [PROGRAM] [DESCRIPTION <text>]): embeds the target's version
# record, read back by TVersionInfo (About box, plug-in versions, the production page's version
# text). Programs and shared libraries only. A PROGRAM's description is the suite's version text.
function(corvane_version_record target)
  cmake_parse_arguments(V "PROGRAM" "DESCRIPTION" "" ${ARGN})
  if(V_PROGRAM)
    set(V_DESCRIPTION "${CORVANE_VERSION_TEXT}")
  elseif(NOT V_DESCRIPTION)
    set(V_DESCRIPTION ${target})
  endif()
  set(version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_record.cpp)
  file(GENERATE OUTPUT ${out} CONTENT
"#include \"base/version_record.h\"
CORVANE_VERSION_RECORD(\"${V_DESCRIPTION}\", \"${version}\", \"${target}\", \"Corvane\",
                       \"Copyright (C) Corvane\", \"$<TARGET_FILE_NAME:${target}>\",
                       \"${CORVANE_PRODUCT_NAME}\", \"${version}\");
")
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# corvane_privileged_program(<target>): a program that may be given a capability takes, before
# any library it links has started, only the environment its users may give it and only code root
# alone may change; its dlopen (exported, so that the libraries' calls reach it) looks at every
# library named by a path first (platform/load/privileged_load.cpp).
function(corvane_privileged_program target)
  target_link_libraries(${target} PRIVATE corvane-privileged-load)
  target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=dlopen"
                      "LINKER:--export-dynamic-symbol=dlmopen")
endfunction()
