# Run by cpack once it has staged the package's files (CPACK_PRE_BUILD_SCRIPTS), before it packs them: dates the
# packages, and splits the daemon's debug info into mdnsserver-dbgsym as Debian's dh_strip and dh_builddeb do. The
# same commit then gives the same bytes wherever and whenever it is packaged.

# Every file in both packages, and each archive member, carries this time: SOURCE_DATE_EPOCH when set, else the
# last commit's, and in a tree with no git the newest changelog entry's. CPack's DEB generator and dpkg-deb read it
# from the environment.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(source "${CPACK_MDNSSERVER_SOURCE_DIR}")
  if(EXISTS "${source}/.git")
    # A clone whose git cannot answer (missing, or the tree owned by another user) must not fall back to the
    # changelog quietly: two builds of one commit would then differ.
    execute_process(COMMAND git -C "${source}" log -1 --format=%ct OUTPUT_VARIABLE epoch
      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  else()
    execute_process(COMMAND dpkg-parsechangelog -l "${source}/service/changelog" -STimestamp
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no time to date the packages by ('${epoch}'); set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

# The staged daemon, unstripped (CPACK_STRIP_FILES is off), and its GNU build ID, by which gdb finds its debug info.
set(daemon "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_MDNSSERVER_DAEMON}")
execute_process(COMMAND env LC_ALL=C "${CPACK_READELF_EXECUTABLE}" --notes "${daemon}" OUTPUT_VARIABLE notes
  COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${daemon} has no GNU build ID")
endif()
set(build_id "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")

# What dh_strip does: the debug info, compressed, to /usr/lib/debug/.build-id/XX/YYYY.debug; the daemon stripped,
# of the compiler's version notes too, and linked to that file by name and checksum.
set(name "${CPACK_PACKAGE_NAME}-dbgsym")
set(root "${CPACK_TOPLEVEL_DIRECTORY}/${name}")
set(debug "usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
file(REMOVE_RECURSE "${root}")
file(MAKE_DIRECTORY "${root}/DEBIAN" "${root}/usr/share/doc")
get_filename_component(debug_dir "${root}/${debug}" DIRECTORY)
file(MAKE_DIRECTORY "${debug_dir}")
execute_process(COMMAND "${CPACK_OBJCOPY_EXECUTABLE}" --only-keep-debug --compress-debug-sections "${daemon}"
  "${root}/${debug}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CPACK_STRIP_EXECUTABLE}" --remove-section=.comment --remove-section=.note "${daemon}"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CPACK_OBJCOPY_EXECUTABLE}" "--add-gnu-debuglink=${root}/${debug}" "${daemon}"
  COMMAND_ERROR_IS_FATAL ANY)
file(MD5 "${root}/${debug}" md5)
file(WRITE "${root}/DEBIAN/md5sums" "${md5}  ${debug}\n")
# Installed-Size as dpkg-gencontrol counts it: the file in KiB rounded up, and one for each other entry: the
# directories below usr/ (all but one of what the glob finds), usr/ and the top one, and the link made below.
file(SIZE "${root}/${debug}" bytes)
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${root}/usr/*")
list(LENGTH entries found)
math(EXPR kib "(${bytes} + 1023) / 1024 + ${found} + 2")
file(WRITE "${root}/DEBIAN/control" "Package: ${name}
Source: ${CPACK_PACKAGE_NAME}
Version: ${CPACK_PACKAGE_VERSION}
Auto-Built-Package: debug-symbols
Architecture: ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
Maintainer: ${CPACK_PACKAGE_CONTACT}
Installed-Size: ${kib}
Depends: ${CPACK_PACKAGE_NAME} (= ${CPACK_PACKAGE_VERSION})
Section: debug
Priority: optional
Description: debug symbols for ${CPACK_PACKAGE_NAME}
Build-Ids: ${build_id}
")
# Modes of their own, not what this build's umask left.
file(CHMOD_RECURSE "${root}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Its copyright and changelog are the daemon's, which it depends on.
file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${root}/usr/share/doc/${name}" SYMBOLIC)
# dpkg-deb only brings later times down to SOURCE_DATE_EPOCH; a builder whose clock is behind the commit's would
# leave its own. CPack gives every file that time outright, and so does this.
execute_process(COMMAND find "${root}" -exec touch --no-dereference "--date=@$ENV{SOURCE_DATE_EPOCH}" {} +
  COMMAND_ERROR_IS_FATAL ANY)
set(deb "${CPACK_PACKAGE_DIRECTORY}/${name}_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb")
execute_process(COMMAND dpkg-deb --root-owner-group --build "${root}" "${deb}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "CPack: - package: ${deb} generated.")
