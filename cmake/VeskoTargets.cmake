# Shared compile settings and the helpers every folder uses to declare its targets.

add_library(vesko_options INTERFACE)
target_compile_options(vesko_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
                                               -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
                                               -Wnon-virtual-dtor -Wmissing-declarations -Wcast-qual -Wundef
                                               -Wimplicit-fallthrough)
if(VESKO_WERROR)
  target_compile_options(vesko_options INTERFACE -Werror)
endif()
if(VESKO_SANITIZE OR VESKO_FUZZ)
  target_compile_options(vesko_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=undefined)
  target_link_options(vesko_options INTERFACE -fsanitize=address,undefined)
  target_sources(vesko_options INTERFACE ${CMAKE_CURRENT_LIST_DIR}/leak_check_gl.cpp)
  # GCC's flow analysis reports false maybe-uninitialized warnings through
  # std::variant moves once ASan instruments them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(vesko_options INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()
if(VESKO_FUZZ)
  target_compile_options(vesko_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(VESKO_SANITIZE_THREAD)
  if(VESKO_SANITIZE OR VESKO_FUZZ)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer (VESKO_SANITIZE, VESKO_FUZZ)")
  endif()
  target_compile_options(vesko_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vesko_options INTERFACE -fsanitize=thread)
endif()
# Every include names its library folder: "core/protocol/wire.h", "platform/capture.h".
target_include_directories(vesko_options INTERFACE ${PROJECT_SOURCE_DIR})

# vesko_add_tests(PREFIX <name> LIBS <libs...>)
# Every tests/*_test.cpp beside the calling CMakeLists becomes one GoogleTest
# executable <name>_<file>, so each concern builds and runs on its own.
function(vesko_add_tests)
  cmake_parse_arguments(T "" "PREFIX" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(support_sources)
    add_library(${T_PREFIX}_test_support STATIC ${support_sources})
    target_link_libraries(${T_PREFIX}_test_support PUBLIC ${T_LIBS} GTest::gtest vesko_options)
    set(extra ${T_PREFIX}_test_support)
  endif()
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    set(target ${T_PREFIX}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${extra} ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock vesko_options)
    # Tests that start the program find it where the build put it, not beside themselves.
    target_compile_definitions(${target} PRIVATE VESKO_EXE="$<TARGET_FILE:vesko>")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS ${T_PREFIX})
  endforeach()
endfunction()
