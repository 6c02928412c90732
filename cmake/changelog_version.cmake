# CHANGELOG.md begins with the version being built; a release that forgets
# one of the two is caught here, not by a user.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog_heading REGEX "^## " LIMIT_COUNT 1)
if(NOT changelog_heading MATCHES "^## ${PROJECT_VERSION} \\(([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]) ")
  message(FATAL_ERROR "CHANGELOG.md begins with \"${changelog_heading}\", not with ${PROJECT_VERSION} and its date")
endif()
# The release's date, which the manual page carries.
set(MEASCONV_RELEASE_DATE ${CMAKE_MATCH_1})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
