include(GoogleTest)

# Every test process starts from a known environment, whatever the caller's: the variables the
# programs, scripts and tests read are dropped (a test that needs one sets it itself), and the
# process gets a runtime folder (XDG_RUNTIME_DIR, where the runtime folder defaults to) and a
# lock folder of its own, which the programs it starts inherit, so tests running at once never
# meet one another's, nor the caller's, locks, links and lines. The toolkit draws off screen,
# unless a picture run (CORVANE_SHOTS_DIR, CORVANE_SHOT) asks for a display. It is done by a
# source compiled into every test program (corvane_discover_tests) rather than by the tests'
# ENVIRONMENT property, which the test discovery script cuts to its first entry; so a test
# program run by hand starts clean too.
set(CORVANE_TEST_ENV_SOURCE ${CMAKE_BINARY_DIR}/corvane_test_env.cpp)
file(WRITE ${CORVANE_TEST_ENV_SOURCE}.in
"#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>
namespace {
struct TestEnvironment {
    std::string folder;
    pid_t owner = getpid();  // a forked child that exits leaves the folder to its parent
    TestEnvironment() {
        // A program a test starts (a helper, a death test) keeps what its test set up.
        if (std::getenv(\"CORVANE_TEST_ENVIRONMENT\") != nullptr) return;
        for (const char* name : {\"CORVANE_DRIVE_ROOT\", \"CORVANE_SIM_DIR\", \"CORVANE_LOCK_DIR\", \"CORVANE_RUNTIME_DIR\",
                                 \"CORVANE_HEADLESS\", \"XDG_RUNTIME_DIR\", \"CORVANE_TEST_PLUGIN_LOG\",
                                 \"FAKE_CARD_SERIAL_LOG\", \"CORVANE_TEST_DEV_ROOT\", \"CORVANE_HANDLER_IDENTIFY_WAIT_MS\"})
            unsetenv(name);
        if (std::getenv(\"CORVANE_SHOTS_DIR\") == nullptr && std::getenv(\"CORVANE_SHOT\") == nullptr) {
            setenv(\"QT_QPA_PLATFORM\", \"offscreen\", 1);
            unsetenv(\"DISPLAY\");
            unsetenv(\"WAYLAND_DISPLAY\");
        } else {
            setenv(\"QT_QPA_PLATFORM\", \"offscreen\", 0);
        }
        setenv(\"CORVANE_SOURCE_DIR\", \"@CMAKE_SOURCE_DIR@\", 1);
        setenv(\"CORVANE_BIN_DIR\", \"@CORVANE_BIN_DIR@\", 1);
        char pattern[] = \"/tmp/corvane-test-XXXXXX\";  // mode 0700
        if (mkdtemp(pattern) == nullptr) return;
        folder = pattern;
        const std::string runtime = folder + \"/run\", locks = folder + \"/locks\";
        std::error_code ec;
        std::filesystem::create_directory(runtime, ec);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
        std::filesystem::create_directory(locks, ec);
        setenv(\"XDG_RUNTIME_DIR\", runtime.c_str(), 1);
        setenv(\"CORVANE_LOCK_DIR\", locks.c_str(), 1);
        setenv(\"CORVANE_TEST_ENVIRONMENT\", folder.c_str(), 1);
    }
    ~TestEnvironment() {
        std::error_code ec;
        if (!folder.empty() && getpid() == owner) std::filesystem::remove_all(folder, ec);
    }
} environment;
}  // namespace
")
configure_file(${CORVANE_TEST_ENV_SOURCE}.in ${CORVANE_TEST_ENV_SOURCE} @ONLY)

# corvane_discover_tests(<target> [PROPERTIES ...]): the test program's tests for ctest, each
# named "<target>.<suite>.<test>"; the program starts from the known environment above.
function(corvane_discover_tests target)
  target_sources(${target} PRIVATE ${CORVANE_TEST_ENV_SOURCE})
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    DISCOVERY_TIMEOUT 60 ${ARGN})
endfunction()

# corvane_add_test(<name> SOURCES <files...> LIBS <targets...>)
function(corvane_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  corvane_discover_tests(${name})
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
