# The release's version and date have one home, debian/changelog's newest entry, which dpkg reads for the package:
# read here without Debian's tools, so that a plain build and install carry the same. Sets MDNSSERVER_VERSION
# (for project()) and MDNSSERVER_DATE, the entry's month and year as the manual page gives them: from the entry,
# never from the build's clock, so that a rebuild gives the same page.
set(changelog "${CMAKE_CURRENT_LIST_DIR}/../debian/changelog")
cmake_path(NORMAL_PATH changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${changelog}")
file(STRINGS "${changelog}" heading LIMIT_COUNT 1 REGEX "^[a-z]")
file(STRINGS "${changelog}" trailer LIMIT_COUNT 1 REGEX "^ -- ")
# "mdnsserver (X.Y.Z) unstable; urgency=medium", then " -- NAME <MAIL>  Mon, 04 Jan 2027 12:00:00 +0000".
if(NOT heading MATCHES "^mdnsserver \\(([0-9]+\\.[0-9]+\\.[0-9]+)\\) ")
  message(FATAL_ERROR "${changelog}: the newest entry's first line names no version X.Y.Z of mdnsserver: ${heading}")
endif()
set(MDNSSERVER_VERSION "${CMAKE_MATCH_1}")
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(month_names January February March April May June July August September October November December)
if(NOT trailer MATCHES "  [A-Z][a-z][a-z], [ 0-9]?[0-9] ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) "
   OR NOT CMAKE_MATCH_1 IN_LIST months)
  message(FATAL_ERROR "${changelog}: the newest entry's trailer line has no date as dpkg writes it: ${trailer}")
endif()
list(FIND months "${CMAKE_MATCH_1}" month)
list(GET month_names ${month} month)
set(MDNSSERVER_DATE "${month} ${CMAKE_MATCH_2}")
unset(heading)
unset(trailer)
unset(months)
unset(month_names)
unset(month)
unset(changelog)
