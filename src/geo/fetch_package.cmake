# cmake -DPACKAGE=@scope/name -DVERSION=x -DSHA256=hex -DDIR=folder -DSTAMP=file -P fetch_package.cmake
#
# Brings one npm package tarball into DIR, unless a copy with the expected
# SHA-256 is already there, and unpacks it into DIR/<scope>-<name>-<version>/.
foreach(var PACKAGE VERSION SHA256 DIR STAMP)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "fetch_package: ${var} is not set")
  endif()
endforeach()

string(REGEX REPLACE "^@([^/]+)/" "\\1-" base "${PACKAGE}")
set(tarball "${DIR}/${base}-${VERSION}.tgz")
set(unpacked "${DIR}/${base}-${VERSION}")

if(EXISTS "${tarball}")
  file(SHA256 "${tarball}" have)
  if(NOT have STREQUAL SHA256)
    file(REMOVE "${tarball}")
  endif()
endif()

# Fetched tarballs are also kept in the user's cache folder, so a fresh build
# folder (or a fresh clone) on the same machine does not depend on the
# registry still serving the pinned version.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(cache "$ENV{XDG_CACHE_HOME}/brackenwatch-agent/npm")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(cache "$ENV{HOME}/.cache/brackenwatch-agent/npm")
else()
  set(cache "")
endif()

if(NOT EXISTS "${tarball}" AND cache AND EXISTS "${cache}/${base}-${VERSION}.tgz")
  file(SHA256 "${cache}/${base}-${VERSION}.tgz" cached)
  if(cached STREQUAL SHA256)
    file(MAKE_DIRECTORY "${DIR}")
    file(COPY_FILE "${cache}/${base}-${VERSION}.tgz" "${tarball}")
  endif()
endif()

if(NOT EXISTS "${tarball}")
  find_program(NPM npm)
  if(NOT NPM)
    message(FATAL_ERROR "npm is needed to fetch ${PACKAGE}@${VERSION} (run scripts/install-deps.sh)")
  endif()
  file(MAKE_DIRECTORY "${DIR}")
  message(STATUS "Fetching ${PACKAGE}@${VERSION}")
  execute_process(
    COMMAND "${NPM}" pack "${PACKAGE}@${VERSION}" --pack-destination "${DIR}" --ignore-scripts --silent
            --prefer-offline
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${tarball}")
    message(FATAL_ERROR "npm pack ${PACKAGE}@${VERSION} failed (${rc})")
  endif()
  file(SHA256 "${tarball}" have)
  if(NOT have STREQUAL SHA256)
    file(REMOVE "${tarball}")
    message(FATAL_ERROR "${PACKAGE}@${VERSION}: SHA-256 ${have}, expected ${SHA256}")
  endif()
  if(cache)
    file(MAKE_DIRECTORY "${cache}")
    file(COPY_FILE "${tarball}" "${cache}/${base}-${VERSION}.tgz")
  endif()
endif()

file(REMOVE_RECURSE "${unpacked}")
file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${unpacked}" TOUCH)
file(TOUCH "${STAMP}")
