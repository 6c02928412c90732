# CHANGELOG.md begins with the version being built, after an "Unreleased"
# section where there is one; a release that forgets one of the two is
# caught here, not by a user.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog_headings REGEX "^## " LIMIT_COUNT 2)
list(GET changelog_headings 0 changelog_heading)
if(changelog_heading STREQUAL "## Unreleased")
  list(LENGTH changelog_headings changelog_heading_count)
  if(changelog_heading_count LESS 2)
    message(FATAL_ERROR "CHANGELOG.md has an Unreleased section and no section for ${PROJECT_VERSION}")
  endif()
  list(GET changelog_headings 1 changelog_heading)
endif()
if(NOT changelog_heading MATCHES "^## ${PROJECT_VERSION} \\(")
  message(FATAL_ERROR "CHANGELOG.md begins with \"${changelog_heading}\", not with ${PROJECT_VERSION}")
endif()
