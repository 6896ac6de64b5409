include(GoogleTest)

# Every test process gets these variables; a generated source sets them before main, since
# the test discovery script keeps only the first entry of an ENVIRONMENT list.
set(CORVANE_TEST_ENV_SOURCE ${CMAKE_BINARY_DIR}/corvane_test_env.cpp)
# The machine's locks (the line of real drives) go to a folder of the test process's own, which
# the programs it starts inherit, so tests running at once do not hold one another's line.
file(WRITE ${CORVANE_TEST_ENV_SOURCE}.in
"#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>
namespace {
struct TestEnvironment {
    std::string lockFolder;
    pid_t owner = getpid();  // a forked child that exits leaves the folder to its parent
    TestEnvironment() {
        setenv(\"QT_QPA_PLATFORM\", \"offscreen\", 0);
        setenv(\"CORVANE_SOURCE_DIR\", \"@CMAKE_SOURCE_DIR@\", 0);
        setenv(\"CORVANE_BIN_DIR\", \"@CORVANE_BIN_DIR@\", 0);
        if (std::getenv(\"CORVANE_LOCK_DIR\") == nullptr) {
            char pattern[] = \"/tmp/corvane-test-locks-XXXXXX\";
            if (mkdtemp(pattern) != nullptr) {
                lockFolder = pattern;
                setenv(\"CORVANE_LOCK_DIR\", pattern, 1);
            }
        }
    }
    ~TestEnvironment() {
        std::error_code ec;
        if (!lockFolder.empty() && getpid() == owner) std::filesystem::remove_all(lockFolder, ec);
    }
} environment;
}  // namespace
")
configure_file(${CORVANE_TEST_ENV_SOURCE}.in ${CORVANE_TEST_ENV_SOURCE} @ONLY)

# corvane_add_test(<name> SOURCES <files...> LIBS <targets...>)
function(corvane_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${CORVANE_TEST_ENV_SOURCE})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 60)
endfunction()

# corvane_module_tests(<prefix> LIBS <targets...>): one test executable per tests/*_test.cpp of
# the calling folder; tests/*_helper.cpp become helper programs the tests start. Both are built
# with the folder's tests/*_support.cpp, which may use the test library's checks.
function(corvane_module_tests prefix)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/*_helper.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${dir}/*_support.cpp)
  set(helper_targets)
  foreach(src IN LISTS helpers)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${prefix}_${name} ${src} ${support})
    target_link_libraries(${prefix}_${name} PRIVATE ${T_LIBS} Threads::Threads)
    if(support)
      target_link_libraries(${prefix}_${name} PRIVATE GTest::gtest)
    endif()
    target_include_directories(${prefix}_${name} PRIVATE ${dir})
    set_target_properties(${prefix}_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    list(APPEND helper_targets ${prefix}_${name})
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    corvane_add_test(${prefix}_${name} SOURCES ${src} ${support} LIBS ${T_LIBS})
    target_include_directories(${prefix}_${name} PRIVATE ${dir})
    if(helper_targets)
      add_dependencies(${prefix}_${name} ${helper_targets})
    endif()
  endforeach()
endfunction()
