# Third-party targets for the Windows cross build. FLYVANE_WINDOWS_DEPS holds
# src/ (Debian source packages of glfw3, imgui, qr-code-generator), include/
# (only boost/ and stb/), and openssl/ and usrsctp/, built and installed there
# by tools/build-windows.
if(NOT FLYVANE_WINDOWS_DEPS OR NOT EXISTS ${FLYVANE_WINDOWS_DEPS}/include/boost
    OR NOT EXISTS ${FLYVANE_WINDOWS_DEPS}/openssl/.recipe OR NOT EXISTS ${FLYVANE_WINDOWS_DEPS}/usrsctp/.recipe)
  message(FATAL_ERROR "FLYVANE_WINDOWS_DEPS must name the folder prepared by tools/build-windows")
endif()
set(deps ${FLYVANE_WINDOWS_DEPS})

# Boost: header-only; Boost.JSON compiled once from its own sources.
add_library(flyvane_boost_headers INTERFACE)
target_include_directories(flyvane_boost_headers SYSTEM INTERFACE ${deps}/include)
target_compile_definitions(flyvane_boost_headers INTERFACE
  BOOST_ALL_NO_LIB WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
target_link_libraries(flyvane_boost_headers INTERFACE ws2_32 mswsock bcrypt)
add_library(Boost::headers ALIAS flyvane_boost_headers)

add_library(flyvane_boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json_src.cpp)
target_link_libraries(flyvane_boost_json PUBLIC flyvane_boost_headers)
add_library(Boost::json ALIAS flyvane_boost_json)

# GoogleTest from the sources Debian ships with its googletest package.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)

# GLFW 3.3.8.
set(GLFW_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(GLFW_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GLFW_BUILD_DOCS OFF CACHE BOOL "" FORCE)
set(GLFW_INSTALL OFF CACHE BOOL "" FORCE)
add_subdirectory(${deps}/src/glfw ${CMAKE_BINARY_DIR}/third_party/glfw EXCLUDE_FROM_ALL)

# Dear ImGui 1.86 with the GLFW and OpenGL 3 back ends.
set(imgui ${deps}/src/imgui)
add_library(flyvane_imgui STATIC
  ${imgui}/imgui.cpp ${imgui}/imgui_draw.cpp ${imgui}/imgui_tables.cpp ${imgui}/imgui_widgets.cpp
  ${imgui}/backends/imgui_impl_glfw.cpp ${imgui}/backends/imgui_impl_opengl3.cpp)
target_include_directories(flyvane_imgui SYSTEM PUBLIC ${imgui} ${imgui}/backends)
target_link_libraries(flyvane_imgui PUBLIC glfw opengl32)
target_compile_options(flyvane_imgui PRIVATE -w)

# qrcodegen (C++ edition).
add_library(flyvane_qrcodegen STATIC ${deps}/src/qrcodegen/cpp/qrcodegen.cpp)
target_include_directories(flyvane_qrcodegen SYSTEM PUBLIC ${deps}/src/qrcodegen/cpp)

# stb_image: header only.
add_library(flyvane_stb INTERFACE)
target_include_directories(flyvane_stb SYSTEM INTERFACE ${deps}/include)

# OpenSSL 3.0, static. The system libraries it needs are the ones its own
# build records for pkg-config. Windows' wincrypt.h defines X509_NAME and
# others as macros: include winsock2.h (which brings windows.h) before any
# OpenSSL header, so that OpenSSL's own #undefs come after them.
set(openssl ${deps}/openssl)
file(STRINGS ${openssl}/lib/pkgconfig/libcrypto.pc openssl_private REGEX "^Libs.private:")
string(REGEX MATCHALL "-l[^ ]+" openssl_private "${openssl_private}")
list(TRANSFORM openssl_private REPLACE "^-l" "")
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${openssl}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${openssl}/include
  INTERFACE_LINK_LIBRARIES "${openssl_private}")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${openssl}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# usrsctp 0.9.5, static. Its header would define the fixed-width integers
# itself with MSVC's __int types unless told to take MinGW's <stdint.h>; it
# includes winsock2.h on its own.
add_library(flyvane_usrsctp STATIC IMPORTED)
set_target_properties(flyvane_usrsctp PROPERTIES
  IMPORTED_LOCATION ${deps}/usrsctp/lib/libusrsctp.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/usrsctp/include
  INTERFACE_COMPILE_DEFINITIONS "SCTP_STDINT_INCLUDE=<stdint.h>"
  INTERFACE_LINK_LIBRARIES "ws2_32;iphlpapi")
