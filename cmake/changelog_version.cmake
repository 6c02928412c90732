# CHANGELOG.md begins with the version being built; a release that forgets
# one of the two is caught here, not by a user.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog_heading REGEX "^## " LIMIT_COUNT 1)
if(NOT changelog_heading MATCHES "^## ${PROJECT_VERSION} \\(")
  message(FATAL_ERROR "CHANGELOG.md begins with \"${changelog_heading}\", not with ${PROJECT_VERSION}")
endif()
