# Third-party parts of the Windows (mingw-w64) build. Debian ships nlohmann-json
# and Boost only as host headers and has no mingw GoogleTest, so:
#  - each header-only library is exposed through a folder of its own under the
#    build tree that holds just that library (a symlink), never /usr/include as a
#    whole, where the host's C library headers would shadow mingw's;
#  - GoogleTest and GoogleMock are built from Debian's source package.

set(_vessor_cross_include ${CMAKE_BINARY_DIR}/cross-include)

# Links <root>/<name> into a folder of its own and returns that folder.
function(vessor_cross_header_dir out name)
  set(src ${VESSOR_HOST_HEADER_ROOT}/${name})
  if(NOT EXISTS ${src})
    message(FATAL_ERROR "${src} is missing: run scripts/setup")
  endif()
  set(dir ${_vessor_cross_include}/${name})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${src} ${dir}/${name} SYMBOLIC)
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

vessor_cross_header_dir(_vessor_json_dir nlohmann)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_vessor_json_dir})

vessor_cross_header_dir(_vessor_boost_dir boost)
file(STRINGS ${_vessor_boost_dir}/boost/version.hpp _vessor_boost_version REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" _vessor_boost_version "${_vessor_boost_version}")
if(_vessor_boost_version LESS 107400)
  message(FATAL_ERROR "Boost 1.74 or later is needed, found ${_vessor_boost_version}")
endif()
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_vessor_boost_dir}
  # Asio on Windows needs the socket libraries; Asio 1.74 uses std::exchange
  # without including <utility>, which mingw's headers do not pull in for it.
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock"
  # Boost.System's texts of Windows errors (a bind refused, a connection reset)
  # in UTF-8, as every log and console text of ours, not in the ANSI code page.
  INTERFACE_COMPILE_DEFINITIONS BOOST_SYSTEM_USE_UTF8
  INTERFACE_COMPILE_OPTIONS "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include utility>")

if(NOT TARGET GTest::gmock_main)
  if(NOT EXISTS ${VESSOR_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "${VESSOR_GTEST_SOURCE_DIR} is missing: run scripts/setup (package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${VESSOR_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# Our own Windows code: the W (UTF-16) form of every Win32 call by default, no
# min/max macros, and no old winsock.h pulled in by <windows.h> ahead of Asio's winsock2.h.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

# 64-bit tests run under Wine, headless, in a prefix of this tree's own
# (scripts/test creates it fresh and keeps one wineserver running for it).
# 32-bit programs cannot run on the build machines, so that tree only builds.
set(VESSOR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64" AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VESSOR_WINE wine)
  if(VESSOR_WINE)
    # TEST_TMPDIR would hand gtest a Unix path; Wine's TEMP has a drive letter.
    # The locales as scripts/test sets them: ANSI code page 1251, English messages.
    set(CMAKE_CROSSCOMPILING_EMULATOR
      env -u DISPLAY -u WAYLAND_DISPLAY -u TEST_TMPDIR -u LC_ALL -u LANGUAGE
      WINEPREFIX=${VESSOR_WINEPREFIX} WINEDEBUG=-all LANG=C.UTF-8 LC_CTYPE=ru_RU.UTF-8
      LC_MESSAGES=en_US.UTF-8 ${VESSOR_WINE})
  endif()
endif()
