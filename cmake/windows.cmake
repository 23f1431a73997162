# The Windows build (MinGW-w64, see cmake/mingw-w64-x86_64.cmake): every
# program is one self-contained file that needs only Windows' own DLLs.

set(TESSALINE_WINDOWS_FILE_VERSION "1.0.0.0" CACHE STRING
    "File version the Windows programs carry in their version resource")
if(NOT TESSALINE_WINDOWS_FILE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "TESSALINE_WINDOWS_FILE_VERSION must be four numbers like 1.0.0.0")
endif()

set(wxWidgets_USE_STATIC ON)
set(Boost_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)

# The C++ run-time, libgcc and winpthreads are linked in: a MinGW program
# otherwise needs their DLLs beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
# Release files are stripped; the symbols stay in the build tree's objects.
add_link_options($<$<CONFIG:Release,MinSizeRel>:-s>)

# NOCRYPT keeps wincrypt.h, and its X509_NAME and similar macros, out of
# every inclusion of windows.h: they would clash with OpenSSL's names.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOCRYPT NOMINMAX UNICODE _UNICODE
  CURL_STATICLIB BOOST_FILESYSTEM_STATIC_LINK=1 BOOST_ALL_NO_LIB)

# Gives target a version resource naming it and TESSALINE_WINDOWS_FILE_VERSION.
function(tessaline_version_resource target description)
  string(REPLACE "." "," TESSALINE_RC_VERSION_COMMAS "${TESSALINE_WINDOWS_FILE_VERSION}")
  set(TESSALINE_RC_VERSION_TEXT "${TESSALINE_WINDOWS_FILE_VERSION}")
  set(TESSALINE_RC_DESCRIPTION "${description}")
  set(TESSALINE_RC_NAME "${target}")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}-version.rc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/version.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
endfunction()

set(TESSALINE_ICON_FILE "${PROJECT_SOURCE_DIR}/src/update/TessalineUpdater.ico" CACHE FILEPATH
    "Icon (.ico) of the Windows updater: its file in Explorer and its dialog")
if(NOT EXISTS "${TESSALINE_ICON_FILE}")
  message(FATAL_ERROR "TESSALINE_ICON_FILE ${TESSALINE_ICON_FILE} does not exist")
endif()

# Gives target the icon of TESSALINE_ICON_FILE as its first icon resource,
# the one Explorer shows and the dialog loads by name.
function(tessaline_icon_resource target)
  file(TO_CMAKE_PATH "${TESSALINE_ICON_FILE}" icon)
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}-icon.rc")
  file(WRITE "${rc}.new" "wxICON_AAA ICON \"${icon}\"\n")
  configure_file("${rc}.new" "${rc}" COPYONLY)
  target_sources(${target} PRIVATE "${rc}")
endfunction()
