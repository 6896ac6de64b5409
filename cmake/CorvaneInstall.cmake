# Installing the programs where root keeps programs (scripts/install.sh runs it, as root):
#
#   cmake --install build --prefix /opt/corvane [--component NAME]
#
# <prefix>/bin is the installed program folder: the programs, the card libraries and handler
# plug-ins they load by name from there, and the data files beside them. <prefix>/lib holds the
# libraries the programs link. Every installed program and library gets the RUNPATH <prefix>/lib,
# an absolute path set at install for the prefix installed to: a program given a file capability
# runs in the loader's secure mode, which ignores $ORIGIN. The shipped default.ini goes to
# <prefix>/share/corvane, as the program folder's default.ini is the station's, kept where the
# line's group may write it (scripts/install.sh). Every file and folder is writable by its owner
# alone, whatever the installer's umask. Each deliverable is a component of its target's name, the
# data files are the component "data".
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CORVANE_INSTALL_RUNPATH_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CorvaneInstallRunpath.cmake)

function(corvane_install target destination)
  if(NOT TARGET ${target})
    return()
  endif()
  # Built with the RUNPATH $ORIGIN it keeps until the install sets its own: one the install would
  # rewrite is built padded with an empty element, the current folder.
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target}
          RUNTIME DESTINATION ${destination} COMPONENT ${target}
          LIBRARY DESTINATION ${destination} COMPONENT ${target})
  install(CODE "set(CORVANE_INSTALLED_FILE \"${destination}/$<TARGET_FILE_NAME:${target}>\")
include(\"${CORVANE_INSTALL_RUNPATH_SCRIPT}\")" COMPONENT ${target})
endfunction()

foreach(target IN LISTS CORVANE_DELIVERABLES)
  corvane_install(${target} bin)
endforeach()
foreach(target IN ITEMS corvane-platform corvane-sim)
  corvane_install(${target} lib)
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/ DESTINATION bin COMPONENT data
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
        PATTERN CMakeLists.txt EXCLUDE
        PATTERN default.ini EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/data/default.ini DESTINATION share/corvane COMPONENT data
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
