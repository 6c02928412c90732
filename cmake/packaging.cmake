# Installation and packages. POSIX: the program, its manual page and, for
# the Debian and RPM packages, their documents. Windows: a zip of the
# program, the license and a README.txt for the zip's users, the last two
# with CR LF line ends; the installer has the user guide as README.txt
# instead, and the installer of the 32-bit build carries a 64-bit build's
# program too, where MEASCONV_WIN64_BUILD_DIR names that build.
include(GNUInstallDirs)

set(MEASCONV_MAINTAINER "measconv maintainers <maintainers@measconv.invalid>")
set(MEASCONV_SUMMARY "convert the measurement files of a directory into data files")
set(MEASCONV_DESCRIPTION "measconv converts every tab-separated measurement file (*.lvm) of the
working directory into a data file beside it, for plotting and analysis:
the 21 header lines and the first field of every line are dropped, and the
remaining fields are joined by a comma and a blank. It prints one progress
line per file, reports every failure, never leaves an incomplete data file
behind, and runs close to the speed of a plain copy.")

if(WIN32)
  install(TARGETS measconv RUNTIME DESTINATION . COMPONENT program)
  # The installer's own: Explorer's entry, and the helper that edits PATH,
  # which the installer carries but does not install.
  install(TARGETS measconv-here RUNTIME DESTINATION . COMPONENT explorer)
  add_executable(path_entry ${PROJECT_SOURCE_DIR}/packaging/windows/path_entry.cpp)
  target_link_options(path_entry PRIVATE -municode)
  set_target_properties(path_entry PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  set(CPACK_MEASCONV_PATH_ENTRY ${PROJECT_BINARY_DIR}/path_entry.exe)
  # A Windows user's texts, not the developers' README: the installer's
  # user guide tells of Explorer's entry and PATH, which a zip has not.
  foreach(document LICENSE:LICENSE.txt:program packaging/windows/user-guide.txt:README.txt:explorer
                   packaging/windows/zip-readme.txt:zip/README.txt:zip)
    string(REPLACE ":" ";" document ${document})
    list(GET document 0 source)
    list(GET document 1 target)
    list(GET document 2 component)
    file(READ ${PROJECT_SOURCE_DIR}/${source} text)
    string(CONFIGURE "${text}" text @ONLY)
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${PROJECT_BINARY_DIR}/${target} "${text}")
    install(FILES ${PROJECT_BINARY_DIR}/${target} DESTINATION . COMPONENT ${component})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${source})
  endforeach()

  # The installer's icon and pictures, drawn from the program's icon.
  set(CPACK_MEASCONV_ICON ${PROJECT_SOURCE_DIR}/packaging/windows/measconv.ico)
  set(CPACK_MEASCONV_HEADER_BITMAP ${PROJECT_BINARY_DIR}/installer_header.bmp)
  set(CPACK_MEASCONV_WIZARD_BITMAP ${PROJECT_BINARY_DIR}/installer_wizard.bmp)
  find_package(Python3 QUIET COMPONENTS Interpreter)
  if(Python3_FOUND)
    add_custom_command(OUTPUT ${CPACK_MEASCONV_HEADER_BITMAP} ${CPACK_MEASCONV_WIZARD_BITMAP}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/windows/make_bitmaps.py
              ${CPACK_MEASCONV_HEADER_BITMAP} ${CPACK_MEASCONV_WIZARD_BITMAP}
      DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/make_bitmaps.py
              ${PROJECT_SOURCE_DIR}/packaging/windows/make_icon.py
      COMMENT "Drawing the installer's pictures" VERBATIM)
    add_custom_target(installer_bitmaps ALL
      DEPENDS ${CPACK_MEASCONV_HEADER_BITMAP} ${CPACK_MEASCONV_WIZARD_BITMAP})
  else()
    message(STATUS "Python 3 not found: cpack -G NSIS cannot draw the installer's pictures")
  endif()

  # The 64-bit program and launcher, from a build with
  # cmake/toolchain-mingw-x86_64.cmake, for 64-bit Windows.
  set(MEASCONV_WIN64_BUILD_DIR "" CACHE PATH
    "A 64-bit Windows build whose program the installer carries beside the 32-bit one")
  set(CPACK_MEASCONV_WIN64_PROGRAM "")
  set(CPACK_MEASCONV_WIN64_LAUNCHER "")
  set(CPACK_MEASCONV_WIN64_STRIP "")
  if(MEASCONV_WIN64_BUILD_DIR)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      message(FATAL_ERROR "MEASCONV_WIN64_BUILD_DIR belongs to the 32-bit build, whose installer carries both")
    endif()
    get_filename_component(win64_dir ${MEASCONV_WIN64_BUILD_DIR} ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
    # cpack strips what it installs; the 64-bit programs, which the
    # installer takes from that build, are stripped when it packs them, by
    # that build's strip. The build may still be building (CI builds both
    # at once), but where it is configured it must be a 64-bit Windows one.
    set(win64_CMAKE_STRIP "")
    if(EXISTS ${win64_dir}/CMakeCache.txt)
      load_cache(${win64_dir} READ_WITH_PREFIX win64_ CMAKE_STRIP)
      if(NOT win64_CMAKE_STRIP MATCHES "x86_64-w64-mingw32-strip$")
        message(FATAL_ERROR "MEASCONV_WIN64_BUILD_DIR: ${win64_dir} is not a 64-bit Windows build: "
          "configure it with -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake")
      endif()
      set(MEASCONV_WIN64_STRIP ${win64_CMAKE_STRIP} CACHE FILEPATH "The 64-bit Windows build's strip" FORCE)
    else()
      find_program(MEASCONV_WIN64_STRIP x86_64-w64-mingw32-strip)
    endif()
    if(NOT MEASCONV_WIN64_STRIP)
      message(FATAL_ERROR "MEASCONV_WIN64_BUILD_DIR: no x86_64-w64-mingw32-strip to strip the 64-bit programs "
        "with (Debian: binutils-mingw-w64-x86-64)")
    endif()
    set(CPACK_MEASCONV_WIN64_PROGRAM ${win64_dir}/measconv.exe)
    set(CPACK_MEASCONV_WIN64_LAUNCHER ${win64_dir}/measconv-here.exe)
    set(CPACK_MEASCONV_WIN64_STRIP ${MEASCONV_WIN64_STRIP})
  endif()
else()
  # The Windows installer is the 32-bit Windows build's: given here, the
  # setting would be left unused, and the installer would never be made.
  if(MEASCONV_WIN64_BUILD_DIR)
    message(FATAL_ERROR "MEASCONV_WIN64_BUILD_DIR belongs to the 32-bit Windows build, which packs the "
      "installer: configure that build with -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake")
  endif()
  find_program(GZIP_PROGRAM gzip REQUIRED)
  configure_file(doc/measconv.1.in ${PROJECT_BINARY_DIR}/measconv.1 @ONLY)
  # -n: no name or time stamp inside, so that two builds give the same bytes.
  add_custom_command(OUTPUT measconv.1.gz
    COMMAND ${GZIP_PROGRAM} -9nkf measconv.1
    DEPENDS ${PROJECT_BINARY_DIR}/measconv.1
    COMMENT "Compressing the manual page" VERBATIM)
  file(WRITE ${PROJECT_BINARY_DIR}/changelog_settings.cmake
    "set(PACKAGE \"${PROJECT_NAME}\")\nset(VERSION \"${PROJECT_VERSION}\")\n"
    "set(MAINTAINER \"${MEASCONV_MAINTAINER}\")\n")
  add_custom_command(OUTPUT changelog.gz
    COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
            -DSETTINGS=${PROJECT_BINARY_DIR}/changelog_settings.cmake -DOUTPUT=changelog
            -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
    COMMAND ${GZIP_PROGRAM} -9nf changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
    COMMENT "Writing the Debian changelog" VERBATIM)
  add_custom_target(documents ALL DEPENDS measconv.1.gz changelog.gz)

  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
  install(TARGETS measconv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(FILES ${PROJECT_BINARY_DIR}/measconv.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${doc_dir} COMPONENT debian)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION ${doc_dir} COMPONENT rpm)
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The measconv authors")
set(CPACK_PACKAGE_CONTACT ${MEASCONV_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${MEASCONV_SUMMARY})
set(CPACK_PACKAGE_DESCRIPTION ${MEASCONV_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# The Debian package's program loses its .comment section too (see
# cmake/remove_comment.cmake).
set(CPACK_MEASCONV_OBJCOPY ${CMAKE_OBJCOPY})
# Which components each generator takes is chosen when it runs.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_project.cmake)
configure_file(cmake/cpack_project.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)

set(CPACK_DEBIAN_PACKAGE_SECTION science)
if(CMAKE_CROSSCOMPILING AND NOT WIN32)
  # Left alone, CPack names the architecture of the machine that builds.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  else()
    message(WARNING "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: cpack -G DEB names the build machine's")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Engineering")
set(CPACK_RPM_PACKAGE_DESCRIPTION ${MEASCONV_DESCRIPTION})
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_SUMMARY "Convert the measurement files of a directory into data files")
# No build-id links under /usr/lib: the package holds the program, its
# manual page and its documents, nothing else.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${MEASCONV_MAINTAINER}\n%define _build_id_links none")
# The file system's own directories belong to the file system package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/share/doc)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION})
# What git tracks, where git is there (see cpack_project.cmake.in); these
# patterns are the fallback.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build[^/]*/" "/_CPack_Packages/"
  "\\\\.(deb|rpm|zip|tar\\\\.gz)$" "~$")

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
  else()
    set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  # The installer's script is the project's own (packaging/windows).
  set(CPACK_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/windows)
  set(CPACK_PACKAGE_INSTALL_DIRECTORY ${PROJECT_NAME})
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_GENERATOR DEB)
endif()
include(CPack)
